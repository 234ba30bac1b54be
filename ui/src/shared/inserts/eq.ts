export const BAND_TYPES = ['low_cut', 'high_cut', 'low_shelf', 'high_shelf', 'bell'] as const
export type BandType = (typeof BAND_TYPES)[number]
export type FilterType = 'lowpass' | 'highpass' | 'lowshelf' | 'highshelf' | 'peaking'

export interface EqBand {
  band_type: BandType
  enabled: boolean
  freq_hz: number
  gain_db: number
  q: number
  slope_db: 12 | 24
}

export const RESPONSE_RATE = 48000
export const FREQ_MIN = 20
export const FREQ_MAX = 20000
export const RESPONSE_RANGE_DB = 18
export const SPECTRUM_MIN_DB = -84
export const SPECTRUM_MAX_DB = -6
const MAX_BANDS = 8
// Cuts are built as Butterworth sections whatever the band's Q.
const CUT_Q = Math.SQRT1_2
// Smallest value of the shelf's slope term, so that steep shelves stay defined.
const SHELF_TERM_FLOOR = 0.01

export function defaultBand(i: number): EqBand {
  const band = (band_type: BandType, enabled: boolean, freq_hz: number): EqBand =>
    ({ band_type, enabled, freq_hz, gain_db: 0, q: 1, slope_db: 12 })
  switch (i) {
    case 0: return band('low_cut', false, 80)
    case 1: return band('low_shelf', true, 120)
    case 2: return band('bell', true, 400)
    case 3: return band('bell', true, 2500)
    case 4: return band('high_cut', false, 12000)
    default: return band('bell', false, 1000)
  }
}

export type ParamSource =
  | { parameters: { id: string; value: number }[] }
  | { params: { param: string; value: number }[] }
  | Record<string, unknown>

function flatValues(source: ParamSource): Map<string, number> {
  const out = new Map<string, number>()
  const s = source as { parameters?: unknown; params?: unknown }
  if (Array.isArray(s.parameters)) {
    for (const p of s.parameters as { id?: unknown; value?: unknown }[]) {
      if (typeof p?.id === 'string' && typeof p.value === 'number') out.set(p.id, p.value)
    }
  } else if (Array.isArray(s.params)) {
    for (const p of s.params as { param?: unknown; value?: unknown }[]) {
      if (typeof p?.param === 'string' && typeof p.value === 'number') out.set(p.param, p.value)
    }
  }
  return out
}

const finite = (v: number | undefined): v is number => typeof v === 'number' && Number.isFinite(v)

// A band's ranges, as the equaliser applies them.
export const GAIN_MIN = -18
export const GAIN_MAX = 18
export const Q_MIN = 0.1
export const Q_MAX = 10
const within = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
const clampFreq = (hz: number) => within(hz, FREQ_MIN, FREQ_MAX)
const clampGain = (db: number) => within(db, GAIN_MIN, GAIN_MAX)
const clampQ = (q: number) => within(q, Q_MIN, Q_MAX)

export function decodeEq(source: ParamSource): EqBand[] {
  const values = flatValues(source)
  const storedCount = values.get('band_count')
  const count = finite(storedCount) ? Math.min(MAX_BANDS, Math.max(1, Math.round(storedCount))) : 5
  const bands: EqBand[] = []
  for (let i = 0; i < count; i++) {
    const band = defaultBand(i)
    const get = (name: string) => values.get(`band_${i}_${name}`)
    const type = get('type')
    if (finite(type)) band.band_type = BAND_TYPES[Math.round(type)] ?? band.band_type
    const enabled = get('enabled')
    if (finite(enabled)) band.enabled = enabled !== 0
    const freq = get('freq')
    if (finite(freq)) band.freq_hz = clampFreq(freq)
    const gain = get('gain')
    if (finite(gain)) band.gain_db = clampGain(gain)
    const q = get('q')
    if (finite(q)) band.q = clampQ(q)
    const slope = get('slope')
    if (finite(slope)) band.slope_db = slope >= 24 ? 24 : 12
    bands.push(band)
  }
  return bands
}

