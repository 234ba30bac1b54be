import { describe, expect, it } from 'vitest'
import {
  type ParamSource,
  axis, bandFilter, decodeEq, decodeReverb, defaultBand, encodeEqBand, eqCurve, eqResponseDb, filterDb, hasSignal,
  meanGainChange, signedDbText, visibleBandSlots, type EqBand,
} from './eq'

const band = (b: Partial<EqBand>): EqBand => ({ ...defaultBand(2), enabled: true, ...b })
const flat = (values: Record<string, number>) => ({ params: Object.entries(values).map(([param, value]) => ({ param, value })) })

describe('decodeEq', () => {
  it.each<[string, ParamSource, number]>([
    ['band_count 12', flat({ band_count: 12 }), 8],
    ['band_count 0.4', flat({ band_count: 0.4 }), 1],
    ['no band_count', flat({}), 5],
    ['band_count NaN', flat({ band_count: Number.NaN }), 5],
  ])('%s', (_, source, count) => {
    expect(decodeEq(source)).toHaveLength(count)
  })

  it('stored values over the defaults; an unknown type index keeps the default', () => {
    const bands = decodeEq(flat({ band_count: 3, band_0_type: 9, band_0_enabled: 1, band_1_type: 4, band_1_slope: 30, band_2_enabled: 0, band_2_freq: 500 }))
    expect(bands[0]).toMatchObject({ band_type: 'low_cut', enabled: true, freq_hz: 80 })
    expect(bands[1]).toMatchObject({ band_type: 'bell', slope_db: 24, freq_hz: 120 })
    expect(bands[2]).toMatchObject({ enabled: false, freq_hz: 500 })
  })

  it('reads the live parameters list before the session params', () => {
    const live = { parameters: [{ id: 'band_count', value: 2 }, { id: 'band_1_gain', value: -4 }], params: [{ param: 'band_count', value: 6 }] }
    const bands = decodeEq(live)
    expect(bands).toHaveLength(2)
    expect(bands[1]!.gain_db).toBe(-4)
  })

  it.each<[string, Partial<EqBand>, Partial<EqBand>]>([
    ['below the ranges', { freq_hz: 5, gain_db: -40, q: 0.01 }, { freq_hz: 20, gain_db: -18, q: 0.1 }],
    ['above the ranges', { freq_hz: 96000, gain_db: 30, q: 25 }, { freq_hz: 20000, gain_db: 18, q: 10 }],
    ['inside the ranges', { freq_hz: 440, gain_db: -3.5, q: 2 }, { freq_hz: 440, gain_db: -3.5, q: 2 }],
  ])('a band %s is read and written within them', (_, values, clamped) => {
    const written = encodeEqBand(0, band(values))
    expect(decodeEq({ params: [{ param: 'band_count', value: 1 }, ...written] })[0]).toMatchObject(clamped)
    const stored = Object.fromEntries(written.map((e) => [e.param, e.value]))
    expect([stored.band_0_freq, stored.band_0_gain, stored.band_0_q]).toEqual([clamped.freq_hz, clamped.gain_db, clamped.q])
    const read = decodeEq(flat({ band_count: 1, band_0_freq: values.freq_hz!, band_0_gain: values.gain_db!, band_0_q: values.q! }))
    expect(read[0]).toMatchObject(clamped)
  })

  it('encodeEqBand writes what decodeEq reads', () => {
    const b = band({ band_type: 'high_shelf', freq_hz: 8000, gain_db: 3, q: 0.7, slope_db: 24 })
    const back = decodeEq({ params: [{ param: 'band_count', value: 1 }, ...encodeEqBand(0, b)] })
    expect(back[0]).toEqual(b)
  })

  it('decodeReverb defaults what is missing', () => {
    expect(decodeReverb(flat({ mix: 0.5 }))).toEqual({ size: 0.5, damping: 0.35, pre_delay_ms: 20, width: 0.8, mix: 0.5, low_cut_hz: 0 })
  })
})

