// The arithmetic of warp markers: the time map from the take's recorded timing (source) to the
// wanted timing (out), the drag constraints, the grid labels, the markers built from a clip's
// stored warp and onsets, and quantising.

export type Pair = [number, number]
export interface Marker { source: number; out: number; added: boolean }
export interface Grid { position: number; bpm: number; subdivision: number }
export interface StoredWarp { markers: Pair[]; added: number[]; ignored: number[] }

export const MATCH_S = 0.015
export const MIN_SEGMENT_S = 0.01
export const MAX_RATIO = 3.9
export const LIMIT_DRAWN = 3.783
export const SNAP_PX = 10
export const NUDGE_S = 0.001
export const NUDGE_SHIFT_S = 0.01
export const NUDGE_SEND_MS = 450
export const MOVED_S = 0.0005
export const ADD_REACH_S = 0.02
export const CHOICE_KEEP_S = 0.005

export const round5 = (v: number) => Math.round(v * 1e5) / 1e5
export const isMoved = (m: { source: number; out: number }) => Math.abs(m.out - m.source) > MOVED_S

/** Index of the first pair (the implied (0, 0) being index 0) whose member k is ≥ t, or the count. */
function firstAtLeast(pairs: readonly Pair[], k: 0 | 1, t: number): number {
  if (t <= 0) return 0
  let lo = 0
  let hi = pairs.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (pairs[mid]![k] >= t) hi = mid
    else lo = mid + 1
  }
  return lo + 1
}

function mapThrough(pairs: readonly Pair[], t: number, from: 0 | 1): number {
  const to = from === 0 ? 1 : 0
  const i = firstAtLeast(pairs, from, t)
  if (i === 0) return t
  if (i > pairs.length) {
    const last = pairs[pairs.length - 1]
    return last ? last[to] + (t - last[from]) : t
  }
  const b = pairs[i - 1]!
  const a: Pair = i >= 2 ? pairs[i - 2]! : [0, 0]
  if (b[from] === a[from]) return b[to]
  return a[to] + ((t - a[from]) / (b[from] - a[from])) * (b[to] - a[to])
}

/** Source time of an out time through sorted pairs (with (0, 0) implied first). */
export const outToSource = (pairs: readonly Pair[], t: number) => mapThrough(pairs, t, 1)
/** Out time of a source time: the mirror of outToSource. */
export const sourceToOut = (pairs: readonly Pair[], t: number) => mapThrough(pairs, t, 0)

/** The out time a marker may take when asked for w, between its neighbours and the stretch limits. */
export function constrainOut(markers: readonly Marker[], i: number, w: number): number {
  const m = markers[i]!
  const p = markers[i - 1] ?? { source: 0, out: 0 }
  const n = markers[i + 1]
  const a = m.source - p.source
  let low = p.out + Math.max(MIN_SEGMENT_S, a / MAX_RATIO)
  let high = p.out + a * MAX_RATIO
  if (n) {
    const e = n.source - m.source
    low = Math.max(low, n.out - e * MAX_RATIO)
    high = Math.min(high, n.out - Math.max(MIN_SEGMENT_S, e / MAX_RATIO))
  }
  if (low > high) return m.out
  return Math.min(high, Math.max(low, w))
}

export const gridStep = (g: Grid) => 60 / g.bpm / g.subdivision

/** How far a clip time lies from the grid: percent of a step and ms, both signed. */
export function gridDeviation(g: Grid, t: number): { percent: number; ms: number } {
  const step = gridStep(g)
  const n = (g.position + t) / step
  const r = n - Math.round(n)
  return { percent: Math.round(r * 100), ms: Math.round(r * step * 1000) }
}

export function nearestGridTime(g: Grid, t: number): number {
  const step = gridStep(g)
  return Math.round((g.position + t) / step) * step - g.position
}

/** "bar.beat.step" of a clip time on the grid. */
export function positionLabel(g: Grid, t: number, beatsPerBar: number): string {
  const steps = Math.round(((g.position + t) * g.bpm * g.subdivision) / 60)
  const beats = Math.floor(steps / g.subdivision)
  const bar = Math.floor(beats / beatsPerBar) + 1
  const beat = (((beats % beatsPerBar) + beatsPerBar) % beatsPerBar) + 1
  const step = (((steps % g.subdivision) + g.subdivision) % g.subdivision) + 1
  return `${bar}.${beat}.${step}`
}

