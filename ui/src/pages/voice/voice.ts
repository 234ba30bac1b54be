// The voice window's pure pieces: note names, cents, the level meter, the pitch dial and the keyboard.

/** The broadcast channel through which the studio retargets an open voice window. */
export const VOICE_CHANNEL = 'corvane-voice-window'

export interface VoiceState {
  active: boolean
  track: number | string | null
  input: number
  sample_rate: number
  threshold_db: number
  fmin_hz: number
  fmax_hz: number
  level_db: number | null
  pitch_hz: number | null
  pitch_midi: number | null
  note: number | null
  velocity: number | null
  last_note: { pitch: number; velocity: number } | null
  history: { pitch: number; velocity: number; cents: number }[]
}

export const DEFAULT_VOICE: VoiceState = {
  active: false, track: null, input: 1, sample_rate: 0, threshold_db: -45, fmin_hz: 70, fmax_hz: 1000,
  level_db: null, pitch_hz: null, pitch_midi: null, note: null, velocity: null, last_note: null, history: [],
}

/** The engine's answer read over the defaults; fields of the wrong type keep them. */
export function readVoiceState(value: unknown): VoiceState {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>
  const num = (k: keyof VoiceState) => (typeof v[k] === 'number' && Number.isFinite(v[k]) ? (v[k] as number) : null)
  const out: VoiceState = { ...DEFAULT_VOICE, history: [] }
  out.active = v.active === true
  out.track = typeof v.track === 'number' || typeof v.track === 'string' ? v.track : null
  for (const k of ['input', 'sample_rate', 'threshold_db', 'fmin_hz', 'fmax_hz'] as const) out[k] = num(k) ?? DEFAULT_VOICE[k]
  for (const k of ['level_db', 'pitch_hz', 'pitch_midi', 'note', 'velocity'] as const) out[k] = num(k)
  const last = v.last_note as Record<string, unknown> | null | undefined
  out.last_note = last && typeof last.pitch === 'number' ? { pitch: last.pitch, velocity: typeof last.velocity === 'number' ? last.velocity : 0 } : null
  if (Array.isArray(v.history)) {
    out.history = v.history.filter((h) => h && typeof h === 'object' && typeof (h as { pitch?: unknown }).pitch === 'number')
      .map((h) => ({ pitch: h.pitch as number, velocity: Number(h.velocity) || 0, cents: Number(h.cents) || 0 }))
  }
  return out
}

const NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B']

/** English note name with octave (60 = C4); "—" for none. */
export function noteName(midi: number | null | undefined): string {
  if (typeof midi !== 'number' || !Number.isFinite(midi)) return '—'
  const m = Math.round(midi)
  return NAMES[((m % 12) + 12) % 12]! + (Math.floor(m / 12) - 1)
}

export function centsOf(pitchMidi: number | null): number | null {
  if (pitchMidi === null || !Number.isFinite(pitchMidi)) return null
  return Math.round((pitchMidi - Math.round(pitchMidi)) * 100)
}

export const signed = (v: number) => (v > 0 ? `+${v}` : `${v}`)

export function tuneKey(cents: number | null): string | null {
  if (cents === null) return null
  if (Math.abs(cents) <= 5) return 'voice_midi.in_tune'
  return cents > 0 ? 'voice_midi.high' : 'voice_midi.low'
}

export function tunerPosition(cents: number | null): number {
  if (cents === null) return 0.5
  return Math.min(1, Math.max(0, (cents + 50) / 100))
}

export const METER_HEIGHTS = [40, 62, 85, 95, 100, 72, 95, 100, 80, 62, 45, 32]

export function meterBars(levelDb: number | null): { height: number; lit: boolean; hot: boolean }[] {
  const f = levelDb === null || !Number.isFinite(levelDb) ? 0 : Math.min(1, Math.max(0, (levelDb + 60) / 60))
  const lit = Math.round(f * 12)
  return METER_HEIGHTS.map((height, i) => ({ height, lit: i < lit, hot: i < lit && f > 0.82 }))
}

/** The pitch class the dial lights: of the pitch, else of the held note, else of the last note. */
export function activeClass(pitchMidi: number | null, note: number | null, last: number | null): number | null {
  const m = pitchMidi ?? note ?? last
  if (m === null || !Number.isFinite(m)) return null
  return ((Math.round(m) % 12) + 12) % 12
}

/** One dial sector: an annulus piece centred at n × 30° clockwise from the top, ±13°, radii 114..148. */
export function sectorPath(n: number): string {
  const c = 159
  const at = (deg: number, r: number) => {
    const a = (deg * Math.PI) / 180
    return `${(c + r * Math.sin(a)).toFixed(2)} ${(c - r * Math.cos(a)).toFixed(2)}`
  }
  const a0 = n * 30 - 13
  const a1 = n * 30 + 13
  return `M ${at(a0, 148)} A 148 148 0 0 1 ${at(a1, 148)} L ${at(a1, 114)} A 114 114 0 0 0 ${at(a0, 114)} Z`
}

export function labelPoint(n: number): { x: number; y: number } {
  const a = (n * 30 * Math.PI) / 180
  return { x: 159 + 131 * Math.sin(a), y: 159 - 131 * Math.cos(a) }
}

export interface Key { midi: number; black: boolean; left: number; width: number; label: string }

/** The keys from 48 to 96 as percentages of the keyboard's width. */
export function keyboardKeys(low = 48, high = 96): Key[] {
  const black = (m: number) => [1, 3, 6, 8, 10].includes(m % 12)
  const naturals: number[] = []
  for (let m = low; m <= high; m++) if (!black(m)) naturals.push(m)
  const w = 100 / naturals.length
  const keys: Key[] = []
  naturals.forEach((m, i) => {
    keys.push({ midi: m, black: false, left: i * w, width: w, label: m % 12 === 0 ? `C${Math.floor(m / 12) - 1}` : '' })
    if (m + 1 <= high && black(m + 1)) keys.push({ midi: m + 1, black: true, left: i * w + 0.7 * w, width: 0.6 * w, label: '' })
  })
  return keys
}

// Made on first use: a number format costs milliseconds to make, and this module is part of every page's script.
let grouping: Intl.NumberFormat | undefined
/** Sample rates with French digit grouping in every language. */
export function groupDigits(value: number): string {
  grouping ??= new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 })
  return grouping.format(value)
}

export function instrumentName(track: { instrument?: string | null } | null | undefined, builtin: string): string {
  if (!track) return '—'
  const i = track.instrument ?? ''
  if (i === '' || i === 'builtin') return builtin
  const base = i.split(/[\\/]/).pop() ?? i
  const dot = base.lastIndexOf('.')
  return dot > 0 ? base.slice(0, dot) : base
}

export function clampInput(value: number): number {
  const n = Math.round(Number.isFinite(value) ? value : 1)
  return Math.min(16, Math.max(1, n))
}
