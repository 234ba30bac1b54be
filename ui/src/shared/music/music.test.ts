import { describe, expect, it, vi } from 'vitest'
import { TempoMap } from './tempo_map'
import { keyText, nearestInScale, numeratorOf, parseSignature, scaleMask, SCALE_NAMES } from './scales'
import { barBeatText, barBeatTickText, clockText, twoDecimals } from './position'
import {
  clampNote, gridStep, isBlackKey, newNote, noteName, noteRect, pitchAtY, resizeEnd, resizeStart, snapDelta,
  snapDeltaKeepingLength, sortNotes, type MidiNote,
} from './notes'

const note = (start_beat: number, duration_beats: number, pitch = 60): MidiNote =>
  ({ start_beat, duration_beats, pitch, velocity: 100, channel: 0 })

describe('TempoMap', () => {
  const flat = TempoMap.constant(120)
  const ramp = TempoMap.fromSession({ bpm: 120, bpm_ramp: true, tempo_changes: [{ bar: 2, bpm: 60 }] })
  const sigChange = TempoMap.fromSession({ bpm: 120, signature_changes: [{ bar: 3, numerator: 3, denominator: 4 }] })

  it.each<[string, () => number, number]>([
    ['4/4 at 120: bar 3 is beat 8', () => flat.beatAtBar(3), 8],
    ['4/4 at 120: bar 3 is 4 s', () => flat.secondsAtBar(3), 4],
    ['4/4 at 120: 5 s is bar 3.5', () => flat.barAtSeconds(5), 3.5],
    ['ramp: bar 2 starts at 60/(−15)·ln(1/2) s', () => ramp.secondsAtBar(2), (60 / -15) * Math.log(60 / 120)],
    ['ramp: bpm at bar 1.5', () => ramp.bpmAtBar(1.5), 90],
    ['ramp: seconds round trip', () => ramp.beatAtSeconds(ramp.secondsAtBeat(2.5)), 2.5],
    ['ramp: after the ramp the tempo holds', () => ramp.secondsAtBar(3) - ramp.secondsAtBar(2), 4],
    ['3/4 from bar 3: bar 4 is beat 11', () => sigChange.beatAtBar(4), 11],
    ['3/4 from bar 3: beat 11 is bar 4', () => sigChange.barAtBeat(11), 4],
    ['before bar 1 the first tempo extends', () => flat.secondsAtBeat(-2), -1],
    ['snap 1.37 to 1/8', () => flat.snap(1.37, '1/8'), 1.375],
    ['snap 1.37 to bar', () => flat.snap(1.37, 'bar'), 1],
    ['snap 1.37 free', () => flat.snap(1.37, 'free'), 1.37],
  ])('%s', (_, value, expected) => {
    expect(value()).toBeCloseTo(expected, 4)
  })

  it('reads signatures and changes', () => {
    expect(flat.changes).toBe(false)
    expect(ramp.changes).toBe(true)
    expect(sigChange.signatureAtBar(5).text).toBe('3/4')
    expect(sigChange.numeratorAtBar(2)).toBe(4)
    expect(TempoMap.fromSession({ bpm: 90, time_signature: '6/8' }).signatureAtBar(1).text).toBe('6/8')
    expect(TempoMap.fromSession({ bpm: 90, time_signature: '7' }).signatureAtBar(1).text).toBe('7/4')
  })
})

describe('scales and keys', () => {
  it('lists the scales in order', () => {
    expect(SCALE_NAMES[0]).toBe('chromatic')
    expect(SCALE_NAMES.at(-1)).toBe('blues')
    expect(SCALE_NAMES).toHaveLength(16)
  })

  it.each<[number, number, string, number]>([
    [61.5, 0, 'major', 62],
    [61, 0, 'major', 62],
    [66, 0, 'major', 67],
    [60.2, 2, 'minor_pentatonic', 60],
    [61, 0, 'nonsense', 61],
  ])('nearestInScale(%d, root %d, %s)', (pitch, root, scale, expected) => {
    expect(nearestInScale(pitch, root, scale)).toBe(expected)
  })

  it('scaleMask marks the intervals from the root', () => {
    expect(scaleMask(2, 'major').flatMap((on, i) => (on ? [i] : []))).toEqual([1, 2, 4, 6, 7, 9, 11])
  })

  it.each([['Am', 'La m'], ['Db', 'Ré♭'], ['C', 'Do'], ['F#m dorian', 'Fa♯ m dorian'], ['C harmonic_minor', 'Do harmonic minor'], ['', '']])(
    'keyText(%s)', (key, text) => {
      expect(keyText(key)).toBe(text)
    })

  it.each<[string, object | undefined]>([
    ['3/4', { numerator: 3, denominator: 4 }],
    ['16/16', { numerator: 16, denominator: 16 }],
    ['7/3', undefined],
    ['17/4', undefined],
    ['4/4/4', undefined],
    ['x', undefined],
  ])('parseSignature(%s)', (text, parsed) => {
    expect(parseSignature(text)).toEqual(parsed)
  })

  it('numeratorOf an unreadable text is 4', () => {
    expect(numeratorOf('5/8')).toBe(5)
    expect(numeratorOf('junk')).toBe(4)
  })
})

