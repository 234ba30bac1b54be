import { describe, expect, it } from 'vitest'
import {
  attackText, automatedValues, automationValueAt, bandColor, bandStatus, ceilingText, compReduction, dbValueText, decayTime, eqFreqAt, eqGainAt,
  eqBandValues, eqX, eqY, freqText, grY, handleDb, impulseSpace, isCutBand, isWavPath, keyHpfText, kneeText, levelX, levelY, makeupText, msText, nextPeaks,
  paramText, percentText, pluginName, presetModified, qStatus, ratioText, reductionText, releaseText, reverbCurve, reverbLevel,
  reverbX, reverbY, thresholdText, transferCurve, wheelQ,
} from './insert_model'

describe('panel value texts', () => {
  it.each([
    [freqText, 0, '—'], [freqText, -5, '—'], [freqText, 999.6, '1000 Hz'], [freqText, 1000, '1.0 kHz'], [freqText, 12345, '12.3 kHz'], [freqText, 80.4, '80 Hz'],
    [msText, 249.5, '250 ms'], [dbValueText, 3, '+3.0 dB'], [dbValueText, 0, '0.0 dB'], [dbValueText, -1.5, '-1.5 dB'], [dbValueText, -0.04, '0.0 dB'],
    [dbValueText, 0.05, '+0.1 dB'], [percentText, 0.354, '35 %'], [ceilingText, -1, '-1.0 dBTP'], [reductionText, 3.26, '-3.3 dB'],
    [reductionText, -2, '-2.0 dB'],
  ] as const)('%#: %s(%s) = %s', (f, v, text) => expect((f as (x: number) => string)(v)).toBe(text))

  it('reads no reduction as 0.0 dB', () => expect(reductionText(undefined)).toBe('0.0 dB'))

  it.each([
    ['format wins', { format: (v: number) => `f${v}`, engine: 1, min: 0, max: 10 }, 1, 'f1'],
    ['display while untouched', { param: { id: 'a', value: 2, display: 'two', unit: ' dB' }, engine: 2, min: -10, max: 10 }, 2, 'two'],
    ['unit once moved', { param: { id: 'a', value: 2, display: 'two', unit: ' dB' }, engine: 2, min: -10, max: 10 }, 3, '+3.0 dB'],
    ['blank display: unit', { param: { id: 'a', value: 0, display: '  ', unit: ' dB' }, engine: 0, min: -10, max: 10 }, 0, '0.0 dB'],
    ['Hz', { param: { id: 'a', value: 1, unit: ' Hz' }, engine: 1, min: 20, max: 20000 }, 1500, '1.5 kHz'],
    ['ms', { param: { id: 'a', value: 1, unit: ' ms' }, engine: 1, min: 0, max: 2000 }, 12.4, '12 ms'],
    ['0..1 without unit: percent', { param: { id: 'a', value: 0.5, unit: '' }, engine: 0.5, min: 0, max: 1 }, 0.5, '50 %'],
    ['other: two decimals', { engine: 1, min: 0, max: 20 }, 4, '4.00'],
  ])('%s', (_, o, v, text) => expect(paramText(v, o)).toBe(text))
})