describe('equaliser response', () => {
  it('a bell at 1 kHz, +6 dB, Q 1 gives +6 dB at 1 kHz', () => {
    expect(eqResponseDb([band({ freq_hz: 1000, gain_db: 6, q: 1 })], 1000)).toBeCloseTo(6, 6)
  })

  it('a disabled band contributes nothing', () => {
    expect(eqResponseDb([band({ freq_hz: 1000, gain_db: 6, enabled: false })], 1000)).toBe(0)
  })

  it.each([30, 60, 80, 200, 1000])('a 24 dB low cut doubles the 12 dB one at %d Hz', (f) => {
    const cut = (slope_db: 12 | 24) => eqResponseDb([band({ band_type: 'low_cut', freq_hz: 80, slope_db })], f)
    expect(cut(24)).toBeCloseTo(2 * cut(12), 9)
  })

  it.each<[EqBand['band_type'], number]>([['low_cut', 200], ['high_cut', 5000]])(
    'a %s is a Butterworth section whatever the band Q: −3 dB at its frequency', (band_type, freq_hz) => {
      for (const q of [0.3, 1, 8]) {
        expect(eqResponseDb([band({ band_type, freq_hz, q })], freq_hz)).toBeCloseTo(-3.0103, 2)
      }
    })

  it.each<[EqBand['band_type'], number, number]>([['low_shelf', 20, 9], ['high_shelf', 20000, 9], ['low_shelf', 20, -9], ['high_shelf', 20000, -9]])(
    'a %s reaches its gain far from the corner (%d Hz, %d dB)', (band_type, f, gain_db) => {
      const freq_hz = band_type === 'low_shelf' ? 300 : 2000
      expect(eqResponseDb([band({ band_type, freq_hz, gain_db, q: 1 })], f)).toBeCloseTo(gain_db, 0)
    })

  it.each([[18, 4], [18, 10], [-18, 10], [12, 6]])('a steep shelf with a large gain (%d dB, slope %d) stays finite', (gain_db, q) => {
    for (const band_type of ['low_shelf', 'high_shelf'] as const) {
      const curve = eqCurve([band({ band_type, freq_hz: 1000, gain_db, q })])
      expect(curve.every((p) => Number.isFinite(p.db))).toBe(true)
    }
  })

  it('eqCurve spans 20 Hz to 20 kHz and clamps to ±18 dB', () => {
    const curve = eqCurve([band({ freq_hz: 1000, gain_db: 18, q: 1 }), band({ freq_hz: 1000, gain_db: 18, q: 1 })])
    expect(curve).toHaveLength(200)
    expect(curve[0]!.freq).toBeCloseTo(20, 9)
    expect(curve[199]!.freq).toBeCloseTo(20000, 6)
    expect(Math.max(...curve.map((p) => p.db))).toBe(18)
  })

  it('sums the bands', () => {
    const a = band({ freq_hz: 500, gain_db: 4 })
    const b = band({ band_type: 'high_shelf', freq_hz: 4000, gain_db: -3 })
    for (const f of [100, 500, 3000, 10000]) {
      expect(eqResponseDb([a, b], f)).toBeCloseTo(eqResponseDb([a], f) + eqResponseDb([b], f), 9)
    }
  })

  it('clamps the frequency below 0.475 × rate and floors the magnitude', () => {
    expect(bandFilter(40000, 0, 1, 'peaking')).toEqual(bandFilter(0.475 * 48000, 0, 1, 'peaking'))
    const lowpass = bandFilter(100, 0, Math.SQRT1_2, 'lowpass')
    expect(filterDb(lowpass, 24000)).toBeGreaterThanOrEqual(-240)
  })
})

describe('axes and readouts', () => {
  it.each<[string, number, number]>([
    ['x 0 → 20 Hz', axis.xToFreq(0, 500), 20],
    ['x W → 20 kHz', axis.xToFreq(500, 500), 20000],
    ['x past W clamps', axis.xToFreq(900, 500), 20000],
    ['200 Hz → a third of W', axis.freqToX(200, 600), 200],
    ['5 Hz clamps to 0', axis.freqToX(5, 600), 0],
    ['top → +18 dB', axis.yToDb(10, 10, 360), 18],
    ['middle → 0 dB', axis.yToDb(190, 10, 360), 0],
    ['+30 dB clamps to the top', axis.dbToY(30, 10, 360), 10],
    ['spectrum −6 dB at the top', axis.spectrumDbToY(-6, 0, 100), 0],
    ['spectrum −84 dB at the bottom', axis.spectrumDbToY(-100, 0, 100), 100],
  ])('%s', (_, value, expected) => {
    expect(value).toBeCloseTo(expected, 9)
  })

  it.each<[number | null | undefined, string]>([[3.25, '+3,3'], [-1.04, '−1,0'], [0, '+0,0'], [null, '—'], [Number.NaN, '—'], [Infinity, '—']])(
    'signedDbText(%s)', (value, text) => {
      expect(signedDbText(value)).toBe(text)
    })

  it('band slots, signal and mean change', () => {
    expect(visibleBandSlots([])).toBe(2)
    expect(visibleBandSlots([0, 4])).toBe(5)
    expect(visibleBandSlots([11])).toBe(8)
    expect(hasSignal([-90, -89])).toBe(false)
    expect(hasSignal([-40, -40.2])).toBe(false)
    expect(hasSignal([-40, -30, Number.NaN])).toBe(true)
    expect(meanGainChange([{ input: -20, output: -23 }, { input: -10, output: -11 }, { input: -80, output: -50 }])).toBe(-2)
    expect(meanGainChange([{ input: -80, output: -50 }])).toBeUndefined()
  })
})