/** The pairs of the moved markers, in order. */
export const movedPairs = (markers: readonly Marker[]): Pair[] => markers.filter(isMoved).map((m) => [m.source, m.out])

/** The markers sent with a warp edit: every marker once one is moved, else none. */
export function warpPairs(markers: readonly Marker[]): Pair[] {
  if (!markers.some(isMoved)) return []
  return [...markers].sort((a, b) => a.source - b.source).map((m) => [round5(m.source), round5(m.out)])
}

export interface Built { markers: Marker[]; aside: Marker[]; chosen: Set<number> }

/** The markers of a clip from its stored warp, its detected onsets and the sources chosen before. */
export function buildMarkers(stored: StoredWarp, onsets: readonly number[], chosenSources: readonly number[] = []): Built {
  const pairs = [...stored.markers].sort((a, b) => a[0] - b[0])
  const near = (a: number, b: number, d = MATCH_S) => Math.abs(a - b) <= d
  const markers: Marker[] = pairs.map(([source, out]) => ({ source, out, added: stored.added.some((a) => near(a, source)) }))
  for (const a of stored.added) {
    if (!markers.some((m) => near(m.source, a))) markers.push({ source: a, out: sourceToOut(pairs, a), added: true })
  }
  const fixedOuts = markers.map((m) => m.out)
  for (const t of onsets) {
    if (!(t >= MIN_SEGMENT_S) || fixedOuts.some((o) => near(o, t))) continue
    const source = outToSource(pairs, t)
    if (stored.ignored.some((s) => near(s, source))) continue
    markers.push({ source, out: t, added: false })
  }
  markers.sort((a, b) => a.source - b.source)
  const aside = stored.ignored.map((s) => ({ source: s, out: sourceToOut(pairs, s), added: false }))
  const chosen = new Set<number>()
  markers.forEach((m, i) => {
    if (chosenSources.some((s) => near(s, m.source, CHOICE_KEEP_S))) chosen.add(i)
  })
  return { markers, aside, chosen }
}

/** Stretch tone of the segment ending at marker i: ratio of its out span to its source span. */
export function segmentRatio(markers: readonly Marker[], i: number): number {
  const p = markers[i - 1] ?? { source: 0, out: 0 }
  const m = markers[i]!
  const ds = m.source - p.source
  return ds > 0 ? (m.out - p.out) / ds : 1
}
export const atLimit = (ratio: number) => ratio > LIMIT_DRAWN || ratio < 1 / LIMIT_DRAWN

/** Zones between consecutive markers whose ratio differs from 1 by more than 0.02. */
export function stretchZones(markers: readonly Marker[]): { from: number; to: number; stretched: boolean }[] {
  const zones: { from: number; to: number; stretched: boolean }[] = []
  markers.forEach((m, i) => {
    const r = segmentRatio(markers, i)
    if (Math.abs(r - 1) > 0.02) zones.push({ from: markers[i - 1]?.out ?? 0, to: m.out, stretched: r > 1 })
  })
  return zones
}

export type Tone = 'limit' | 'added' | 'moved' | 'detected'
export function markerTone(markers: readonly Marker[], i: number): Tone {
  const m = markers[i]!
  const next = markers[i + 1]
  if (atLimit(segmentRatio(markers, i)) || (next && atLimit(segmentRatio(markers, i + 1)))) return 'limit'
  if (m.added) return 'added'
  if (isMoved(m)) return 'moved'
  return 'detected'
}

/** Constrains, in order, each marker (of the chosen ones when some are) at least l % of a step from the grid. */
export function quantizeOuts(markers: Marker[], g: Grid, strength: number, leave: number, chosen: ReadonlySet<number>): number {
  let count = 0
  markers.forEach((m, i) => {
    if (chosen.size && !chosen.has(i)) return
    if (Math.abs(gridDeviation(g, m.out).percent) < leave) return
    const before = m.out
    m.out = constrainOut(markers, i, m.out + ((nearestGridTime(g, m.out) - m.out) * strength) / 100)
    if (Math.abs(m.out - before) > MOVED_S) count += 1
  })
  return count
}

/** The out time a drag to t asks for: the grid time in reach unless Alt is held. */
export function dragTarget(g: Grid | null, t: number, pps: number, alt: boolean): { time: number; snapped: boolean } {
  if (!g || alt) return { time: t, snapped: false }
  const grid = nearestGridTime(g, t)
  if (Math.abs(grid - t) > SNAP_PX / pps) return { time: t, snapped: false }
  return { time: grid, snapped: true }
}

