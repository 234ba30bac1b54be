// The studio page's two largest first reads, the last song's session and its peaks, sent by a small
// entry of their own before the main script has loaded; the page's own reads of the same requests
// take their answers (answer_reader's `sendEarly`). Only modules kept out of the shared chunk (see
// vite.config.ts) may be imported here, so that this entry never waits for that chunk.
import { sendEarly } from '@/shared/api/answer_reader'
import { parseRoute } from './routes'

// The studio's own names for these (studio.ts `LAST_SONG_KEY`, peak_resolution.ts `BASE_PPS`), which
// cannot be imported here; a test holds them equal.
export const STUDIO_SONG_KEY = 'studio-last-song'
export const STUDIO_PEAKS_PPS = 50

/** The song the studio showed last in this tab (as the studio reads it), or nothing. */
function lastSong(key: string): string {
  try {
    return (typeof sessionStorage === 'undefined' ? '' : sessionStorage.getItem(key) ?? '').trim()
  } catch {
    return ''
  }
}

/**
 * Sends the reads the studio opens its last song with: the session's `info` edit (unless the
 * desktop bridge carries edits) and the whole-song peaks at `pps`.
 */
export function sendStudioReads(key = STUDIO_SONG_KEY, pps = STUDIO_PEAKS_PPS): void {
  if (typeof location === 'undefined' || parseRoute(location.hash).kind !== 'studio') return
  const song = lastSong(key)
  if (!song) return
  const invoke = typeof window === 'undefined' ? undefined : window.__CORVANE__?.core?.invoke
  if (typeof invoke !== 'function') sendEarly('/api/session/edit', { song, edit: { family: 'read', what: 'info' } })
  sendEarly(`/api/session/${encodeURIComponent(song)}/peaks?pps=${encodeURIComponent(pps)}`)
}
