// The EQ curve against the effects library's own designs, printed by its eq_oracle tool.
import { execFileSync } from 'node:child_process'
import { describe, expect, it } from 'vitest'
import { BAND_TYPES, RESPONSE_RANGE_DB, RESPONSE_RATE, curveFrequency, eqCurve, eqResponseDb, type EqBand } from './eq'

const oracle = process.env.CORVANE_EQ_ORACLE

interface OracleAnswer {
  rate: number
  freqs: number[]
  bands: { kind: number; stages: number; enabled: boolean; db: number[] }[]
  total_db: number[]
}

function designed(bands: readonly EqBand[], points = 200): OracleAnswer {
  const args = bands.map((b) =>
    [BAND_TYPES.indexOf(b.band_type), b.freq_hz, b.gain_db, b.q, b.slope_db, b.enabled ? 1 : 0].join(','))
  const out = execFileSync(oracle!, [`--rate=${RESPONSE_RATE}`, `--points=${points}`, ...args], { encoding: 'utf8' })
  return JSON.parse(out) as OracleAnswer
}

const band = (band_type: EqBand['band_type'], freq_hz: number, gain_db: number, q: number, slope_db: 12 | 24): EqBand =>
  ({ band_type, enabled: true, freq_hz, gain_db, q, slope_db })

// Values that a 32-bit float holds exactly, as the library stores them.
const CASES: EqBand[] = BAND_TYPES.flatMap((type) => ([12, 24] as const).flatMap((slope) => [
  band(type, 80, 6, 0.5, slope),
  band(type, 1000, -12, 1, slope),
  band(type, 6000, 9.5, 4, slope),
  // A large gain with a steep shelf slope: the slope term is floored.
  band(type, 250, 18, 10, slope),
  band(type, 12000, -18, 8, slope),
]))

// Far stop-band values only differ by rounding; compare down to -100 dB.
function expectSame(ours: (f: number) => number, freqs: readonly number[], theirs: readonly number[], what: string) {
  freqs.forEach((f, i) => {
    const expected = theirs[i]!
    const got = ours(f)
    if (expected < -100) expect(got, `${what} at ${f} Hz`).toBeLessThan(-95)
    else expect(Math.abs(got - expected), `${what} at ${f} Hz: ${got} vs ${expected}`).toBeLessThan(1e-3)
  })
}

describe.skipIf(!oracle)('eqCurve against the equaliser designs', () => {
  it.each(CASES.map((b) => [`${b.band_type} ${b.slope_db} dB/oct ${b.freq_hz} Hz ${b.gain_db} dB Q ${b.q}`, b] as const))(
    '%s', (what, b) => {
      const answer = designed([b])
      expect(answer.rate).toBe(RESPONSE_RATE)
      const cut = b.band_type === 'low_cut' || b.band_type === 'high_cut'
      expect(answer.bands[0]!.stages).toBe(cut && b.slope_db === 24 ? 2 : 1)
      expectSame((f) => eqResponseDb([b], f), answer.freqs, answer.bands[0]!.db, what)
      expect(answer.bands[0]!.db.every(Number.isFinite)).toBe(true)
    })

  it('eight bands together: the drawn curve is the designs\' sum, clamped to the view', () => {
    const bands: EqBand[] = [
      band('low_cut', 40, 0, 3, 24), band('low_shelf', 120, 18, 6, 12), band('bell', 400, -9, 2, 12),
      band('bell', 2500, 12, 0.5, 12), band('high_shelf', 8000, -18, 10, 12), band('high_cut', 16000, 0, 0.25, 12),
      { ...band('bell', 1000, 15, 1, 12), enabled: false }, band('bell', 5000, 4.5, 7, 24),
    ]
    const answer = designed(bands)
    const curve = eqCurve(bands)
    expect(curve).toHaveLength(answer.freqs.length)
    curve.forEach((p, i) => {
      expect(p.freq).toBeCloseTo(answer.freqs[i]!, 6)
      expect(curveFrequency(i, curve.length)).toBeCloseTo(answer.freqs[i]!, 6)
      const expected = Math.min(RESPONSE_RANGE_DB, Math.max(-RESPONSE_RANGE_DB, answer.total_db[i]!))
      expect(Math.abs(p.db - expected), `${p.freq} Hz`).toBeLessThan(1e-3)
    })
  })
})