describe('equaliser texts and geometry', () => {
  it.each([
    [0, 1000, 3.5, 'B1 : 1,00 kHz | +3,5 dB'], [1, 999.4, 1, 'B2 : 999 Hz | +1,0 dB'], [2, 1250, -2, 'B3 : 1,25 kHz | -2,0 dB'], [7, 80.4, 0, 'B8 : 80 Hz | 0,0 dB'],
  ])('band %s status', (i, f, g, text) => expect(bandStatus(i, f, g)).toBe(text))
  it.each([[1, -100, false, 1.2], [1, 100, true, 0.95], [0.3, 100, false, 0.2], [11.9, -1, false, 12]])('Q %s wheel %s', (q, d, fine, out) =>
    expect(wheelQ(q, d, fine)).toBe(out))
  it('Q status', () => expect(qStatus(1, 0.7)).toBe('B2 : Q 0,70'))
  it.each([[20, 36], [20000, 876], [10, 36], [632.455532, 456]])('x of %s Hz', (f, x) => expect(eqX(f)).toBeCloseTo(x, 4))
  it.each([[18, 10], [-18, 206], [0, 108], [30, 10]])('y of %s dB', (g, y) => expect(eqY(g)).toBeCloseTo(y, 6))
  it('inverse mappings', () => {
    expect(eqFreqAt(456)).toBeCloseTo(632.4555, 3)
    expect(eqFreqAt(0)).toBe(20)
    expect(eqGainAt(108)).toBeCloseTo(0, 9)
    expect(eqGainAt(400)).toBe(-18)
  })
  it.each([['low_cut', true], ['high_cut', true], ['low_shelf', false], ['high_shelf', false], ['bell', false]] as const)('%s is a cut: %s', (type, cut) =>
    expect(isCutBand({ band_type: type, enabled: true, freq_hz: 100, gain_db: 0, q: 1, slope_db: 12 })).toBe(cut))
  it('no band is no cut', () => expect(isCutBand(undefined)).toBe(false))
  it.each([[0, 'var(--track-1)'], [7, 'var(--track-8)'], [8, 'var(--track-1)'], [10, 'var(--track-3)']])('band %s colour', (i, colour) => expect(bandColor(i)).toBe(colour))
  it('a band as one edit of its six parameters', () => {
    expect(eqBandValues(2, { band_type: 'bell', enabled: false, freq_hz: 640, gain_db: -4.5, q: 2, slope_db: 24 })).toEqual({
      band_2_type: 4, band_2_enabled: 0, band_2_freq: 640, band_2_gain: -4.5, band_2_q: 2, band_2_slope: 24,
    })
  })
  it('peaks fall 0.25 a step and follow rises', () => {
    expect(nextPeaks([], [-50, -40])).toEqual([-50, -40])
    expect(nextPeaks([-10, -40], [-50, -30])).toEqual([-10.25, -30])
  })
})

describe('compressor', () => {
  it.each([
    [-10, { threshold: -18, ratio: 4, knee: 0 }, 6],
    [-20, { threshold: -18, ratio: 4, knee: 0 }, 0],
    [-24, { threshold: -18, ratio: 4, knee: 12 }, 0],
    [-12, { threshold: -18, ratio: 4, knee: 12 }, 4.5],
    [-18, { threshold: -18, ratio: 4, knee: 12 }, 0.75 * 36 / 24],
    [0, { threshold: -20, ratio: 0, knee: 0 }, 20 * (1 - 1e-6)],
  ])('reduction at %s dB', (x, p, gr) => expect(compReduction(x, p)).toBeCloseTo(gr, 9))

  it('ratio 0: flat above the threshold', () => {
    const curve = transferCurve({ threshold: -30, ratio: 0, knee: 0 })
    expect(curve).toHaveLength(100)
    for (const p of curve.filter((c) => c.input > -30)) expect(p.output).toBeCloseTo(-30, 4)
    expect(curve[0]).toEqual({ input: -60, output: -60 })
  })

  it.each([
    [thresholdText(-18), '-18,0 dB'], [ratioText(0), '∞ : 1'], [ratioText(4), '4,0 : 1'], [attackText(0.5), '500 µs'], [attackText(10), '10,0 ms'],
    [releaseText(99.6), '100 ms'], [kneeText(0, 'Dur'), 'Dur'], [kneeText(6, 'Dur'), '6,0 dB'], [makeupText(3), '+3,0 dB'], [keyHpfText(0, 'Off'), 'Off'],
    [keyHpfText(120.4, 'Off'), '120 Hz'],
  ])('%s', (text, want) => expect(text).toBe(want))

  it.each([[-60, 25, 146], [0, 151, 20], [-30, 88, 83]])('level %s dB at x %s, y %s', (db, x, y) => {
    expect(levelX(db)).toBeCloseTo(x, 9)
    expect(levelY(db)).toBeCloseTo(y, 9)
  })
  it.each([[0, 20], [3, 35.75], [12, 83], [24, 146], [40, 146], [-2, 20]])('GR %s dB drawn at y %s from the top', (gr, y) => expect(grY(gr)).toBeCloseTo(y, 9))
  it.each([[25, -60], [151, 0], [0, -60], [200, 0], [88, -30]])('handle at x %s is %s dB', (x, db) => expect(handleDb(x)).toBeCloseTo(db, 9))
})

