import { describe, expect, it } from 'vitest'
import { barText, clipSeconds, trackTempo, clockText, gapNote, hzName, levelPercent, midiName, parsePitch, rangeHzText, rangeNotesText, suggestionKey, tuningText, validRange } from './line_notes'

describe('typed notes and frequencies', () => {
  it.each([
    ['B4', 493.88],
    ['Si4', 493.88],
    ['si 4', 493.88],
    ['150', 150],
    ['150 Hz', 150],
    ['150hz', 150],
    ['220,5', 220.5],
    ['A4', 440],
    ['la4', 440],
    ['Ré#3', 155.56],
    ['re♯3', 155.56],
    ['mi♭3', 155.56],
    ['Do-1', 8.18],
    ['G9', 12543.85],
  ])('%s reads as %f Hz', (text, hz) => {
    expect(parsePitch(text)).toBeCloseTo(hz, 1)
  })

  it.each(['', 'abc', 'H4', 'C', '0', '-5', 'G#9', 'Cb-1', 'C123', '5 kHz'])('%s is refused', (text) => {
    expect(parsePitch(text)).toBeNull()
  })
})

describe('note names', () => {
  it.each([
    [60, 'fr', 'Do4'], [60, 'en', 'C4'], [69, 'fr', 'La4'], [61, 'en', 'C#4'], [0, 'en', 'C-1'], [127, 'fr', 'Sol9'],
  ] as const)('midi %i in %s is %s', (midi, lang, name) => {
    expect(midiName(midi, lang)).toBe(name)
  })

  it.each([[440, 'A4'], [493.9, 'B4'], [0, '—'], [-3, '—']])('%f Hz is named %s', (hz, name) => {
    expect(hzName(hz, 'en')).toBe(name)
  })
})

describe('ranges and texts', () => {
  it.each([
    [100, 200, true], [0, 200, false], [200, 200, false], [300, 200, false], [100, 20000, false], [1, 19999, true],
  ])('%f–%f valid is %s', (low, high, ok) => {
    expect(validRange(low, high)).toBe(ok)
  })

  it('reads ranges, gaps and tunings', () => {
    expect(rangeHzText(196.2, 493.9)).toBe('196–494 Hz')
    expect(rangeNotesText(196, 494, 'fr')).toBe('Sol3→Si4')
    expect(gapNote(0, 'en')).toBe('')
    expect(gapNote(440, 'en')).toBe(hzName(440 * 0.69, 'en'))
    expect(tuningText(0.12, 'fr')).toBe('+12 cents (la ≈ 443 Hz)')
    expect(tuningText(0, 'en')).toBe('0 cents (A ≈ 440 Hz)')
    expect(tuningText(-0.25, 'en')).toBe('-25 cents (A ≈ 434 Hz)')
  })

  it.each([[0, '1'], [3.004, '4'], [3.5, '4.5'], [2.25, '3.25'], [1.1, '2.1']])('bar %f shows %s', (bar, text) => {
    expect(barText(bar)).toBe(text)
  })

  it.each([[0, '00:00.0'], [5.25, '00:05.3'], [61.2, '01:01.2'], [59.97, '01:00.0']])('clock %f reads %s', (s, text) => {
    expect(clockText(s)).toBe(text)
  })

  it.each([[null, 4], [-70, 4], [-30, 50], [0, 100], [6, 100]])('level %s fills %f %%', (rms, pct) => {
    expect(levelPercent(rms)).toBeCloseTo(pct)
  })

  it.each([[0, 1, 'line.suggestion.single'], [0, 2, 'line.suggestion.high'], [1, 2, 'line.suggestion.low'], [2, 3, 'line.suggestion.low']])(
    'suggestion %i of %i is %s', (i, n, key) => { expect(suggestionKey(i, n)).toBe(key) })
})

describe('clip length and tempo', () => {
  it.each([[null, 8, 120, 16], [12.5, 8, 120, 12.5], [undefined, 8, 0, 0], [0, 2, 60, 8]])('separation %s, %i bars at %i BPM: %f s', (sep, bars, bpm, s) => {
    expect(clipSeconds(sep, bars, bpm)).toBe(s)
  })
  it.each([[null, 120, true, 120, false], [121, 120, true, 121, false], [124.5, 120, true, 124.5, true], [124.5, 120, false, 124.5, false]])(
    'transcribed %s against %i (%s): %f, changed %s', (t, p, has, bpm, changed) => { expect(trackTempo(t, p, has)).toEqual({ bpm, changed }) })
})
