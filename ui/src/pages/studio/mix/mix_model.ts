// The console's pure pieces: readouts, bay and route rows, routing choices, strip looks and panel heights.
import { clampGain, COARSE_STEP, dragGain, FINE_STEP, keyGain, stepGain, wheelIntent, type GainLaw } from '@/shared/mix/laws'
import { dbText, MINUS, parseDb } from '@/shared/controls/numbers'
import { decodeEq, eqCurve } from '@/shared/inserts/eq'

export const MAX_INSERTS = 8
export const PANEL_HEIGHTS_KEY = 'studio-panel-heights'
export const PANEL_MIN = 160
export const PANEL_MARGIN = 320
export const PANEL_KEY_STEP = 20
export const PANEL_DEFAULTS: Record<string, number> = { mix: 520 }
export const PANEL_OTHER_DEFAULT = 290
export const SEND_MIN_DB = -60
export const SEND_MAX_DB = 12
export const TRACK_COLORS = ['track-1', 'track-2', 'track-3', 'track-4', 'track-5', 'track-6', 'track-7', 'track-8'] as const

export interface MixSend { target: string; level_db?: number; pre_fader?: boolean }
export interface MixInsert { id: string | number; kind: string; bypass?: boolean; [member: string]: unknown }
export interface MixTrack {
  name: string
  kind?: string
  channels?: number
  color?: string | null
  mute?: boolean
  solo?: boolean
  audible?: boolean
  gain_db?: number
  pan?: number
  output?: string | null
  sends?: MixSend[]
  inserts?: MixInsert[]
  instrument?: string | null
  clips?: unknown[]
  midi_clips?: unknown[]
  [member: string]: unknown
}

/** A fader's readout: its gain with one decimal and " dB", or the minus-infinity sign alone. */
export function readoutText(db: number, separator: string): string {
  const text = dbText(db, separator)
  return text === MINUS + '∞' ? text : `${text} dB`
}

/** The field's text when the readout turns into one: the readout without " dB". */
export function readoutField(db: number, separator: string): string {
  return dbText(db, separator)
}

/** A typed gain bounded by the law; nothing when the text does not parse. */
export function typedGain(text: string, law: GainLaw): number | undefined {
  const db = parseDb(text)
  return db === undefined ? undefined : clampGain(db, law)
}

/** A master RMS or peak reading: one decimal, or a dash without a reading. */
export function levelText(db: number | null | undefined, separator: string): string {
  if (typeof db !== 'number' || Number.isNaN(db)) return '—'
  if (!Number.isFinite(db)) return db < 0 ? MINUS + '∞' : '+∞'
  return db.toFixed(1).replace('-', MINUS).replace('.', separator)
}

/** A typed send level: a number bounded to −60..12 dB, else nothing. */
export function typedSendLevel(text: string): number | undefined {
  const t = text.trim().replaceAll(MINUS, '-').replaceAll(',', '.')
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(t)) return undefined
  return Math.min(SEND_MAX_DB, Math.max(SEND_MIN_DB, Number(t)))
}

/** Insert rows of every bay: one more than the longest chain, at least 2 and at most 8. */
export function bayRows(chainLengths: readonly number[]): number {
  const longest = chainLengths.reduce((a, b) => Math.max(a, b), 0)
  return Math.min(MAX_INSERTS, Math.max(2, longest + 1))
}

/** Buses a track may still send to: any bus other than itself and not yet a target. */
export function sendChoices(track: MixTrack, buses: readonly string[]): string[] {
  const taken = new Set((track.sends ?? []).map((s) => s.target))
  return buses.filter((b) => b !== track.name && !taken.has(b))
}

/** Outputs of a track: the master (empty value) and every bus other than itself. */
export function outputChoices(track: MixTrack, buses: readonly string[]): string[] {
  return ['', ...buses.filter((b) => b !== track.name)]
}

/** Route rows of every strip: the output, each send and, when one can be added, the add row. */
export function routeRows(tracks: readonly MixTrack[], buses: readonly string[]): number {
  let rows = 1
  for (const t of tracks) rows = Math.max(rows, 1 + (t.sends?.length ?? 0) + (sendChoices(t, buses).length > 0 ? 1 : 0))
  return rows
}

const holdsClips = (t: MixTrack) => (t.clips?.length ?? 0) > 0 || (t.midi_clips?.length ?? 0) > 0

/** A soloed track with clips exists and this one is neither soloed nor muted. */
/**
 * What a meter shows of a reading (levels to a tenth of a dB, the clip lights): two readings with
 * the same key draw the same meter, so the newer need not replace the older.
 */
export function meterKey(reading: Record<string, unknown> | null | undefined): string {
  if (!reading) return ''
  const tenth = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v * 10) : String(v))
  return [tenth(reading.peak_db), tenth(reading.peak_hold_db), tenth(reading.rms_db), !!reading.clip, !!reading.pre_clip, !!reading.clip_ever].join('|')
}

