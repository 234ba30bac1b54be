// Play, record, punch, stop and navigation from the screen; following the engine's transport.
import { computed, ref, watch, type ComputedRef } from 'vue'
import { traceEvent } from '@/shared/api/trace'
import { hasLiveBridge, invokeLive } from '@/shared/api/bridge'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import { transportFeed } from '@/shared/live/feeds'
import { barBeatTickText, clockText } from '@/shared/music/position'
import type { TempoMap } from '@/shared/music/tempo_map'
import { armedRoutes as routesOf, revalidateArms, toggleArm as toggled } from './arming'
import {
  batchTrace, currentBar, DEFAULT_MEMORY, lapTake, loadMemory, navigationBar, playRequest, recordingEnded, recordPlan,
  recordZonePlan, saveMemory, takesKey, type BatchPass, type NavTarget, type RecordPlan, type ScreenTransport, type SessionDoc,
  type Snapshot, type TransportMemory,
} from './transport_flow'
import type { ScreenState, StudioApiLike } from '../state/screen'

const PREVIEW_MS = 300
const MEMORY_SAVE_MS = 300
export const PLAYHEAD_HOLD_MS = 400

export interface LiveEntry { track: string; start_s: number; capture_id: string | number | null; peaks: number[]; peaks_channels: number[][] }

interface Deps {
  api: StudioApiLike
  screen: ScreenState
  project: { song: string; session: SessionDoc | null }
  run: <T>(task: () => Promise<T>) => Promise<T | undefined>
  setMessage: (text: string) => void
  applySession: (session: unknown) => void
  loadSession: () => Promise<void>
  tempoMap: ComputedRef<TempoMap>
}

/** Merges a capture preview answer into the held entries (same capture: columns appended). */
export function mergeLive(held: readonly LiveEntry[], incoming: readonly (LiveEntry & { active?: boolean })[]): LiveEntry[] {
  const next = [...held]
  for (const entry of incoming) {
    if (entry.active === false || !entry.track) continue
    const i = next.findIndex((e) => e.track === entry.track)
    const same = i >= 0 && next[i]!.start_s === entry.start_s && next[i]!.capture_id === entry.capture_id
    if (same) {
      const old = next[i]!
      next[i] = {
        ...old,
        peaks: [...old.peaks, ...(entry.peaks ?? [])],
        peaks_channels: (entry.peaks_channels ?? []).map((cols, c) => [...(old.peaks_channels[c] ?? []), ...cols]),
      }
    } else {
      const fresh = { track: entry.track, start_s: entry.start_s, capture_id: entry.capture_id ?? null, peaks: entry.peaks ?? [], peaks_channels: entry.peaks_channels ?? [] }
      if (i >= 0) next[i] = fresh
      else next.push(fresh)
    }
  }
  return next
}

