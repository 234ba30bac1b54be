// The tempo lane's rules: points, range, curve and the edits a point change sends.

export interface TempoPoint { bar: number; bpm: number; ramp: boolean }
export interface SignaturePoint { bar: number; text: string }

interface TempoSession {
  bpm?: number
  bpm_ramp?: boolean
  tempo_changes?: { bar: number; bpm: number; ramp?: boolean }[]
  time_signature?: string
  signature_changes?: { bar: number; numerator: number; denominator?: number }[]
}

export const LANE_HEIGHT = 86
export const FOLDED_HEIGHT = 22
export const HIT_RADIUS = 9

export function tempoPoints(s: TempoSession | null): TempoPoint[] {
  const first = { bar: 1, bpm: typeof s?.bpm === 'number' ? s.bpm : 120, ramp: !!s?.bpm_ramp }
  const rest = (s?.tempo_changes ?? []).map((t) => ({ bar: t.bar, bpm: t.bpm, ramp: !!t.ramp })).sort((a, b) => a.bar - b.bar)
  return [first, ...rest]
}

export function signaturePoints(s: TempoSession | null): SignaturePoint[] {
  return [{ bar: 1, text: s?.time_signature || '4/4' }, ...(s?.signature_changes ?? []).map((c) => ({ bar: c.bar, text: `${c.numerator}/${c.denominator ?? 4}` }))]
}

export function foldedByDefault(s: TempoSession | null): boolean {
  return !(s?.tempo_changes?.length || s?.signature_changes?.length || s?.bpm_ramp)
}

/** The bpm range drawn: widened by 15 % of the span, at least 2 bpm. */
export function tempoRange(points: readonly TempoPoint[]): { min: number; max: number } {
  const values = points.map((p) => p.bpm).filter((v) => Number.isFinite(v))
  if (!values.length) return { min: 0, max: 1 }
  const lo = Math.min(...values)
  const hi = Math.max(...values)
  const span = hi - lo
  if (span < 2) return { min: (lo + hi) / 2 - 1, max: (lo + hi) / 2 + 1 }
  return { min: lo - 0.15 * span, max: hi + 0.15 * span }
}

export function yOfBpm(bpm: number, range: { min: number; max: number }, height: number): number {
  const h = Math.max(1, height - 20)
  return 10 + h - ((bpm - range.min) / (range.max - range.min)) * h
}

export function bpmOfY(y: number, range: { min: number; max: number }, height: number): number {
  const h = Math.max(1, height - 20)
  return range.min + ((10 + h - y) / h) * (range.max - range.min)
}

/** The curve: straight after a ramping point, else a step; then flat to the lane's end. */
export function curvePath(points: readonly TempoPoint[], x: (bar: number) => number, y: (bpm: number) => number, width: number): string {
  if (!points.length) return ''
  let d = `M${x(points[0]!.bar)},${y(points[0]!.bpm)}`
  for (let i = 1; i < points.length; i++) {
    const prev = points[i - 1]!
    const p = points[i]!
    if (prev.ramp) d += `L${x(p.bar)},${y(p.bpm)}`
    else d += `L${x(p.bar)},${y(prev.bpm)}L${x(p.bar)},${y(p.bpm)}`
  }
  return d + `L${width},${y(points[points.length - 1]!.bpm)}`
}

/** One or two digits, "/", one or two digits, spaces allowed around them. */
export function parseSignatureText(text: string): { numerator: number; denominator: number } | null {
  const m = /^\s*(\d{1,2})\s*\/\s*(\d{1,2})\s*$/.exec(text)
  return m ? { numerator: Number(m[1]), denominator: Number(m[2]) } : null
}

export type TempoEdit = Record<string, unknown> & { family: 'mix'; op: 'tempo' }

const tempoEdit = (fields: Record<string, unknown>, follows: boolean): TempoEdit => ({ family: 'mix', op: 'tempo', ...fields, audio_follows: follows })

/** Adding a point inside a ramping segment keeps the ramp, so that the timing after it stays. */
export function addPointEdit(points: readonly TempoPoint[], bar: number, bpm: number): TempoEdit {
  const before = [...points].filter((p) => p.bar < bar).pop()
  const after = points.find((p) => p.bar > bar)
  const ramp = !!before?.ramp && !!after
  return tempoEdit({ action: 'set_tempo', bar, bpm: Math.round(bpm * 10) / 10, ramp }, false)
}

/** Moving a point: one batch of removing it at the old bar and setting it at the new one. */
export function movePointEdits(point: TempoPoint, bar: number, bpm: number, follows: boolean): TempoEdit[] {
  const set = tempoEdit({ action: 'set_tempo', bar, bpm, ramp: point.ramp }, follows)
  return bar !== point.bar ? [tempoEdit({ action: 'remove_tempo', bar: point.bar }, follows), set] : [set]
}

export function playheadTempo(points: readonly TempoPoint[], bar: number): number | null {
  const before = [...points].filter((p) => p.bar <= bar).pop()
  if (!before) return null
  const next = points.find((p) => p.bar > bar)
  if (!before.ramp || !next) return before.bpm
  return before.bpm + ((bar - before.bar) / (next.bar - before.bar)) * (next.bpm - before.bpm)
}

export function bpmText(bpm: number | null): string {
  if (bpm === null || !Number.isFinite(bpm)) return '—'
  return Number.isInteger(bpm) ? String(bpm) : bpm.toFixed(1)
}