describe('reverb decay', () => {
  it.each([[0, 0.25], [1, 8], [2, 8], [-1, 0.25]])('size %s decays in %s s', (size, t) => expect(decayTime(size)).toBe(t))
  it('size 1 without pre-delay or damping reaches -60 dB at the right edge', () => {
    const curve = reverbCurve({ size: 1, damping: 0, pre_delay_ms: 0 })
    expect(curve).toHaveLength(160)
    expect(curve[0]).toEqual({ t: 0, db: 0 })
    expect(curve[159]!.db).toBeCloseTo(-60, 9)
    expect(reverbX(curve[159]!.t)).toBe(596)
    expect(reverbY(curve[159]!.db)).toBeCloseTo(180, 9)
  })
  it.each([
    [0.1, { size: 0.5, damping: 0, pre_delay_ms: 500 }, -60],
    [0.2, { size: 0.5, damping: 0, pre_delay_ms: 500 }, 0],
    [0.25, { size: 0.5, damping: 1, pre_delay_ms: 0 }, -60 * (0.25 / 4.125) * 1.35],
    [5, { size: 0, damping: 0, pre_delay_ms: 0 }, -60],
  ])('level at %s s', (t, r, db) => expect(reverbLevel(t, r)).toBeCloseTo(db, 9))
})

describe('impulse, presets, automation and names', () => {
  it.each([['', 'room'], ['builtin:room', 'room'], ['builtin:plate', 'plate'], ['builtin:hall', 'hall'], ['builtin:cave', 'file'], ['/a/b.wav', 'file']])(
    'impulse %j is %s', (p, space) => expect(impulseSpace(p)).toBe(space))
  it.each([['a.wav', true], ['A.WAV', true], ['x.mp3', false], ['wav', false], ['a.wav.txt', false]])('%s is a WAV path: %s', (p, ok) =>
    expect(isWavPath(p)).toBe(ok))

  it.each([
    ['same values', [{ param: 'a', value: 1 }], { a: 1, b: 2 }, false],
    ['within 1e-6', [['a', 1]], { a: 1 + 5e-7 }, false],
    ['beyond 1e-6', [{ param: 'a', value: 1 }], { a: 1 + 2e-6 }, true],
    ['missing value', [{ param: 'a', value: 1 }], { b: 1 }, true],
    ['empty preset', [], {}, false],
  ])('%s', (_, params, current, modified) => expect(presetModified({ params }, current)).toBe(modified))
  it('no loaded preset is never modified', () => expect(presetModified(null, {})).toBe(false))

  const points = [{ position_s: 1, value: 10 }, { position_s: 3, value: 20 }, { position_s: 5, value: 0 }]
  it.each([[0, 10], [1, 10], [2, 15], [3, 20], [4, 10], [9, 0]])('automation at %s s is %s', (at, v) => expect(automationValueAt(points, at)).toBe(v))
  it('automated values of one insert by parameter', () => {
    const lanes = [
      { target: 'insert:e1:band_2_gain', points },
      { target: 'insert:e1:band_3_q', points: [] },
      { target: 'insert:e12:band_0_gain', points },
      { target: 'gain', points },
    ]
    expect(automatedValues(lanes, 'e1', 2)).toEqual({ band_2_gain: 15 })
  })
  it.each([['C:\\VST3\\Fuzz.vst3', 'Fuzz'], ['/usr/lib/vst3/Delay Pro.VST3', 'Delay Pro'], ['', ''], [undefined, '']])('plug-in name of %s', (p, n) =>
    expect(pluginName(p)).toBe(n))
})