/** What a track strip's meter shows of a reading: the peak, its hold and the clip lights, not the RMS. */
export function stripMeterKey(reading: Record<string, unknown> | null | undefined): string {
  if (!reading) return ''
  const tenth = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v * 10) : String(v))
  return [tenth(reading.peak_db), tenth(reading.peak_hold_db), !!reading.clip, !!reading.pre_clip].join('|')
}

export function soloElsewhere(tracks: readonly MixTrack[], track: MixTrack): boolean {
  if (track.solo || track.mute) return false
  return tracks.some((t) => t.solo && holdsClips(t))
}

export interface TypeBadge { label: string; tip: string | null }

export function typeBadge(track: Pick<MixTrack, 'kind' | 'channels'>): TypeBadge {
  if (track.kind === 'instrument') return { label: 'mix.type_midi', tip: 'app.track_type_instrument_tip' }
  if (track.kind === 'bus') return { label: 'mix.type_bus', tip: null }
  return track.channels === 2
    ? { label: 'mix.type_stereo', tip: 'app.track_type_stereo_tip' }
    : { label: 'mix.type_mono', tip: 'app.track_type_mono_tip' }
}

const thumbnails = new Map<string, string>()

/** The EQ slot's thumbnail: 48 points from 20 Hz to 20 kHz over 64 units, ±18 dB over 24 units around 12. */
export function eqThumbnail(insert: MixInsert, points = 48): string {
  const bands = decodeEq(insert as never)
  const key = `${points}:${JSON.stringify(bands)}`
  const known = thumbnails.get(key)
  if (known !== undefined) return known
  const curve = eqCurve(bands, points)
  const line = curve.map((p, i) => `${((i * 64) / (points - 1)).toFixed(1)},${(12 - (p.db / 18) * 12).toFixed(1)}`).join(' ')
  // Equal settings draw the same line: a console of many equalisers computes each setting once.
  if (thumbnails.size >= 256) thumbnails.clear()
  thumbnails.set(key, line)
  return line
}

/** Where a dragged insert goes when dropped on a slot: nothing on another track or on its own place. */
export function insertMoveTarget(drag: { track: string; id: string | number }, track: string, chain: readonly MixInsert[], slot: number): number | null {
  if (drag.track !== track) return null
  const from = chain.findIndex((i) => String(i.id) === String(drag.id))
  if (from < 0 || slot < 0 || slot >= chain.length || slot === from) return null
  return slot
}

/** A panel height bounded to 160 px .. window height − 320 px (never below 160), rounded. */
export function boundPanelHeight(height: number, windowHeight: number): number {
  const top = Math.max(PANEL_MIN, windowHeight - PANEL_MARGIN)
  const h = Number.isFinite(height) ? height : PANEL_MIN
  return Math.round(Math.min(top, Math.max(PANEL_MIN, h)))
}

export function defaultPanelHeight(tab: string): number {
  return PANEL_DEFAULTS[tab] ?? PANEL_OTHER_DEFAULT
}

/** The stored heights by tab; anything that is not a positive finite number is dropped. */
export function readPanelHeights(text: string | null): Record<string, number> {
  const out: Record<string, number> = {}
  if (text === null) return out
  try {
    const value: unknown = JSON.parse(text)
    if (!value || typeof value !== 'object' || Array.isArray(value)) return out
    for (const [tab, h] of Object.entries(value)) if (typeof h === 'number' && Number.isFinite(h) && h > 0) out[tab] = h
  } catch {
    // Unreadable: the defaults hold.
  }
  return out
}

/** The height a tab opens at. */
export function openingHeight(stored: Record<string, number>, tab: string, windowHeight: number): number {
  return boundPanelHeight(stored[tab] ?? defaultPanelHeight(tab), windowHeight)
}

// A strip fader's wheel, drag and key gestures under its law, each handing the next gain to `live`.
export function gainFader(gain: () => number, law: GainLaw, live: (db: number, source: 'wheel' | 'drag') => void) {
  return {
    wheel(e: { deltaY: number; shiftKey: boolean; ctrlKey: boolean }): void {
      const intent = wheelIntent(e.deltaY, e.shiftKey, e.ctrlKey)
      live(stepGain(gain(), intent.direction * (intent.fine ? FINE_STEP : COARSE_STEP), law), 'wheel')
    },
    drag(pixels: number): void {
      live(dragGain(gain(), pixels, law), 'drag')
    },
    key(e: { key: string; shiftKey: boolean }): void {
      const db = keyGain(gain(), e.key, e.shiftKey, law)
      if (db !== undefined) live(db, 'wheel')
    },
  }
}
