// What a clip gesture looks like before the engine answers: the session and peaks as previewed.

type Loose = Record<string, unknown>
export interface PreviewClip { n?: number; from_bar?: number; to_bar?: number; start_in_take_s?: number; fade_in_ms?: number; fade_out_ms?: number; [k: string]: unknown }
export interface PreviewTrack { name: string; clips?: PreviewClip[]; [k: string]: unknown }
export interface PreviewSession { bpm?: number; time_signature?: string; tracks?: PreviewTrack[]; [k: string]: unknown }
export interface PeakEntry { n?: number; position_s?: number; duration_s?: number; peaks?: unknown; [k: string]: unknown }
export interface PreviewPeaks { pps?: number; duration_s?: number; tracks?: Record<string, PeakEntry[]>; [k: string]: unknown }

export type ClipGesture =
  | { kind: 'move'; track: string; n: number; bar: number; targetTrack?: string }
  | { kind: 'moveGroup'; group: { track: string; n: number }[]; deltaBars: number }
  | { kind: 'trim'; track: string; n: number; side: 'l' | 'r'; bar: number }
  | { kind: 'fade'; track: string; n: number; side: 'l' | 'r'; ms: number }
  | { kind: 'repeat'; track: string; n: number; times: number }

const clone = <T>(v: T): T => structuredClone(v)
const renumber = (list: { n?: number }[]) => list.forEach((c, i) => { c.n = i + 1 })

/** Seconds per bar at the session tempo. */
function secondsPerBar(s: PreviewSession): number {
  const numerator = Number(String(s.time_signature ?? '4/4').split('/')[0]) || 4
  return (numerator * 60) / (Number(s.bpm) || 120)
}

export function previewClipEdit(session: PreviewSession, peaks: PreviewPeaks, g: ClipGesture): { session: PreviewSession; peaks: PreviewPeaks } {
  const s = clone(session)
  const p = clone(peaks)
  const spb = secondsPerBar(s)
  const toSeconds = (bar: number) => (bar - 1) * spb
  const trackOf = (name: string) => s.tracks?.find((t) => t.name === name)
  const peaksOf = (name: string) => ((p.tracks ??= {})[name] ??= [])

  const moveOne = (track: string, n: number, bar: number, target: string) => {
    const from = trackOf(track)
    const to = trackOf(target)
    const clip = from?.clips?.[n - 1]
    if (!from || !to || !clip) return
    const length = (clip.to_bar ?? bar) - (clip.from_bar ?? bar)
    from.clips!.splice(n - 1, 1)
    ;(to.clips ??= []).push({ ...clip, from_bar: bar, to_bar: bar + length })
    renumber(from.clips!)
    renumber(to.clips)
    const sourcePeaks = peaksOf(track)
    const i = sourcePeaks.findIndex((e) => e.n === n)
    if (i >= 0) {
      const [entry] = sourcePeaks.splice(i, 1)
      peaksOf(target).push({ ...entry, position_s: toSeconds(bar) })
      renumber(sourcePeaks)
      renumber(peaksOf(target))
    }
  }

  if (g.kind === 'move') moveOne(g.track, g.n, g.bar, g.targetTrack ?? g.track)
  else if (g.kind === 'moveGroup') {
    const byTrack = new Map<string, number[]>()
    for (const m of g.group) byTrack.set(m.track, [...(byTrack.get(m.track) ?? []), m.n])
    for (const [track, numbers] of byTrack) {
      const t = trackOf(track)
      if (!t?.clips) continue
      const moved: PreviewClip[] = []
      for (const n of [...numbers].sort((a, b) => b - a)) {
        const clip = t.clips[n - 1]
        if (!clip) continue
        t.clips.splice(n - 1, 1)
        const start = Math.max(1, (clip.from_bar ?? 1) + g.deltaBars)
        moved.unshift({ ...clip, from_bar: start, to_bar: start + ((clip.to_bar ?? 1) - (clip.from_bar ?? 1)) })
      }
      t.clips.push(...moved)
      renumber(t.clips)
      const entries = peaksOf(track)
      const chosen = entries.filter((e) => numbers.includes(Number(e.n)))
      const rest = entries.filter((e) => !numbers.includes(Number(e.n)))
      p.tracks![track] = [...rest, ...chosen.map((e) => ({ ...e, position_s: Math.max(0, (e.position_s ?? 0) + g.deltaBars * spb) }))]
      renumber(p.tracks![track]!)
    }
  } else {
    const t = trackOf(g.track)
    const clip = t?.clips?.[g.n - 1]
    const entry = peaksOf(g.track).find((e) => e.n === g.n)
    if (!t || !clip) return { session: s, peaks: p }
    if (g.kind === 'trim' && g.side === 'l') {
      const start = Math.max(1, g.bar)
      const end = clip.to_bar ?? start
      if (start < end) {
        const shift = toSeconds(start) - toSeconds(clip.from_bar ?? 1)
        clip.from_bar = start
        clip.start_in_take_s = Math.max(0, (clip.start_in_take_s ?? 0) + shift)
        if (entry && Array.isArray(entry.peaks)) {
          const drop = Math.round(shift * (p.pps ?? 50))
          const cut = (list: unknown[]) => list.slice(Math.min(drop, list.length))
          const lists = Array.isArray(entry.peaks[0]) ? (entry.peaks as unknown[][]) : [entry.peaks as unknown[]]
          if (lists.every((l) => cut(l).length > 0)) {
            entry.peaks = Array.isArray(entry.peaks[0]) ? lists.map(cut) : cut(lists[0]!)
            entry.position_s = toSeconds(start)
            entry.duration_s = Math.max(0, (entry.duration_s ?? 0) - shift)
          }
        }
      }
    } else if (g.kind === 'trim') {
      const end = Math.max(clip.from_bar ?? 1, g.bar)
      const removed = toSeconds(clip.to_bar ?? end) - toSeconds(end)
      clip.to_bar = end
      if (entry && Array.isArray(entry.peaks)) {
        const drop = Math.round(removed * (p.pps ?? 50))
        const cut = (list: unknown[]) => list.slice(0, Math.max(1, list.length - drop))
        entry.peaks = Array.isArray(entry.peaks[0]) ? (entry.peaks as unknown[][]).map(cut) : cut(entry.peaks as unknown[])
        entry.duration_s = Math.max(0, (entry.duration_s ?? 0) - removed)
      }
    } else if (g.kind === 'fade') {
      if (g.side === 'l') clip.fade_in_ms = g.ms
      else clip.fade_out_ms = g.ms
    } else if (g.kind === 'repeat') {
      const length = (clip.to_bar ?? 1) - (clip.from_bar ?? 1)
      for (let i = 1; i <= g.times; i++) {
        t.clips!.push({ ...clip, from_bar: (clip.from_bar ?? 1) + i * length, to_bar: (clip.to_bar ?? 1) + i * length })
        if (entry) peaksOf(g.track).push({ ...entry, position_s: (entry.position_s ?? 0) + i * length * spb })
      }
      renumber(t.clips!)
      renumber(peaksOf(g.track))
    }
  }
  const furthest = Math.max(0, ...Object.values(p.tracks ?? {}).flat().map((e) => (e.position_s ?? 0) + (e.duration_s ?? 0)))
  p.duration_s = Math.max(p.duration_s ?? 0, furthest)
  return { session: s, peaks: p as PreviewPeaks & Loose }
}