describe('position texts', () => {
  it.each<[string, string]>([
    [clockText(1.9996), '00:00:02.000'],
    [clockText(3725.5), '01:02:05.500'],
    [clockText(-3), '00:00:00.000'],
    [barBeatTickText(0.625, 120), '1.2.2.00'],
    [barBeatTickText(0, 120), '1.1.1.00'],
    [barBeatText(2.25, 120), '2.1'],
    [barBeatText(1.75, 120, 3), '2.1'],
    [twoDecimals(1.5), '1.50'],
    [twoDecimals(2), '2'],
  ])('%s', (text, expected) => {
    expect(text).toBe(expected)
  })
})

describe('MIDI notes', () => {
  it.each<[number, string, boolean]>([[60, 'C4', false], [61, 'C#4', true], [0, 'C-1', false], [200, 'G9', false], [-4, 'C-1', false]])(
    'noteName(%d)', (pitch, name, black) => {
      expect(noteName(pitch)).toBe(name)
      expect(isBlackKey(Math.min(127, Math.max(0, pitch)))).toBe(black)
    })

  it.each<[string, MidiNote, number, Partial<MidiNote>]>([
    ['start 7.99 in an 8-beat clip', note(7.99, 1), 8, { start_beat: 7, duration_beats: 1 }],
    ['too short', note(1, 0.01), 8, { duration_beats: 0.0625 }],
    ['longer than the clip', note(0, 20), 8, { start_beat: 0, duration_beats: 8 }],
    ['out-of-range fields', { start_beat: -1, duration_beats: 1, pitch: 130.4, velocity: 0, channel: 17 }, 8, { start_beat: 0, pitch: 127, velocity: 1, channel: 15 }],
    ['four decimals', note(1.123456, 1), 8, { start_beat: 1.1235 }],
  ])('clampNote: %s', (_, input, clip, expected) => {
    expect(clampNote(input, clip)).toMatchObject(expected)
  })

  it.each<[string, MidiNote, Partial<MidiNote>]>([
    ['resizeStart by −5 from 2 keeps the end', resizeStart(note(2, 1), -5, 8), { start_beat: 0, duration_beats: 3 }],
    ['resizeStart past the end leaves it', resizeStart(note(2, 1), 2, 8), { start_beat: 2, duration_beats: 1 }],
    ['resizeStart close to the end keeps 1/16', resizeStart(note(2, 1), 0.99, 8), { start_beat: 2.9375, duration_beats: 0.0625 }],
    ['resizeEnd to nothing leaves it', resizeEnd(note(2, 1), -1, 8), { duration_beats: 1 }],
    ['resizeEnd grows', resizeEnd(note(2, 1), 0.5, 8), { duration_beats: 1.5 }],
    ['newNote defaults', newNote(1, 64, 8), { duration_beats: 1, velocity: 100, channel: 0 }],
  ])('%s', (_, result, expected) => {
    expect(result).toMatchObject(expected)
  })

  it('snapping deltas', () => {
    expect(snapDelta(1.1, 0.3, 0.25)).toBeCloseTo(0.4)
    expect(snapDeltaKeepingLength(0, 0.7, 1, 1, false)).toBeCloseTo(0.5)
    expect(snapDeltaKeepingLength(0, 0.7, 1, 1, true)).toBeCloseTo(1)
    expect(gridStep('bar', 3)).toBe(3)
    expect(gridStep('bar', 0)).toBe(4)
    expect(gridStep('free')).toBeCloseTo(1 / 96)
    expect(gridStep('1/8T')).toBeCloseTo(1 / 3)
  })

  it('geometry and order', () => {
    expect(noteRect(note(1, 0.001, 120), 2, 40, 14, 127)).toEqual({ left: 120, top: 98, width: 2, height: 13 })
    expect(pitchAtY(15, 14, 127)).toBe(126)
    expect(pitchAtY(99999, 14, 127)).toBe(0)
    expect(sortNotes([note(2, 1, 60), note(1, 1, 64), note(1, 1, 62)]).map((n) => n.pitch)).toEqual([62, 64, 60])
  })
})

describe('piano keys column', () => {
  it('show replaces the whole layout; hide clears only the shown track', async () => {
    const { pianoKeysColumn } = await import('./piano_keys')
    const column = pianoKeysColumn()
    const pressed: number[] = []
    column.show({ track: 'Keys', rowHeight: 10, scrollTop: 40 }, { press: (p) => pressed.push(p) })
    column.show({ track: 'Keys', top: 5 }, { press: (p) => pressed.push(p) })
    expect(column.layout).toMatchObject({ track: 'Keys', top: 5, rowHeight: 14, scrollTop: 0, topPitch: 127, rows: 128 })
    column.press(60)
    expect(pressed).toEqual([60])
    expect(column.wheel(new WheelEvent('wheel'))).toBe(false)
    column.hide('Other')
    expect(column.layout.track).toBe('Keys')
    column.hide('Keys')
    expect(column.layout.track).toBe('')
    column.press(61)
    expect(pressed).toEqual([60])
  })

  it('passes the wheel to an owner that takes it', async () => {
    const { pianoKeysColumn } = await import('./piano_keys')
    const column = pianoKeysColumn()
    const wheel = vi.fn()
    column.show({ track: 'Keys' }, { wheel })
    expect(column.wheel(new WheelEvent('wheel'))).toBe(true)
    expect(wheel).toHaveBeenCalledTimes(1)
  })
})
