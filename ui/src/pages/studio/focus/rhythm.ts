// The rhythm face's arithmetic: grid steps, the mean chip, bars under the attack ribbon, the
// snapping of a picked range, the stretch request and the comparison blocks of two takes.

export interface Onset { t_s: number; bar: number; deviation_ms: number }
export interface ClipDetail {
  position_s: number; duration_s: number; from_bar: number; to_bar: number; bpm: number
  onsets: Onset[]; mean_abs_deviation_ms: number | null
}

export const SUBDIVISIONS = [1, 2, 3, 4] as const
export const STRENGTH = { min: 10, max: 100, step: 5, initial: 70 }
export const LEAVE = { min: 0, max: 45, step: 1, initial: 5 }
export const FACTOR = { min: 0.25, max: 4, step: 0.05 }
export const LENGTH = { min: 0.25, step: 0.25 }
export const DRAG_PX = 3
export const RIBBON_PX = 26

const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d)

/** A clip detail answer with every member in its place; onsets without numbers are dropped. */
export function readDetail(answer: unknown): ClipDetail {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>
  const onsets = (Array.isArray(a.onsets) ? a.onsets : []).flatMap((o) => {
    const r = (o ?? {}) as Record<string, unknown>
    return typeof r.t_s === 'number' && Number.isFinite(r.t_s) ? [{ t_s: r.t_s, bar: num(r.bar, 1), deviation_ms: num(r.deviation_ms) }] : []
  })
  const mean = a.mean_abs_deviation_ms
  return {
    position_s: num(a.position_s), duration_s: num(a.duration_s), from_bar: num(a.from_bar, 1), to_bar: num(a.to_bar, 1),
    bpm: num(a.bpm, 120) > 0 ? num(a.bpm, 120) : 120, onsets, mean_abs_deviation_ms: typeof mean === 'number' && Number.isFinite(mean) ? mean : null,
  }
}

/** One grid step in ms. */
export const stepMs = (bpm: number, subdivision: number) => 60000 / bpm / subdivision

/** The mean deviation as a whole percent of a grid step. */
export const meanPercent = (mean: number, bpm: number, subdivision: number) => Math.round((mean * 100) / stepMs(bpm, subdivision))

export const round2 = (v: number) => Math.round(v * 100) / 100

/** The bar under an x of the lane (constant tempo). */
export const barAtX = (x: number, pps: number, bpm: number, beatsPerBar: number) => 1 + ((x / pps) * bpm) / 60 / beatsPerBar

/** Beats of one snapping step; 0 for `bar`, `free` and unknown grids. */
export function gridBeats(snapping: string): number {
  return ({ beat: 1, '1/8': 1 / 2, '1/16': 1 / 4, '1/8T': 1 / 3, '1/16T': 1 / 6 } as Record<string, number>)[snapping] ?? 0
}

/** A picked bar snapped with the timeline's snapping. */
export function snapPicked(bar: number, snapping: string, beatsPerBar: number): number {
  if (snapping === 'bar') return Math.round(bar)
  const s = gridBeats(snapping)
  if (s > 0) return (Math.round((bar * beatsPerBar) / s) * s) / beatsPerBar
  return Math.round(bar * 1000) / 1000
}

export const rangeLabel = (from: number, to: number) => `m${from.toFixed(2)} → ${to.toFixed(2)}`

/** The stretch request, or null when its values may not be sent. A length wins over the factor. */
export function stretchBody(factor: number | null, lengthBars: number | null): { action: 'stretch'; duration_bars: number } | { action: 'stretch'; factor: number } | null {
  if (lengthBars !== null && Number.isFinite(lengthBars)) return lengthBars >= LENGTH.min ? { action: 'stretch', duration_bars: lengthBars } : null
  if (factor === null || !Number.isFinite(factor) || factor < FACTOR.min || factor > FACTOR.max) return null
  return { action: 'stretch', factor }
}

/** The cut points of "Cut" over a range: the later one first, so the clip number still holds the earlier one. */
export const cutPoints = (range: { from: number; to: number }) => [range.to, range.from]

// Comparison of two takes.
export interface CompareClip { n: number; name: string; position_s: number; duration_s: number; peaks: number[][] }
export interface Block { from: number; to: number; side: 'a' | 'b'; scoreA: number; scoreB: number }
export const SEAM_BAR = 0.05
export const SCORE_STEPS = 0.4

const barAt = (t: number, bpm: number, beatsPerBar: number) => 1 + (t * bpm) / 60 / beatsPerBar

/** Bars where both clips sound, or null. */
export function compareSpan(a: CompareClip, b: CompareClip, bpm: number, beatsPerBar: number): { from: number; to: number } | null {
  const from = barAt(Math.max(a.position_s, b.position_s), bpm, beatsPerBar)
  const to = barAt(Math.min(a.position_s + a.duration_s, b.position_s + b.duration_s), bpm, beatsPerBar)
  return to > from ? { from, to } : null
}

/** The span's start, each whole bar more than 0.05 bar inside it, and its end. */
export function spanCuts(from: number, to: number): number[] {
  const cuts = [from]
  for (let k = Math.ceil(from); k < to; k++) if (k > from + SEAM_BAR && k < to - SEAM_BAR) cuts.push(k)
  cuts.push(to)
  return cuts
}

/** Mean |deviation| of the onsets in [from, to) within 0.4 step of the grid, else NaN. */
export function blockScore(onsets: readonly Onset[], from: number, to: number, step: number): number {
  const kept = onsets.filter((o) => o.bar >= from && o.bar < to && Math.abs(o.deviation_ms) <= SCORE_STEPS * step).map((o) => Math.abs(o.deviation_ms))
  return kept.length ? kept.reduce((s, v) => s + v, 0) / kept.length : Number.NaN
}

export function compareBlocks(span: { from: number; to: number } | null, a: readonly Onset[], b: readonly Onset[], step: number): Block[] {
  if (!span) return []
  const cuts = spanCuts(span.from, span.to)
  return cuts.slice(1).map((to, i) => {
    const from = cuts[i]!
    const scoreA = blockScore(a, from, to, step)
    const scoreB = blockScore(b, from, to, step)
    return { from, to, side: scoreB < scoreA ? 'b' : 'a', scoreA, scoreB }
  })
}

export const flipBlock = (blocks: Block[], i: number): Block[] => blocks.map((k, j) => (j === i ? { ...k, side: k.side === 'a' ? 'b' : 'a' } : k))

export function splitBlock(blocks: Block[], i: number, bar: number): Block[] {
  const k = blocks[i]
  if (!k || !(bar > k.from + SEAM_BAR && bar < k.to - SEAM_BAR)) return blocks
  return [...blocks.slice(0, i), { ...k, to: bar }, { ...k, from: bar }, ...blocks.slice(i + 1)]
}

/** Moves the edge between blocks i and i + 1, kept 0.05 bar inside the pair's outer edges. */
export function moveSeam(blocks: Block[], i: number, bar: number): Block[] {
  const left = blocks[i]
  const right = blocks[i + 1]
  if (!left || !right) return blocks
  const edge = Math.min(right.to - SEAM_BAR, Math.max(left.from + SEAM_BAR, bar))
  return blocks.map((k, j) => (j === i ? { ...k, to: edge } : j === i + 1 ? { ...k, from: edge } : k))
}

const round4 = (v: number) => Math.round(v * 1e4) / 1e4
export const compList = (blocks: readonly Block[]): [number, number, string][] => blocks.map((k) => [round4(k.from), round4(k.to), k.side])
