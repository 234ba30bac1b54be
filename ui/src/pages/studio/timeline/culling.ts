// Which clips and rows the timeline draws: clips overlapping the visible window, found by binary
// search over each track's clips sorted by start, and rows near the vertical viewport.

export interface TimeWindow { from: number; to: number }
export interface Span { start: number; end: number }

/** A track's clips sorted by start, with the longest duration, for window queries. */
export interface SpanIndex<T> { items: T[]; starts: Float64Array; ends: Float64Array; longest: number }

export function indexSpans<T>(items: readonly T[], span: (item: T) => Span): SpanIndex<T> {
  const pairs = items.map((item) => ({ item, s: span(item) })).sort((a, b) => a.s.start - b.s.start)
  const starts = new Float64Array(pairs.length)
  const ends = new Float64Array(pairs.length)
  let longest = 0
  pairs.forEach((p, i) => {
    starts[i] = p.s.start
    ends[i] = p.s.end
    longest = Math.max(longest, p.s.end - p.s.start)
  })
  return { items: pairs.map((p) => p.item), starts, ends, longest }
}

/** The first index whose start is at least `value` (the length when none). */
export function lowerBound(sorted: ArrayLike<number>, value: number): number {
  let lo = 0
  let hi = sorted.length
  while (lo < hi) {
    const mid = (lo + hi) >>> 1
    if (sorted[mid]! < value) lo = mid + 1
    else hi = mid
  }
  return lo
}

/** The items that start before the window's end and end after its start, in start order. */
export function inWindow<T>(index: SpanIndex<T>, window: TimeWindow): T[] {
  const hi = lowerBound(index.starts, window.to)
  const lo = lowerBound(index.starts, window.from - index.longest)
  const out: T[] = []
  for (let i = lo; i < hi; i++) if (index.ends[i]! > window.from) out.push(index.items[i]!)
  return out
}

/**
 * The scroll offset a lane's culled window is built at: the scroll rounded down to `step` pixels,
 * shifted by the lane's phase (one of `phases` spread over the step), never above the scroll.
 */
export function steppedScroll(scroll: number, phase: number, phases: number, step = 150): number {
  const shift = ((phase % phases) * step) / phases
  return Math.max(0, Math.floor((scroll + shift) / step) * step - shift)
}

/** Rows are drawn when they come within `margin` pixels of the viewport [top, top + height]. */
export function rowsNearViewport(heights: readonly number[], firstTop: number, top: number, height: number, margin = 300): boolean[] {
  const lo = top - margin
  const hi = top + height + margin
  let y = firstTop
  return heights.map((h) => {
    const shown = y + h > lo && y < hi
    y += h
    return shown
  })
}

/** A mounted row (`near` when it lies within the margin of the viewport) or a run of unmounted rows. */
export type RowSegment = { kind: 'row'; index: number; near: boolean } | { kind: 'gap'; first: number; height: number }

/**
 * The rows to mount for a vertical viewport: those within `margin` pixels of [top, top + height]
 * and the pinned ones; each run of the others becomes one gap of their summed height, so that the
 * rows keep their places and the total height stays exact.
 */
export function rowSegments(heights: readonly number[], firstTop: number, top: number, height: number, pinned: (index: number) => boolean, margin = 300): RowSegment[] {
  const near = rowsNearViewport(heights, firstTop, top, height, margin)
  const out: RowSegment[] = []
  let gap: { kind: 'gap'; first: number; height: number } | null = null
  heights.forEach((h, i) => {
    if (near[i] || pinned(i)) {
      gap = null
      out.push({ kind: 'row', index: i, near: near[i]! })
    } else if (gap) {
      gap.height += h
    } else {
      gap = { kind: 'gap', first: i, height: h }
      out.push(gap)
    }
  })
  return out
}

const indexes = new WeakMap<object, SpanIndex<unknown>>()

/** The index of a track's clip list, built once per list (a new session gives new lists). */
export function clipIndex<T extends { position_s: number; duration_s: number }>(clips: readonly T[]): SpanIndex<T> {
  let hit = indexes.get(clips) as SpanIndex<T> | undefined
  if (!hit) {
    hit = indexSpans(clips, (c) => ({ start: c.position_s, end: c.position_s + c.duration_s }))
    indexes.set(clips, hit as SpanIndex<unknown>)
  }
  return hit
}

const barIndexes = new WeakMap<object, { map: object; index: SpanIndex<unknown> }>()

/** The index of a track's MIDI clips by their times on a tempo map, built once per list and map. */
export function midiIndex<T extends { from_bar: number; to_bar: number }>(clips: readonly T[], map: { secondsAtBar(bar: number): number }): SpanIndex<T> {
  const hit = barIndexes.get(clips)
  if (hit && hit.map === map) return hit.index as SpanIndex<T>
  const index = indexSpans(clips, (c) => ({ start: map.secondsAtBar(c.from_bar), end: map.secondsAtBar(c.to_bar) }))
  barIndexes.set(clips, { map, index: index as SpanIndex<unknown> })
  return index
}
