// The note socket's rules: its messages, the reconnection back-off and the latency figure.

export type Incoming =
  | { type: 'ready'; song: string; track: string }
  | { type: 'song'; song: string | null }
  | { type: 'tracks' }
  | { type: 'error'; code: string; message: string }
  | { type: 'pong'; t: number }

export type Outgoing =
  | { type: 'ping'; t: number }
  | { type: 'target'; song: string; track: string }
  | { type: 'on'; pitch: number; velocity: number }
  | { type: 'off'; pitch: number }

const text = (v: unknown): v is string => typeof v === 'string'

/** A received frame, or null for one of another type or with a member of the wrong type. */
export function readIncoming(data: unknown): Incoming | null {
  let m: unknown
  try {
    m = JSON.parse(String(data))
  } catch {
    return null
  }
  if (!m || typeof m !== 'object' || Array.isArray(m)) return null
  const o = m as Record<string, unknown>
  switch (o.type) {
    case 'ready':
      return text(o.song) && text(o.track) ? { type: 'ready', song: o.song, track: o.track } : null
    case 'song':
      return o.song === null || text(o.song) ? { type: 'song', song: o.song } : null
    case 'tracks':
      return { type: 'tracks' }
    case 'error':
      return text(o.code) && text(o.message) ? { type: 'error', code: o.code, message: o.message } : null
    case 'pong':
      return typeof o.t === 'number' && Number.isFinite(o.t) ? { type: 'pong', t: o.t } : null
    default:
      return null
  }
}

/** Wait before reconnection attempt n (0 = first since the last successful open). */
export const backoffMs = (attempt: number) => Math.min(5000, 500 * 2 ** Math.max(0, attempt))

export const LATENCY_SAMPLES = 5

/** The samples kept after one more round trip: the last five. */
export const addSample = (samples: readonly number[], ms: number) => [...samples, ms].slice(-LATENCY_SAMPLES)

/** Their median: the mean of the two middle values for an even count; null without samples. */
export function median(samples: readonly number[]): number | null {
  if (samples.length === 0) return null
  const s = [...samples].sort((a, b) => a - b)
  const mid = Math.floor(s.length / 2)
  return s.length % 2 === 1 ? s[mid]! : (s[mid - 1]! + s[mid]!) / 2
}

/** ws: or wss: to the page's own host. */
export function socketUrl(location: { protocol: string; host: string }): string {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/api/companion/midi`
}
