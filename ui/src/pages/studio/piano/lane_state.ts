// The controller lane and drum grid data without their views: loading every clip in parallel (a
// newer load voids an older one), writing a lane's points shown at once and put back on failure,
// and writing drum cells.
import { ref, shallowRef } from 'vue'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import { groundBeat, laneChannel, lanePoints, removePoint, setPoint, withLane, type ControllerPoint, type LaneChoice, type LanePoint } from './lanes'
import { clickVelocity, STEPS_PER_BEAT, cellVelocity, type DrumGridAnswer } from './drums'

export interface LaneApi {
  midiControllers(song: string, track: string, clip: number): Promise<unknown[]>
  writeMidiLane(song: string, track: string, clip: number, lane: { kind: string; number?: number; channel?: number; points: [number, number][] }): Promise<unknown>
  midiDrums(song: string, track: string, clip: number, steps_per_beat?: number): Promise<unknown>
  setDrumCell(song: string, track: string, clip: number, cell: { sound: string; step: number; velocity: number; steps_per_beat: number }): Promise<unknown>
}

export interface LaneSource { song(): string; track(): string }
export interface LaneClip { n: number; beats: number }

export function createControllerLane(api: LaneApi, source: LaneSource, onChanged: (session: unknown) => void) {
  /** The controller points of each clip, by clip number. */
  const cache = shallowRef<Map<number, ControllerPoint[]>>(new Map())
  const loaded = ref(false)
  const busy = ref(false)
  const error = ref('')
  let loads = 0

  async function load(clips: readonly LaneClip[]): Promise<void> {
    const mine = ++loads
    loaded.value = false
    try {
      const answers = await Promise.all(clips.map((c) => api.midiControllers(source.song(), source.track(), c.n)))
      if (mine !== loads) return
      cache.value = new Map(clips.map((c, i) => [c.n, (answers[i] ?? []) as ControllerPoint[]]))
      loaded.value = true
      error.value = ''
    } catch (failure) {
      if (mine === loads) error.value = translate('piano.lane_error', { error: errorMessage(failure) })
    }
  }

  /** The velocity lane needs no points: the cache is emptied and marked not loaded. */
  function clear(): void {
    loads += 1
    cache.value = new Map()
    loaded.value = false
  }

  const pointsOf = (lane: LaneChoice, clip: number): LanePoint[] => lanePoints(cache.value.get(clip) ?? [], lane)

  async function write(lane: LaneChoice, clip: LaneClip, next: LanePoint[]): Promise<void> {
    const stored = cache.value.get(clip.n) ?? []
    const channel = laneChannel(stored, lane)
    busy.value = true
    cache.value = new Map(cache.value).set(clip.n, withLane(stored, lane, channel, next))
    try {
      const session = await api.writeMidiLane(source.song(), source.track(), clip.n, {
        kind: lane.kind, number: lane.kind === 'cc' ? lane.number : 0, channel, points: next.map((p) => [p.beat, p.value]),
      })
      error.value = ''
      onChanged(session)
    } catch (failure) {
      cache.value = new Map(cache.value).set(clip.n, stored)
      error.value = translate('piano.lane_error', { error: errorMessage(failure) })
    } finally {
      busy.value = false
    }
  }

  async function ensureLoaded(clips: readonly LaneClip[]): Promise<boolean> {
    if (!loaded.value) await load(clips)
    return loaded.value
  }

  /** A point set at a beat within the clip (a press on the ground is first put on a quarter beat). */
  async function set(lane: LaneChoice, clip: LaneClip, beat: number, value: number, clips: readonly LaneClip[], onGround = true): Promise<void> {
    if (busy.value) return
    if (!(await ensureLoaded(clips))) return
    const at = onGround ? groundBeat(beat, clip.beats) : beat
    await write(lane, clip, setPoint(pointsOf(lane, clip.n), at, value, lane.kind))
  }

  async function remove(lane: LaneChoice, clip: LaneClip, beat: number, clips: readonly LaneClip[]): Promise<void> {
    if (busy.value) return
    if (!(await ensureLoaded(clips))) return
    await write(lane, clip, removePoint(pointsOf(lane, clip.n), beat))
  }

  return { cache, loaded, busy, error, load, clear, pointsOf, set, remove }
}

export function createDrumGrid(api: LaneApi, source: LaneSource, onChanged: (session: unknown) => void) {
  const grids = shallowRef<Map<number, DrumGridAnswer>>(new Map())
  const writing = ref(false)
  const error = ref('')
  let loads = 0

  async function load(clips: readonly LaneClip[]): Promise<void> {
    const mine = ++loads
    const results = await Promise.allSettled(clips.map((c) => api.midiDrums(source.song(), source.track(), c.n, STEPS_PER_BEAT)))
    if (mine !== loads) return
    const next = new Map<number, DrumGridAnswer>()
    let failed = ''
    results.forEach((r, i) => {
      if (r.status === 'fulfilled') next.set(clips[i]!.n, r.value as DrumGridAnswer)
      else failed ||= errorMessage(r.reason)
    })
    grids.value = next
    error.value = failed ? translate('drums.error', { error: failed }) : ''
  }

  async function click(clip: number, sound: string, step: number, shift: boolean): Promise<void> {
    const grid = grids.value.get(clip)
    if (writing.value || !grid) return
    writing.value = true
    try {
      const velocity = clickVelocity(cellVelocity(grid, sound, step), shift)
      const session = await api.setDrumCell(source.song(), source.track(), clip, { sound, step, velocity, steps_per_beat: STEPS_PER_BEAT })
      const fresh = (await api.midiDrums(source.song(), source.track(), clip, STEPS_PER_BEAT)) as DrumGridAnswer
      grids.value = new Map(grids.value).set(clip, fresh)
      error.value = ''
      onChanged(session)
    } catch (failure) {
      error.value = translate('drums.error', { error: errorMessage(failure) })
    } finally {
      writing.value = false
    }
  }

  return { grids, writing, error, load, click }
}