export function encodeEqBand(i: number, band: EqBand): { param: string; value: number }[] {
  return [
    { param: `band_${i}_type`, value: BAND_TYPES.indexOf(band.band_type) },
    { param: `band_${i}_enabled`, value: band.enabled ? 1 : 0 },
    { param: `band_${i}_freq`, value: clampFreq(band.freq_hz) },
    { param: `band_${i}_gain`, value: clampGain(band.gain_db) },
    { param: `band_${i}_q`, value: clampQ(band.q) },
    { param: `band_${i}_slope`, value: band.slope_db },
  ]
}

export interface Reverb { size: number; damping: number; pre_delay_ms: number; width: number; mix: number; low_cut_hz: number }

export const REVERB_DEFAULTS: Reverb = { size: 0.5, damping: 0.35, pre_delay_ms: 20, width: 0.8, mix: 0.35, low_cut_hz: 0 }

export function decodeReverb(source: ParamSource): Reverb {
  const values = flatValues(source)
  const out = { ...REVERB_DEFAULTS }
  for (const name of Object.keys(out) as (keyof Reverb)[]) {
    const v = values.get(name)
    if (finite(v)) out[name] = v
  }
  return out
}

export function visibleBandSlots(used: readonly number[]): number {
  const highest = used.length ? Math.max(...used) + 1 : 0
  return Math.min(MAX_BANDS, Math.max(2, highest))
}

export function hasSignal(levels: readonly number[], floor = -85): boolean {
  const finiteLevels = levels.filter(Number.isFinite)
  if (finiteLevels.length === 0) return false
  const max = Math.max(...finiteLevels)
  const min = Math.min(...finiteLevels)
  return max > floor && max - min > 0.5
}

export function meanGainChange(points: readonly { input: number; output: number }[], floor = -60): number | undefined {
  const used = points.filter((p) => Number.isFinite(p.input) && Number.isFinite(p.output) && p.input > floor)
  if (used.length === 0) return undefined
  return used.reduce((sum, p) => sum + (p.output - p.input), 0) / used.length
}

export function signedDbText(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '—'
  return (value < 0 ? '−' : '+') + Math.abs(value).toFixed(1).replace('.', ',')
}

export interface Biquad { b0: number; b1: number; b2: number; a1: number; a2: number }

export function bandFilter(freq: number, gain: number, q: number, type: FilterType, rate = RESPONSE_RATE): Biquad {
  const f = Math.min(Math.max(freq, 1), 0.475 * rate)
  const w = (2 * Math.PI * f) / rate
  const cw = Math.cos(w)
  const sw = Math.sin(w)
  const A = 10 ** (gain / 40)
  const norm = (b0: number, b1: number, b2: number, a0: number, a1: number, a2: number): Biquad =>
    ({ b0: b0 / a0, b1: b1 / a0, b2: b2 / a0, a1: a1 / a0, a2: a2 / a0 })
  switch (type) {
    case 'lowshelf':
    case 'highshelf': {
      const S = Math.max(q, 0.1)
      const term = Math.max((A + 1 / A) * (1 / S - 1) + 2, SHELF_TERM_FLOOR)
      const k = 2 * Math.sqrt(A) * ((sw / 2) * Math.sqrt(term))
      if (type === 'lowshelf') {
        return norm(A * (A + 1 - (A - 1) * cw + k), 2 * A * (A - 1 - (A + 1) * cw), A * (A + 1 - (A - 1) * cw - k),
          A + 1 + (A - 1) * cw + k, -2 * (A - 1 + (A + 1) * cw), A + 1 + (A - 1) * cw - k)
      }
      return norm(A * (A + 1 + (A - 1) * cw + k), -2 * A * (A - 1 + (A + 1) * cw), A * (A + 1 + (A - 1) * cw - k),
        A + 1 - (A - 1) * cw + k, 2 * (A - 1 - (A + 1) * cw), A + 1 - (A - 1) * cw - k)
    }
    case 'lowpass':
    case 'highpass': {
      const alpha = sw / (2 * q)
      const b = type === 'lowpass'
        ? [(1 - cw) / 2, 1 - cw, (1 - cw) / 2] as const
        : [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2] as const
      return norm(b[0], b[1], b[2], 1 + alpha, -2 * cw, 1 - alpha)
    }
    case 'peaking': {
      const alpha = sw / (2 * Math.max(q, 0.1))
      return norm(1 + alpha * A, -2 * cw, 1 - alpha * A, 1 + alpha / A, -2 * cw, 1 - alpha / A)
    }
  }
}

