// Clip selection rules: zones, clicks with modifiers, clips in a zone, deletion order and holes.

export interface ClipRef { track: string; n: number }
export interface SelectedClip extends ClipRef { kind: 'audio' | 'midi' }

export function zoneOf(a: number | null | undefined, b: number | null | undefined): { a: number; b: number } | null {
  if (a === null || a === undefined || b === null || b === undefined || a === b) return null
  return { a: Math.min(a, b), b: Math.max(a, b) }
}

const same = (x: ClipRef | null | undefined, y: ClipRef | null | undefined) => !!x && !!y && x.track === y.track && x.n === y.n

export function isSelected(clip: ClipRef, active: ClipRef | null, list: readonly ClipRef[]): boolean {
  return same(clip, active) || list.some((c) => same(c, clip))
}

/** The selection after a click on a clip, with Shift and Ctrl (or Meta) as the Part says. */
export function clickSelection<T extends ClipRef>(
  list: readonly T[], active: ClipRef | null, clicked: T, keys: { shift?: boolean; ctrl?: boolean },
): { list: T[]; active: ClipRef | null } {
  if (keys.shift && !keys.ctrl) {
    const base = list.length ? [...list] : active ? [{ ...clicked, ...active } as T] : []
    if (!base.some((c) => same(c, clicked))) base.push(clicked)
    return { list: base, active: { track: clicked.track, n: clicked.n } }
  }
  if (keys.ctrl) {
    const listed = list.some((c) => same(c, clicked))
    if (listed || same(clicked, active)) {
      const next = list.filter((c) => !same(c, clicked))
      const last = next[next.length - 1]
      return { list: next, active: same(clicked, active) ? (last ? { track: last.track, n: last.n } : null) : active }
    }
    const base = list.length ? [...list] : active ? [{ ...clicked, ...active } as T] : []
    return { list: [...base, clicked], active: { track: clicked.track, n: clicked.n } }
  }
  return { list: [], active: { track: clicked.track, n: clicked.n } }
}

export interface ZoneTrack {
  name: string
  audio: { n: number; start_s: number; end_s: number }[]
  midi: { n: number; from_bar: number; to_bar: number }[]
}

export function clipsInZone(tracks: readonly ZoneTrack[], zone: { a: number; b: number }, secondsAtBar: (bar: number) => number): SelectedClip[] {
  const from = secondsAtBar(zone.a)
  const to = secondsAtBar(zone.b)
  const out: SelectedClip[] = []
  for (const t of tracks) {
    for (const c of t.audio) if (c.start_s < to - 0.002 && c.end_s > from + 0.002) out.push({ track: t.name, n: c.n, kind: 'audio' })
    for (const c of t.midi) if (c.from_bar < zone.b - 0.0001 && c.to_bar > zone.a + 0.0001) out.push({ track: t.name, n: c.n, kind: 'midi' })
  }
  return out
}

/** Selected clips by track, each track's numbers from highest to lowest. */
export function deletionGroups(clips: readonly ClipRef[]): Map<string, number[]> {
  const groups = new Map<string, number[]>()
  for (const c of clips) groups.set(c.track, [...(groups.get(c.track) ?? []), c.n])
  for (const [track, numbers] of groups) groups.set(track, [...new Set(numbers)].sort((a, b) => b - a))
  return groups
}

export interface Span { n: number; start: number; end: number }

/** Where the track's other clips overlap this one, in pixels from its left edge. */
export function holes(clip: Span, others: readonly Span[], pxPerUnit: number): { left: number; right: number }[] {
  return others
    .filter((o) => o.n !== clip.n && o.start < clip.end && o.end > clip.start)
    .map((o) => ({ left: (Math.max(o.start, clip.start) - clip.start) * pxPerUnit, right: (Math.min(o.end, clip.end) - clip.start) * pxPerUnit }))
}
