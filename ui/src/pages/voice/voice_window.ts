// The voice window's controller: polls the engine's voice state, sends listen when the target, input or
// threshold changes, stops listening when closed or hidden.
import { reactive } from 'vue'
import { errorMessage } from '@/shared/i18n/i18n'
import { clampInput, DEFAULT_VOICE, readVoiceState, type VoiceState } from './voice'

export const POLL_MS = 80
export const THRESHOLD_SETTLE_MS = 220

export interface VoiceTrack { name: string; kind?: string; instrument?: string | null }
export interface VoiceApi {
  voiceState(): Promise<unknown>
  listen(body: Record<string, unknown>): Promise<unknown>
  session(song: string): Promise<unknown>
}

export function createVoiceWindow(api: VoiceApi, song: string, routeTrack: string) {
  const state = reactive({
    voice: { ...DEFAULT_VOICE } as VoiceState,
    tracks: [] as VoiceTrack[],
    sessionRate: 0,
    target: routeTrack as string,
    threshold: -45,
    input: 1,
    message: '',
    recording: false,
  })
  let poll: ReturnType<typeof setTimeout> | undefined
  let reading = false
  let alive = false
  let thresholdTimer: ReturnType<typeof setTimeout> | undefined
  let listenSeq = 0

  const instruments = () => state.tracks.filter((t) => t.kind === 'instrument')
  const hasTarget = () => instruments().some((t) => t.name === state.target)

  async function readOnce(): Promise<void> {
    if (reading || !alive) return
    reading = true
    try {
      const answer = await api.voiceState()
      if (alive) state.voice = readVoiceState(answer)
    } catch {
      // A failed read waits for the next one.
    } finally {
      reading = false
    }
  }

  function schedulePoll(): void {
    poll = setTimeout(async () => {
      await readOnce()
      if (alive) schedulePoll()
    }, POLL_MS)
  }

  async function listen(): Promise<void> {
    if (!hasTarget()) return
    const n = ++listenSeq
    try {
      await api.listen({ song, track: state.target, input: state.input, threshold_db: state.threshold, fmin_hz: 70, fmax_hz: 1000 })
      if (n === listenSeq) state.message = ''
    } catch (failure) {
      if (n === listenSeq) state.message = errorMessage(failure) || String(failure)
    }
  }

  async function open(): Promise<void> {
    alive = true
    void readOnce()
    schedulePoll()
    try {
      const info = (await api.session(song)) as { tracks?: VoiceTrack[]; sample_rate?: number } | null
      state.tracks = Array.isArray(info?.tracks) ? info!.tracks : []
      state.sessionRate = typeof info?.sample_rate === 'number' ? info.sample_rate : 0
    } catch (failure) {
      state.message = errorMessage(failure) || String(failure)
      return
    }
    if (!hasTarget()) state.target = instruments()[0]?.name ?? state.target
    await listen()
  }

  function setTarget(name: string): void {
    if (name === state.target) return
    state.target = name
    void listen()
  }

  function setInput(value: number): void {
    const n = clampInput(value)
    if (n === state.input) return
    state.input = n
    void listen()
  }

  function setThreshold(value: number): void {
    state.threshold = value
    if (thresholdTimer !== undefined) clearTimeout(thresholdTimer)
    thresholdTimer = setTimeout(() => {
      thresholdTimer = undefined
      void listen()
    }, THRESHOLD_SETTLE_MS)
  }

  /** A retarget from the studio's broadcast channel. */
  function onMessage(data: unknown): void {
    const m = data as { kind?: unknown; song?: unknown; track?: unknown } | null
    if (!m || m.kind !== 'target' || m.song !== song || typeof m.track !== 'string') return
    setTarget(m.track)
  }

  async function stopListening(): Promise<void> {
    if (thresholdTimer !== undefined) clearTimeout(thresholdTimer)
    thresholdTimer = undefined
    listenSeq++
    try {
      await api.listen({ enabled: false })
    } catch {
      // Closing goes on.
    }
  }

  function dispose(): void {
    alive = false
    if (poll !== undefined) clearTimeout(poll)
    if (thresholdTimer !== undefined) clearTimeout(thresholdTimer)
  }

  return { state, instruments, open, setTarget, setInput, setThreshold, onMessage, stopListening, dispose }
}

export type VoiceWindow = ReturnType<typeof createVoiceWindow>
