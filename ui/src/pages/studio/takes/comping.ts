// Pure rules of assisted comping and of normalisation: which track and zone a comping runs on, the span of
// a proposal, and the status a normalisation answer leaves.

export interface Zone { a: number; b: number }
export interface Phrase { from_bar: number; to_bar: number; best: number | null; scores_ms: Record<string, number> }
type TrackLike = { name: string; takes?: { loop?: { from_bar?: number; to_bar?: number } | null }[] }

/** The given track, else the selected one, else the first; null without any. */
export function compingTrack(given: string | undefined, selected: string, tracks: TrackLike[]): string | null {
  return given || selected || tracks[0]?.name || null
}

/** The loop zone, else the range selection. */
export function selectionZone(loopZone: Zone | null, selection: Zone | null): Zone | null {
  return loopZone ?? selection ?? null
}

/** As the selection's zone, else the loop of the track's (last) looped take. */
export function takesZone(loopZone: Zone | null, selection: Zone | null, track: TrackLike | undefined): Zone | null {
  const zone = selectionZone(loopZone, selection)
  if (zone) return zone
  const looped = [...(track?.takes ?? [])].reverse().find((t) => t.loop && typeof t.loop.from_bar === 'number' && typeof t.loop.to_bar === 'number')
  return looped?.loop ? { a: looped.loop.from_bar!, b: looped.loop.to_bar! } : null
}

/** Phrases as the proposal keeps them, from a loose answer. */
export function readPhrases(answer: unknown): Phrase[] {
  const list = answer && typeof answer === 'object' ? (answer as { phrases?: unknown }).phrases : undefined
  return (Array.isArray(list) ? list : []).map((p) => {
    const o = (p ?? {}) as Record<string, unknown>
    return {
      from_bar: Number(o.from_bar), to_bar: Number(o.to_bar),
      best: typeof o.best === 'number' ? o.best : null,
      scores_ms: (o.scores_ms && typeof o.scores_ms === 'object' ? o.scores_ms : {}) as Record<string, number>,
    }
  })
}

/** From the first phrase's start to the last phrase's end; 1 for both without phrases. */
export function proposalSpan(phrases: Phrase[]): Zone {
  if (!phrases.length) return { a: 1, b: 1 }
  return { a: phrases[0]!.from_bar, b: phrases[phrases.length - 1]!.to_bar }
}

export interface NormalizationReport { target_lufs: number | null; clips: { gain_db: number }[] }

/** The status text (key and parameters) of a normalisation answer on a track. */
export function normalizationStatus(report: NormalizationReport | undefined, track: string): { key: string; params: Record<string, unknown> } | null {
  if (!report) return null
  const count = report.clips.length
  if (report.target_lufs === null) return { key: 'app.normalization_removed_clips', params: { count, track } }
  const gains = report.clips.map((c) => (c.gain_db > 0 ? `+${c.gain_db}` : String(c.gain_db))).join(', ') + ' dB'
  return { key: 'app.normalized_clips', params: { track, count, lufs: report.target_lufs, gains } }
}