export function createTransport(d: Deps) {
  const { api, screen, project } = d
  const tracks = () => project.session?.tracks ?? []
  const armedRoutes = computed(() => routesOf(screen.armedTracks, tracks()))
  const recordingBusy = ref(false)
  const previewContexts = ref<{ track: string; channel: string }[]>([])
  const live = ref<LiveEntry[]>([])
  const lapChoice = ref<{ track: string; take: number } | null>(null)
  const playhead = ref({ position: 0, at: 0 })
  let watchState = { wasBusy: false, takesKey: '' }
  // The takes whose laps were last offered: a later end with the same takes (a reload after an edit) offers none.
  let lapsOffered = ''

  const view = (): ScreenTransport => ({
    song: project.song, startBar: screen.startBar, loop: screen.loop, loopZone: screen.loopZone, metronome: screen.metronome,
    countIn: screen.countIn, hearPrevious: screen.hearPrevious, snapping: screen.snapping, takes: screen.takes, armedTracks: screen.armedTracks,
  })
  const keep = (snapshot: unknown) => {
    if (snapshot && typeof snapshot === 'object') {
      screen.transport = snapshot as Snapshot
      if (!screen.transport.busy) stopping = false
    }
  }
  const refuse = (key: string) => {
    throw new Error(translate(key))
  }

  async function armedBatch(pass: BatchPass): Promise<void> {
    if (!project.session || recordingBusy.value) return
    const routes = routesOf(pass.tracks, tracks())
    if (!routes) refuse('transport.arm_inputs_invalid')
    recordingBusy.value = true
    previewContexts.value = routes!.filter((r) => r.output !== 'midi').map((r) => ({ track: r.track, channel: r.output }))
    traceEvent(`armed recording by the engine (${pass.tracks.length} track(s))`)
    try {
      const answer = await api.recordArmed(project.song, pass.tracks, pass.start_bar, pass.end_bar, {
        count_in_bars: pass.count_in_bars, takes: screen.takes, metronome: screen.metronome, snapping: screen.snapping,
        loop: pass.loop, silent_count_in: pass.silent_count_in, until_stop: pass.until_stop,
      })
      d.applySession(answer)
      d.setMessage(translate('transport.armed_recorded'))
    } catch (failure) {
      d.setMessage(errorMessage(failure))
    } finally {
      previewContexts.value = []
      recordingBusy.value = false
    }
  }

  async function carryOut(plan: RecordPlan): Promise<void> {
    if (plan.kind === 'refuse') refuse(plan.key)
    else if (plan.kind === 'laps') {
      traceEvent(`record: single-track loop laps on ${screen.armedTracks[0]} (backend play)`)
      keep(await api.play(plan.request))
    } else {
      traceEvent(batchTrace(plan.pass))
      await armedBatch(plan.pass)
      keep(await api.transport())
    }
  }

  const recordFlow = () => carryOut(recordPlan(view(), project.session))

  // Set by a stop until the engine's transport reads idle or a play starts.
  let stopping = false
  async function startPlayback(record = false): Promise<void> {
    stopping = false
    if (record) return recordFlow()
    if (screen.loop && !screen.loopZone) refuse('app.place_loop_markers')
    keep(await api.play(playRequest(view(), false)))
  }

  async function recordButton(): Promise<void> {
    if (screen.transport.mode === 'armed') {
      let mode: string | undefined = 'armed'
      try {
        const now = (await api.transport()) as Snapshot
        mode = now?.mode
      } catch {
        // Keep what the screen shows.
      }
      if (mode === 'armed') {
        traceEvent('record: punch (backend armed)')
        return punch()
      }
      traceEvent(`record: screen said armed, backend says ${mode}`)
    }
    return recordFlow()
  }

  const recordZone = () => carryOut(recordZonePlan(view(), project.session))
  async function punch(): Promise<void> { keep(await api.punch()) }
  async function stop(): Promise<void> {
    stopping = true
    keep(await api.stop())
  }

  async function togglePlayback(): Promise<void> {
    const busy = !!screen.transport.busy
    traceEvent(`toggle playback: ${busy ? 'stop' : 'play'} (screen ${screen.transport.mode})`)
    return busy ? stop() : startPlayback(false)
  }

  async function navigate(target: NavTarget): Promise<void> {
    const map = d.tempoMap.value
    const bar = currentBar(screen.transport, screen.startBar, (s) => map.barAtSeconds(s))
    screen.startBar = navigationBar(target, bar, project.session)
    // While a stop is on its way the cursor only moves.
    if (screen.transport.busy && !stopping) {
      await stop()
      await startPlayback(false)
    }
  }

  async function toggleArm(name: string): Promise<void> {
    const before = [...screen.armedTracks]
    const next = toggled(before, name, tracks())
    screen.armedTracks = next
    const mode = screen.transport.mode
    if (screen.transport.busy && (mode === 'playing' || mode === 'armed')) {
      try {
        keep(await api.armDuringPlayback(next[0] ?? (null as unknown as string)))
      } catch (failure) {
        screen.armedTracks = before
        d.setMessage(errorMessage(failure))
      }
    }
  }

  /** A new audio track is armed, dropping armed tracks that share its inputs. */
  function armNew(name: string): void {
    if (!screen.armedTracks.includes(name)) screen.armedTracks = toggled(screen.armedTracks, name, tracks())
  }

  // Positions.
  const position = computed(() => {
    const s = screen.transport
    if (s.busy && typeof s.position_s === 'number') return s.position_s
    return d.tempoMap.value.secondsAtBar(screen.startBar)
  })
  const positionBarBeat = computed(() => {
    const map = d.tempoMap.value
    const seconds = Math.max(0, position.value)
    const bar = map.barAtSeconds(seconds)
    const whole = Math.floor(bar)
    const numerator = map.numeratorAtBar(whole)
    const bpm = map.bpmAtBar(whole)
    const into = map.secondsAtBar(bar) - map.secondsAtBar(whole)
    const text = barBeatTickText(into, bpm, numerator)
    return `${whole}${text.slice(text.indexOf('.'))}`
  })
  const positionMmSs = computed(() => clockText(position.value))

  /** The playhead in seconds, extrapolated for at most 400 ms after the last snapshot. */
  function playheadSeconds(now: number): number {
    const { position: at, at: received } = playhead.value
    return at + Math.min(PLAYHEAD_HOLD_MS, Math.max(0, now - received)) / 1000
  }

  // Following the engine.
  let processing = false
  let waiting: Snapshot | null = null
  async function process(snapshot: Snapshot): Promise<void> {
    keep(snapshot)
    if (typeof snapshot.position_s === 'number') playhead.value = { position: snapshot.position_s, at: performance.now() }
    const { ended, next } = recordingEnded(watchState, snapshot)
    watchState = next
    if (!ended) return
    if (snapshot.error) d.setMessage(translate('app.error', { error: snapshot.error }))
    else if (snapshot.takes_made?.length) {
      d.setMessage(snapshot.takes_made.map((t) => {
        // A take with no level word (silence) ends on its peak.
        let text = translate(t.level ? 'app.take_result' : 'app.take_peak', { take: t.take, peak: t.peak_dbfs, level: t.level })
        if (typeof t.grid_median_deviation_ms === 'number') text += ' ' + translate('app.take_grid', { ms: t.grid_median_deviation_ms })
        return text
      }).join(' | '))
    }
    await d.loadSession()
    const lap = snapshot.error ? null : lapTake(snapshot)
    const offered = takesKey(snapshot.takes_made)
    if (lap && snapshot.track && offered !== lapsOffered) {
      lapsOffered = offered
      lapChoice.value = { track: snapshot.track, take: Number(lap.take) }
    }
  }
  async function follow(snapshot: Record<string, unknown>): Promise<void> {
    if (processing) {
      waiting = snapshot as Snapshot
      return
    }
    processing = true
    try {
      let current: Snapshot | null = snapshot as Snapshot
      while (current) {
        await process(current)
        current = waiting
        waiting = null
      }
    } finally {
      processing = false
    }
  }

  // Live capture preview.
  const recording = () => {
    const s = screen.transport
    return s.mode === 'recording' || (s.mode === 'armed' && s.punch === 'in') || recordingBusy.value
  }
  let previewTimer: ReturnType<typeof setInterval> | undefined
  let previewInFlight = false
  let wasRecording = false
  async function previewTick(): Promise<void> {
    if (!recording()) {
      if (wasRecording) live.value = []
      wasRecording = false
      return
    }
    wasRecording = true
    if (previewInFlight) return
    previewInFlight = true
    try {
      const since = (track: string) => live.value.find((e) => e.track === track)?.peaks.length ?? 0
      let answers: (LiveEntry & { active?: boolean })[] = []
      if (hasLiveBridge() && recordingBusy.value) {
        const results = await Promise.all(previewContexts.value.map((c) =>
          invokeLive<Record<string, unknown>>('live_capture_preview', { since: since(c.track), channels: c.channel }).catch(() => null)))
        answers = results.filter((r): r is Record<string, unknown> => !!r).map((r) => {
          const rate = Number(r.sample_rate) || 0
          return { ...(r as unknown as LiveEntry), start_s: rate ? Number(r.start_session_frame ?? 0) / rate : 0, active: r.active !== false }
        })
      } else {
        const first = live.value[0]?.track
        const answer = (await api.preview(first ? since(first) : 0)) as (LiveEntry & { active?: boolean }) | null
        if (answer) answers = [answer]
      }
      if (recording()) live.value = mergeLive(live.value, answers)
    } catch {
      // The next tick asks again.
    } finally {
      previewInFlight = false
    }
  }

  // Per-song memory of the transport settings.
  let memorySong = ''
  let heldArms: string[] | null = null
  let memoryTimer: ReturnType<typeof setTimeout> | undefined
  const current = (): TransportMemory => ({
    startBar: screen.startBar, loopStart: screen.loopZone?.a ?? null, loopEnd: screen.loopZone?.b ?? null, loop: screen.loop,
    metronome: screen.metronome, countIn: screen.countIn, armedTracks: heldArms ?? [...screen.armedTracks],
    hearPrevious: screen.hearPrevious, snapping: screen.snapping, takes: screen.takes,
  })
  watch(() => project.song, (song, previous) => {
    if (previous) saveMemory(previous, current())
    memorySong = song
    const memory = song ? loadMemory(song) : { ...DEFAULT_MEMORY, armedTracks: [] }
    screen.startBar = memory.startBar
    screen.loopZone = memory.loopStart !== null && memory.loopEnd !== null ? { a: memory.loopStart, b: memory.loopEnd } : null
    screen.loop = memory.loop
    screen.metronome = memory.metronome
    screen.countIn = memory.countIn
    screen.hearPrevious = memory.hearPrevious
    screen.snapping = memory.snapping
    screen.takes = memory.takes
    screen.armedTracks = []
    heldArms = memory.armedTracks
  }, { flush: 'sync' })
  watch(() => project.session, (session) => {
    if (!session) return
    if (heldArms) {
      const held = heldArms
      heldArms = null
      screen.armedTracks = revalidateArms(held, session.tracks ?? [])
    } else {
      const kept = revalidateArms(screen.armedTracks, session.tracks ?? [])
      if (kept.join('\n') !== screen.armedTracks.join('\n')) screen.armedTracks = kept
    }
  })
  watch(() => [screen.startBar, screen.loopZone, screen.loop, screen.metronome, screen.countIn, screen.armedTracks, screen.hearPrevious, screen.snapping, screen.takes], () => {
    if (memoryTimer !== undefined) clearTimeout(memoryTimer)
    const song = memorySong
    memoryTimer = setTimeout(() => {
      memoryTimer = undefined
      if (song && song === memorySong) saveMemory(song, current())
    }, MEMORY_SAVE_MS)
  }, { deep: true })

  let feed: ReturnType<typeof transportFeed> | null = null
  function start(): void {
    feed = transportFeed((snapshot) => { void follow(snapshot) })
    feed.connect()
    previewTimer = setInterval(() => { void previewTick() }, PREVIEW_MS)
  }
  function stopFollowing(): void {
    feed?.disconnect()
    feed = null
    if (previewTimer !== undefined) clearInterval(previewTimer)
    previewTimer = undefined
    if (memoryTimer !== undefined) clearTimeout(memoryTimer)
  }

  const canRecordZone = computed(() => screen.loopZone !== null)
  const guarded = (task: () => Promise<void>) => () => d.run(task)

  return {
    armedRoutes, recordingBusy, previewContexts, live, lapChoice, positionBarBeat, positionMmSs, position, playheadSeconds,
    canRecordZone, startPlayback, recordButton, recordZone, punch, stop, togglePlayback, navigate, toggleArm, armNew, follow,
    previewTick, start, stopFollowing,
    ui: {
      play: guarded(() => startPlayback(false)), record: guarded(recordButton), recordZone: guarded(recordZone),
      stop: guarded(stop), toggle: guarded(togglePlayback), punch: guarded(punch),
      navigate: (target: NavTarget) => d.run(() => navigate(target)),
    },
  }
}

export type Transport = ReturnType<typeof createTransport>
