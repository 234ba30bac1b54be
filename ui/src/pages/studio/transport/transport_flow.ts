// Play and record requests built from the screen, the end of a recording, navigation and the
// per-song memory of the transport settings.
import { numeratorOf } from '@/shared/music/scales'
import { SNAPPING_GRIDS } from '@/shared/music/tempo_map'
import { armedRoutes, type ArmTrack } from './arming'

export interface Zone { a: number; b: number }

export interface SessionClip { n?: number; from_bar?: number; to_bar?: number; [member: string]: unknown }
export interface SessionTrack extends ArmTrack {
  clips?: SessionClip[]
  midi_clips?: SessionClip[]
  mute?: boolean
  solo?: boolean
  frozen?: boolean
  color?: string
  instrument?: string
  channel?: number | null
  automation?: { points?: unknown[] }[]
}
export interface SessionDoc {
  bpm?: number
  time_signature?: string
  markers?: { name?: string; bar?: number; end?: number }[]
  tracks?: SessionTrack[]
  [member: string]: unknown
}

export interface ScreenTransport {
  song: string
  startBar: number
  loop: boolean
  loopZone: Zone | null
  metronome: boolean
  countIn: boolean
  hearPrevious: boolean
  snapping: string
  takes: number
  armedTracks: string[]
}

export type PlayRequest = Record<string, unknown>

const looping = (s: ScreenTransport) => s.loop && s.loopZone !== null

export function playRequest(s: ScreenTransport, record: boolean): PlayRequest {
  const loop = looping(s)
  const request: PlayRequest = {
    song: s.song,
    start_bar: loop ? s.loopZone!.a : s.startBar,
    loop,
    metronome: s.metronome,
    snapping: s.snapping,
    hear_previous: record ? s.hearPrevious : true,
    punch_at_start: record,
  }
  if (loop) request.end_bar = s.loopZone!.b
  if (s.armedTracks.length) request.arm = s.armedTracks[0]
  return request
}

/** The end of the song's last clip, audio or MIDI, in bars (0 without clips). */
export function lastClipEnd(session: SessionDoc | null): number {
  let end = 0
  for (const track of session?.tracks ?? []) {
    for (const clip of [...(track.clips ?? []), ...(track.midi_clips ?? [])]) {
      const to = Number(clip.to_bar)
      if (Number.isFinite(to)) end = Math.max(end, to)
    }
  }
  return end
}

export interface BatchPass {
  tracks: string[]
  start_bar: number
  end_bar: number
  count_in_bars: number
  loop: boolean
  silent_count_in: boolean
  until_stop: boolean
}

export type RecordPlan =
  | { kind: 'refuse'; key: string }
  | { kind: 'laps'; request: PlayRequest }
  | { kind: 'batch'; pass: BatchPass }

function refusal(s: ScreenTransport, tracks: readonly ArmTrack[], zoneNeeded: boolean): RecordPlan | null {
  if (zoneNeeded && !s.loopZone) return { kind: 'refuse', key: 'app.place_loop_markers' }
  if (!s.armedTracks.length) return { kind: 'refuse', key: 'app.arm_first' }
  if (!armedRoutes(s.armedTracks, tracks)) return { kind: 'refuse', key: 'transport.arm_inputs_invalid' }
  if (!zoneNeeded && s.loop && !s.loopZone) return { kind: 'refuse', key: 'app.place_loop_markers' }
  return null
}

export function countInBars(s: ScreenTransport, session: SessionDoc | null): number {
  return s.countIn ? 4 / numeratorOf(session?.time_signature ?? '4/4') : 0
}

/** What the record button does: refuse, record loop laps on one track, or an armed batch pass. */
export function recordPlan(s: ScreenTransport, session: SessionDoc | null): RecordPlan {
  const tracks = session?.tracks ?? []
  const refused = refusal(s, tracks, false)
  if (refused) return refused
  const loop = looping(s)
  if (loop && s.armedTracks.length === 1) {
    const track = tracks.find((t) => t.name === s.armedTracks[0])
    if (!s.countIn || track?.kind === 'instrument') return { kind: 'laps', request: playRequest(s, true) }
  }
  const count = countInBars(s, session)
  let start: number
  let end: number
  let untilStop: boolean
  if (loop) {
    start = s.loopZone!.a
    end = s.loopZone!.b
    untilStop = false
  } else {
    start = s.startBar
    const last = lastClipEnd(session)
    end = last > start ? last : start + 8
    untilStop = s.takes <= 1
  }
  return {
    kind: 'batch',
    pass: { tracks: [...s.armedTracks], start_bar: start, end_bar: end, count_in_bars: count, loop, silent_count_in: count > 0, until_stop: untilStop },
  }
}

/** Recording the loop zone from the cursor: the count-in covers the bars up to the zone. */
export function recordZonePlan(s: ScreenTransport, session: SessionDoc | null): RecordPlan {
  const refused = refusal(s, session?.tracks ?? [], true)
  if (refused) return refused
  const zone = s.loopZone!
  return {
    kind: 'batch',
    pass: {
      tracks: [...s.armedTracks],
      start_bar: zone.a,
      end_bar: zone.b,
      count_in_bars: Math.max(countInBars(s, session), zone.a - s.startBar),
      loop: false,
      silent_count_in: false,
      until_stop: false,
    },
  }
}