export function filterDb(c: Biquad, f: number, rate = RESPONSE_RATE): number {
  const w = (2 * Math.PI * f) / rate
  const c1 = Math.cos(w), s1 = Math.sin(w), c2 = Math.cos(2 * w), s2 = Math.sin(2 * w)
  const nr = c.b0 + c.b1 * c1 + c.b2 * c2
  const ni = -(c.b1 * s1 + c.b2 * s2)
  const dr = 1 + c.a1 * c1 + c.a2 * c2
  const di = -(c.a1 * s1 + c.a2 * s2)
  const den = Math.max(Math.hypot(dr, di), 1e-12)
  return 20 * Math.log10(Math.max(Math.hypot(nr, ni) / den, 1e-12))
}

const FILTER_OF: Record<BandType, FilterType> = {
  low_cut: 'highpass', high_cut: 'lowpass', low_shelf: 'lowshelf', high_shelf: 'highshelf', bell: 'peaking',
}

function bandSections(band: EqBand): { filter: Biquad; count: number } {
  const type = FILTER_OF[band.band_type]
  const cut = type === 'highpass' || type === 'lowpass'
  const filter = bandFilter(band.freq_hz, band.gain_db, cut ? CUT_Q : band.q, type)
  return { filter, count: cut && band.slope_db === 24 ? 2 : 1 }
}

export function eqResponseDb(bands: readonly EqBand[], f: number): number {
  let total = 0
  for (const band of bands) {
    if (!band.enabled) continue
    const { filter, count } = bandSections(band)
    total += count * filterDb(filter, f)
  }
  return total
}

export function curveFrequency(i: number, points: number): number {
  return FREQ_MIN * 1000 ** (points > 1 ? i / (points - 1) : 0)
}

// Redrawn on every frame of a drag: the angles are computed once per point, and the sections'
// squared magnitudes (floored as filterDb floors them) are multiplied before one logarithm.
export function eqCurve(bands: readonly EqBand[], points = 200): { freq: number; db: number }[] {
  const sections = bands.filter((b) => b.enabled).map(bandSections)
  const out = new Array<{ freq: number; db: number }>(points)
  for (let i = 0; i < points; i++) {
    const freq = curveFrequency(i, points)
    const w = (2 * Math.PI * freq) / RESPONSE_RATE
    const c1 = Math.cos(w), s1 = Math.sin(w), c2 = 2 * c1 * c1 - 1, s2 = 2 * s1 * c1
    let power = 1
    for (const { filter: c, count } of sections) {
      const nr = c.b0 + c.b1 * c1 + c.b2 * c2
      const ni = c.b1 * s1 + c.b2 * s2
      const dr = 1 + c.a1 * c1 + c.a2 * c2
      const di = c.a1 * s1 + c.a2 * s2
      const ratio = (nr * nr + ni * ni) / Math.max(dr * dr + di * di, 1e-24)
      const floored = Math.max(ratio, 1e-24)
      power *= count === 2 ? floored * floored : floored
    }
    const db = 10 * Math.log10(power)
    out[i] = { freq, db: Math.min(RESPONSE_RANGE_DB, Math.max(-RESPONSE_RANGE_DB, db)) }
  }
  return out
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v))

export const axis = {
  xToFreq: (x: number, width: number) => FREQ_MIN * 1000 ** clamp01(x / width),
  freqToX: (f: number, width: number) =>
    (width * Math.log(Math.min(FREQ_MAX, Math.max(FREQ_MIN, f)) / FREQ_MIN)) / Math.log(1000),
  yToDb: (y: number, top: number, height: number) => 18 - clamp01((y - top) / height) * 36,
  dbToY: (db: number, top: number, height: number) => top + ((18 - Math.min(18, Math.max(-18, db))) / 36) * height,
  spectrumDbToY: (db: number, top: number, height: number) => top + (1 - clamp01((db + 84) / 78)) * height,
}
