export interface GainLaw {
  points: readonly (readonly [db: number, position: number])[]
  marks: readonly number[]
}

export const TRACK_LAW: GainLaw = {
  points: [[6, 1], [0, 0.8], [-6, 0.66], [-12, 0.52], [-20, 0.38], [-30, 0.25], [-40, 0.15], [-60, 0.05], [-100, 0]],
  marks: [6, 0, -6, -12, -20, -30, -40, -100],
}

export const MASTER_LAW: GainLaw = {
  points: [[12, 1], [6, 0.9], [0, 0.76], [-6, 0.63], [-12, 0.5], [-20, 0.37], [-30, 0.25], [-40, 0.14], [-60, 0]],
  marks: [12, 6, 0, -6, -12, -20, -30, -60],
}

export const DRAG_STEP = 0.005
export const COARSE_STEP = 0.5
export const FINE_STEP = 0.1
export const PAGE_STEP = 3
export const STEP_FLOOR = -60

const round = (v: number, digits: number) => Math.round(v * 10 ** digits) / 10 ** digits
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
const top = (law: GainLaw) => law.points[0]![0]
const bottom = (law: GainLaw) => law.points[law.points.length - 1]![0]

export function gainPosition(db: number, law: GainLaw): number {
  if (db >= top(law)) return 1
  if (!(db > bottom(law))) return 0
  for (let i = 1; i < law.points.length; i++) {
    const [loDb, loPos] = law.points[i]!
    const [hiDb, hiPos] = law.points[i - 1]!
    if (db >= loDb) return loPos + ((db - loDb) / (hiDb - loDb)) * (hiPos - loPos)
  }
  return 0
}

export function positionGain(position: number, law: GainLaw): number {
  const p = clamp(Number.isFinite(position) ? position : 0, 0, 1)
  for (let i = 1; i < law.points.length; i++) {
    const [loDb, loPos] = law.points[i]!
    const [hiDb, hiPos] = law.points[i - 1]!
    if (loPos <= p) return round(loDb + ((p - loPos) / (hiPos - loPos)) * (hiDb - loDb), 2)
  }
  return bottom(law)
}

export function clampGain(db: number, law: GainLaw): number {
  const v = Number.isFinite(db) ? round(db, 2) : db === Infinity ? top(law) : bottom(law)
  return clamp(v, bottom(law), top(law))
}

export function dragGain(db: number, pixels: number, law: GainLaw): number {
  return positionGain(gainPosition(db, law) + pixels * DRAG_STEP, law)
}

export function stepGain(db: number, step: number, law: GainLaw): number {
  if (bottom(law) < STEP_FLOOR) {
    if (step < 0 && db <= STEP_FLOOR) return bottom(law)
    if (step > 0 && db < STEP_FLOOR) return STEP_FLOOR
  }
  return clampGain(db + step, law)
}

export function keyGain(db: number, key: string, shift: boolean, law: GainLaw): number | undefined {
  const step = shift ? FINE_STEP : COARSE_STEP
  switch (key) {
    case 'ArrowUp': case 'ArrowRight': return stepGain(db, step, law)
    case 'ArrowDown': case 'ArrowLeft': return stepGain(db, -step, law)
    case 'PageUp': return stepGain(db, PAGE_STEP, law)
    case 'PageDown': return stepGain(db, -PAGE_STEP, law)
    case 'Home': return 0
    case 'End': return bottom(law)
    default: return undefined
  }
}

export interface WheelIntent { direction: 1 | -1; fine: boolean }

export function wheelIntent(deltaY: number, shift: boolean, ctrl: boolean): WheelIntent {
  return { direction: deltaY < 0 ? 1 : -1, fine: shift || ctrl }
}

const panResult = (pan: number) => clamp(round(pan, 3), -1, 1)

export function wheelPan(pan: number, intent: WheelIntent): number {
  return panResult(pan + intent.direction * (intent.fine ? 0.005 : 0.02))
}

export function dragPan(pan: number, pixels: number): number {
  return panResult(pan + pixels * DRAG_STEP)
}

export function keyPan(pan: number, key: string, shift: boolean): number | undefined {
  const step = shift ? 0.01 : 0.05
  switch (key) {
    case 'ArrowRight': case 'ArrowUp': return panResult(pan + step)
    case 'ArrowLeft': case 'ArrowDown': return panResult(pan - step)
    case 'Home': return 0
    default: return undefined
  }
}

export type MeterZone = 'ok' | 'warn' | 'peak'

export function meterPosition(db: number): number {
  return Number.isNaN(db) ? 0 : clamp((db + 60) / 60, 0, 1)
}

export interface MeterLevel { pct: number; db: number; zone: MeterZone; color: string }

export function meterLevel(db: number | null | undefined): MeterLevel | undefined {
  if (db === null || db === undefined || Number.isNaN(db)) return undefined
  const zone: MeterZone = db > -6 ? 'peak' : db > -12 ? 'warn' : 'ok'
  return { pct: meterPosition(db) * 100, db, zone, color: `meter-${zone}` }
}

export interface MeterReading { peak_db: number; peak_hold_db: number; clip: boolean; pre_clip: boolean }

export interface MeterSegments {
  segments: { db: number; zone: MeterZone }[]
  lit: number
  hold: number
  clip: boolean
  preClip: boolean
}

export const METER_SEGMENTS = 24

export function meterSegments(reading: MeterReading | null | undefined, muted: boolean): MeterSegments {
  const segments = Array.from({ length: METER_SEGMENTS }, (_, i) => {
    const db = -60 + (i * 60) / METER_SEGMENTS
    const zone: MeterZone = db >= -3 ? 'peak' : db >= -12 ? 'warn' : 'ok'
    return { db, zone }
  })
  if (!reading) return { segments, lit: 0, hold: -1, clip: false, preClip: false }
  let lit = Math.round(meterPosition(reading.peak_db) * METER_SEGMENTS)
  let hold = Math.round(meterPosition(reading.peak_hold_db) * METER_SEGMENTS) - 1
  if (muted) {
    lit = Math.min(lit, 3)
    hold = -1
  }
  return { segments, lit, hold, clip: !!reading.clip, preClip: !!reading.pre_clip }
}

export interface AudibleTrack {
  name: string
  mute?: boolean
  solo?: boolean
  clips?: unknown[]
  midi_clips?: unknown[]
  audible?: boolean
  [member: string]: unknown
}

export function withAudibility<S extends { tracks: AudibleTrack[] }>(
  session: S,
  trackName: string,
  change: { mute?: unknown; solo?: unknown },
): S {
  const tracks = session.tracks.map((t) => {
    if (t.name !== trackName) return { ...t }
    const next = { ...t }
    if (typeof change.mute === 'boolean') next.mute = change.mute
    if (typeof change.solo === 'boolean') next.solo = change.solo
    return next
  })
  const candidate = (t: AudibleTrack) => (t.clips?.length ?? 0) > 0 || (t.midi_clips?.length ?? 0) > 0
  const anySolo = tracks.some((t) => candidate(t) && t.solo)
  for (const t of tracks) t.audible = candidate(t) && (anySolo ? !!t.solo : !t.mute)
  return { ...session, tracks }
}
