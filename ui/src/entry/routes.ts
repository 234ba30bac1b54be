export type PageKind = 'studio' | 'insert' | 'mix' | 'voice' | 'kit'

export interface InsertRoute { kind: 'insert'; song: string; track: string; insertId: string }
export interface MixRoute { kind: 'mix'; song: string }
export interface VoiceRoute { kind: 'voice'; song: string; track: string }
export type Route = InsertRoute | MixRoute | VoiceRoute | { kind: 'kit' } | { kind: 'studio' }

/** The decoded parts after the prefix, or nothing when any part is empty, undecodable or the count differs. */
function parts(hash: string, prefix: string, count: number): string[] | undefined {
  if (!hash.startsWith(prefix)) return undefined
  const raw = hash.slice(prefix.length).split('/')
  if (raw.length !== count) return undefined
  const out: string[] = []
  for (const part of raw) {
    let decoded: string
    try {
      decoded = decodeURIComponent(part)
    } catch {
      return undefined
    }
    if (decoded === '') return undefined
    out.push(decoded)
  }
  return out
}

export function parseRoute(hash: string): Route {
  if (hash === '#/kit') return { kind: 'kit' }
  const insert = parts(hash, '#/insert/', 3)
  if (insert) return { kind: 'insert', song: insert[0]!, track: insert[1]!, insertId: insert[2]! }
  const mix = parts(hash, '#/mix/', 1)
  if (mix) return { kind: 'mix', song: mix[0]! }
  const voice = parts(hash, '#/voice/', 2)
  if (voice) return { kind: 'voice', song: voice[0]!, track: voice[1]! }
  return { kind: 'studio' }
}

const enc = encodeURIComponent

export function insertHash(song: string, track: string, insertId: string | number): string {
  return `#/insert/${enc(song)}/${enc(track)}/${enc(String(insertId))}`
}

export function mixHash(song: string): string {
  return `#/mix/${enc(song)}`
}

export function voiceHash(song: string, track: string): string {
  return `#/voice/${enc(song)}/${enc(track)}`
}

export const EFFECT_WINDOW_SIZES: Record<string, { width: number; height: number }> = {
  eq: { width: 980, height: 590 },
  compressor: { width: 980, height: 580 },
  delay: { width: 620, height: 280 },
  reverb: { width: 820, height: 360 },
  limiter: { width: 620, height: 300 },
  convolver: { width: 820, height: 340 },
  vst3: { width: 720, height: 460 },
}
