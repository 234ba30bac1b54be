// The song settings behind the transport display: tempo text, tap tempo, fades and sample rates.

export const BPM_MIN = 20
export const BPM_MAX = 400
export const FADE_MAX = 1000
export const TAP_WINDOW_MS = 2200
export const TAP_APPLY_MS = 900
export const SAMPLE_RATES = [22050, 44100, 48000, 96000] as const

export interface SongSettings { bpm: number; timeSignature: string; key: string; fadeInMs: number; fadeOutMs: number }

export function songSettings(session: Record<string, unknown> | null): SongSettings {
  const number = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
  return {
    bpm: number(session?.bpm, 120),
    timeSignature: typeof session?.time_signature === 'string' ? session.time_signature : '4/4',
    key: typeof session?.key === 'string' ? session.key : '',
    fadeInMs: number(session?.auto_fade_in_ms, 10),
    fadeOutMs: number(session?.auto_fade_out_ms, 10),
  }
}

/** A typed tempo: "," as ".", one decimal, bounded to 20..400; nothing for a blank or non-number. */
export function tempoFromText(text: string): number | null {
  const trimmed = text.trim().replace(',', '.')
  if (trimmed === '') return null
  const value = Number(trimmed)
  if (!Number.isFinite(value)) return null
  return Math.min(BPM_MAX, Math.max(BPM_MIN, Math.round(value * 10) / 10))
}

export const inTempoRange = (bpm: number) => Number.isFinite(bpm) && bpm >= BPM_MIN && bpm <= BPM_MAX
export const oneDecimal = (v: number) => String(Math.round(v * 10) / 10)

export function tempoTitle(from: number, to: number): string {
  return `${oneDecimal(from)} → ${oneDecimal(to)} BPM`
}

/** Adds a tap; the tempo is proposed once two taps lie within the window. */
export function tap(taps: readonly number[], now: number): { taps: number[]; bpm: number | null } {
  const kept = [...taps.filter((t) => now - t <= TAP_WINDOW_MS), now]
  if (kept.length < 2) return { taps: kept, bpm: null }
  const mean = (kept[kept.length - 1]! - kept[0]!) / (kept.length - 1)
  const bpm = mean > 0 ? Math.round(60000 / mean) : NaN
  return { taps: kept, bpm: inTempoRange(bpm) ? bpm : null }
}

/** A fade field's text: the value to send, or null to restore the shown one. */
export function fadeFromText(text: string): number | null {
  if (text.trim() === '') return null
  const value = Number(text.trim().replace(',', '.'))
  if (!Number.isFinite(value)) return null
  return Math.min(FADE_MAX, Math.max(0, Math.round(value)))
}

export function boundedFade(value: number): number | null {
  return Number.isFinite(value) ? Math.min(FADE_MAX, Math.max(0, Math.round(value))) : null
}

/** 48000 as "48 000 Hz". */
export function sampleRateLabel(rate: number): string {
  const thousands = Math.floor(rate / 1000)
  return `${thousands} ${String(rate % 1000).padStart(3, '0')} Hz`
}

/** How many clips and tracks a tempo change would stretch: audio clips of non-instrument tracks. */
export function tempoFootprint(tracks: readonly { kind?: string; clips?: unknown[] }[] | undefined): { clips: number; tracks: number } {
  let clips = 0
  let count = 0
  for (const track of tracks ?? []) {
    if (track.kind === 'instrument') continue
    const n = track.clips?.length ?? 0
    if (n > 0) {
      clips += n
      count++
    }
  }
  return { clips, tracks: count }
}
