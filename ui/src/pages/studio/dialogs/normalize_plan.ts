// Clip normalisation: the reference loudness, each clip's gain under the peak cap, and the batch edit.
import type { Edit } from '@/shared/api/paths'

export interface ClipLevel { clip: number; lufs: number | null; peak_dbfs: number; gain_db: number }
export type Reference = { kind: 'track' } | { kind: 'clip'; clip: number } | { kind: 'level'; lufs: number }
export interface PlanRow { clip: number; lufs: number | null; gain: number; peakAfter: number; capped: boolean; loud: boolean; target: number | null }

const LIMIT_DB = 24
const CEILING_DBFS = -1
const LOUD_DB = 9
const round1 = (v: number) => Math.round(v * 10) / 10

export function median(values: readonly number[]): number | null {
  if (!values.length) return null
  const s = [...values].sort((a, b) => a - b)
  const m = Math.floor(s.length / 2)
  return s.length % 2 ? s[m]! : (s[m - 1]! + s[m]!) / 2
}

export function referenceLoudness(levels: readonly ClipLevel[], ref: Reference): number | null {
  if (ref.kind === 'level') return Number.isFinite(ref.lufs) ? ref.lufs : null
  if (ref.kind === 'clip') return levels.find((l) => l.clip === ref.clip)?.lufs ?? null
  return median(levels.filter((l) => l.lufs !== null).map((l) => l.lufs as number))
}

/** The clips a "clip" reference may name: measured and not being normalised. */
export function referenceClips(levels: readonly ClipLevel[], chosen: readonly number[]): ClipLevel[] {
  return levels.filter((l) => l.lufs !== null && !chosen.includes(l.clip))
}

export function plan(levels: readonly ClipLevel[], chosen: readonly number[], reference: number | null, cap: boolean): PlanRow[] {
  return levels.filter((l) => chosen.includes(l.clip)).map((l) => {
    const peak = l.peak_dbfs + l.gain_db
    if (l.lufs === null || reference === null) {
      return { clip: l.clip, lufs: l.lufs, gain: 0, peakAfter: round1(peak), capped: false, loud: false, target: null }
    }
    let change = Math.min(LIMIT_DB, Math.max(-LIMIT_DB, reference - l.lufs))
    const headroom = CEILING_DBFS - peak
    let capped = false
    if (cap && change > headroom) {
      change = headroom
      capped = true
    }
    return {
      clip: l.clip, lufs: l.lufs, gain: round1(change), peakAfter: round1(peak + change), capped, loud: change >= LOUD_DB,
      target: round1(l.lufs + change),
    }
  })
}

/** One batch of "normalize" clip edits, one per target in order of first appearance; none without a target. */
export function planEdit(track: string, rows: readonly PlanRow[]): Edit | null {
  const groups = new Map<number, number[]>()
  for (const r of rows) {
    if (r.target === null) continue
    const list = groups.get(r.target) ?? []
    list.push(r.clip)
    groups.set(r.target, list)
  }
  if (!groups.size) return null
  const edits = [...groups].map(([target, clips]) => ({ family: 'clips', op: 'normalize', track, clips, target_lufs: target }))
  return { family: 'batch', edits } as unknown as Edit
}

/** Apply is offered when some clip would change by 0.05 dB or more. */
export const canApply = (rows: readonly PlanRow[]) => rows.some((r) => r.target !== null && Math.abs(r.gain) >= 0.05)

/** One decimal with a decimal comma, "−" as the minus, and "+" before positive numbers when signed. */
export function dbText(value: number, signed = false): string {
  const v = round1(value)
  const text = Math.abs(v).toFixed(1).replace('.', ',')
  if (v < 0) return `−${text}`
  return signed && v > 0 ? `+${text}` : text
}