export function batchTrace(pass: BatchPass): string {
  const end = pass.until_stop ? 'Stop' : String(pass.end_bar)
  return `record: armed batch ${pass.tracks.join(', ')} bars ${pass.start_bar}..${end} count-in ${pass.count_in_bars} loop ${pass.loop}`
}

// The end of a recording, seen in the transport snapshots.
export interface TakeMade { take?: number; file?: string; laps?: number; peak_dbfs?: number; level?: string; grid_median_deviation_ms?: number | null; [member: string]: unknown }
export interface Snapshot { mode?: string; busy?: boolean; position_s?: number; track?: string; error?: string; takes_made?: TakeMade[]; [member: string]: unknown }

export function takesKey(takes: readonly TakeMade[] | undefined): string {
  const text = (v: unknown) => (v === undefined || v === null ? '' : String(v))
  return (takes ?? []).map((t) => [text(t.take), text(t.file), text(t.laps)].join(':')).join('|')
}

export interface WatchState { wasBusy: boolean; takesKey: string }

/** Whether this snapshot ends a recording; the watch state moves on either way. */
export function recordingEnded(watch: WatchState, snapshot: Snapshot): { ended: boolean; next: WatchState } {
  const key = takesKey(snapshot.takes_made)
  const busy = !!snapshot.busy
  const ended = !busy && (watch.wasBusy || (key !== '' && key !== watch.takesKey))
  return { ended, next: { wasBusy: busy, takesKey: key } }
}

/** The last take of at least two laps, for the lap picker. */
export function lapTake(snapshot: Snapshot): TakeMade | null {
  if (!snapshot.track) return null
  const withLaps = (snapshot.takes_made ?? []).filter((t) => Number(t.laps) >= 2)
  return withLaps.length ? withLaps[withLaps.length - 1] : null
}

// Navigation.
export type NavTarget = 'start' | 'end' | 'previous' | 'next'

export function currentBar(snapshot: Snapshot, startBar: number, barAtSeconds: (s: number) => number): number {
  if (snapshot.busy && typeof snapshot.position_s === 'number') return barAtSeconds(Math.max(0, snapshot.position_s))
  return startBar
}

export function navigationBar(target: NavTarget, current: number, session: SessionDoc | null): number {
  const end = Math.max(1, lastClipEnd(session))
  if (target === 'start') return 1
  if (target === 'end') return end
  const bars = (session?.markers ?? []).map((m) => Number(m.bar)).filter((b) => Number.isFinite(b))
  if (target === 'previous') {
    const before = bars.filter((b) => b < current)
    return before.length ? Math.max(...before) : 1
  }
  const after = bars.filter((b) => b > current)
  return after.length ? Math.min(...after) : end
}

// Per-song memory of the transport settings.
export const MEMORY_KEY = 'studio-transport-memory'

export interface TransportMemory {
  startBar: number
  loopStart: number | null
  loopEnd: number | null
  loop: boolean
  metronome: boolean
  countIn: boolean
  armedTracks: string[]
  hearPrevious: boolean
  snapping: string
  takes: number
}

export const DEFAULT_MEMORY: Readonly<TransportMemory> = Object.freeze({
  startBar: 1, loopStart: null, loopEnd: null, loop: false, metronome: true, countIn: false,
  armedTracks: [], hearPrevious: false, snapping: 'beat', takes: 1,
})

/** A stored record with every invalid field at its default. */
export function validMemory(value: unknown, grids: readonly string[] = SNAPPING_GRIDS): TransportMemory {
  const v = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {}
  const bool = (x: unknown, d: boolean) => (typeof x === 'boolean' ? x : d)
  const a = v.loopStart
  const b = v.loopEnd
  const zone = typeof a === 'number' && typeof b === 'number' && a >= 1 && b >= 1 && b > a
  return {
    startBar: typeof v.startBar === 'number' && Number.isFinite(v.startBar) && v.startBar >= 1 ? v.startBar : 1,
    loopStart: zone ? (a as number) : null,
    loopEnd: zone ? (b as number) : null,
    loop: bool(v.loop, false),
    metronome: bool(v.metronome, true),
    countIn: bool(v.countIn, false),
    armedTracks: Array.isArray(v.armedTracks) ? v.armedTracks.filter((x): x is string => typeof x === 'string') : [],
    hearPrevious: bool(v.hearPrevious, false),
    snapping: typeof v.snapping === 'string' && grids.includes(v.snapping) ? v.snapping : 'beat',
    takes: typeof v.takes === 'number' && Number.isInteger(v.takes) && v.takes >= 1 ? v.takes : 1,
  }
}

function storedMemories(): Record<string, unknown> {
  try {
    const parsed = JSON.parse(localStorage.getItem(MEMORY_KEY) ?? '{}')
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {}
  } catch {
    return {}
  }
}

export function loadMemory(song: string): TransportMemory {
  return validMemory(storedMemories()[song])
}

export function saveMemory(song: string, memory: TransportMemory): void {
  try {
    localStorage.setItem(MEMORY_KEY, JSON.stringify({ ...storedMemories(), [song]: memory }))
  } catch {
    // Storage may be full or refused; the settings simply are not remembered.
  }
}
