// The mix controller: live fader, pan and master gestures heard at once and stored when they end,
// mute and solo shown before the engine answers, and routing changes.
import { reactive } from 'vue'
import { gestureStep, restingGesture, type GestureState, type GestureValue } from '@/shared/live/gesture'
import { clampGain, MASTER_LAW, withAudibility, type AudibleTrack } from '@/shared/mix/laws'
import { GESTURE_INTERVAL_MS, MASTER, WHEEL_RELEASE_MS } from '@/shared/inserts/insert_store'

export { MASTER }

type Loose = Record<string, unknown>
type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>

export interface MixApi {
  configure(song: string, name: string, patch: Loose): Promise<unknown>
  configureMaster(song: string, gainDb: number): Promise<unknown>
  trackRouting(song: string, name: string, request: Loose): Promise<unknown>
  liveTrack(song: string, track: string, value: { gain_db?: number; pan?: number }): Promise<unknown>
  liveMaster(song: string, gainDb: number): Promise<unknown>
}

export interface MixSession { tracks: AudibleTrack[]; master_gain_db?: number; [member: string]: unknown }

export interface MixHost {
  song(): string
  session(): MixSession | null
  /** Shows a session before the engine has answered (mute and solo) or after a refusal. */
  showSession(session: MixSession): void
  /** An edit's answer, which becomes the session. */
  applyAnswer(answer: unknown): void
  /** A routing answer, which becomes the session (its peaks reload); else as applyAnswer. */
  applyRouting?(answer: unknown): void
  report(failure: unknown): void
  /** The desktop shell's command, when there is one. */
  invoke(): Invoke | null
  /** A change of input, channels or kind: the armed tracks are checked again with this one first. */
  revalidate?(track: string): void
  now?(): number
}

export type LiveSource = 'wheel' | 'drag'
const REVALIDATING = ['input', 'channels', 'kind']

export function mixController(api: MixApi, host: MixHost) {
  const now = () => (host.now ? host.now() : performance.now())
  /** Live values shown by the strips while a gesture lasts, by track name (the master under MASTER). */
  const live = reactive<Record<string, GestureValue>>({})
  interface Gesture { key: string; state: GestureState; timer?: ReturnType<typeof setTimeout> }
  const gestures = new Map<string, Gesture>()

  function position(track: string): number {
    return (host.session()?.tracks ?? []).findIndex((t) => t.name === track) + 1
  }

  function sendLive(gesture: Gesture, value: GestureValue): void {
    const song = host.song()
    const invoke = host.invoke()
    let sent: Promise<unknown>
    try {
      if (gesture.key === MASTER) {
        const gain = value.gain_db ?? 0
        sent = invoke ? invoke('live_master', { gainDb: gain }) : api.liveMaster(song, gain)
      } else if (invoke) {
        sent = invoke('live_track', { track: position(gesture.key), gainDb: value.gain_db, pan: value.pan })
      } else {
        sent = api.liveTrack(song, gesture.key, { gain_db: value.gain_db, pan: value.pan })
      }
    } catch (failure) {
      sent = Promise.reject(failure)
    }
    // The spacing counts from the moment the request went out: a page that lost the processor between
    // deciding and sending still keeps its requests the interval apart.
    const issued = now()
    if (issued > gesture.state.lastSentAt) gesture.state = { ...gesture.state, lastSentAt: issued }
    // A failed live send is ignored: the commit stores the final value.
    void Promise.resolve(sent).catch(() => undefined).then(() => advance(gesture, { type: 'sent', now: now() }))
  }

  async function commit(key: string, value: GestureValue): Promise<void> {
    const song = host.song()
    try {
      if (!song) return
      if (key === MASTER) host.applyAnswer(await api.configureMaster(song, clampGain(value.gain_db ?? 0, MASTER_LAW)))
      else {
        const patch: Loose = {}
        if (value.gain_db !== undefined) patch.gain_db = value.gain_db
        if (value.pan !== undefined) patch.pan = value.pan
        host.applyAnswer(await api.configure(song, key, patch))
      }
    } catch (failure) {
      host.report(failure)
    } finally {
      if (!gestures.get(key)?.state.pending) delete live[key]
    }
  }

  function advance(gesture: Gesture, event: Parameters<typeof gestureStep>[1]): void {
    const step = gestureStep(gesture.state, event, GESTURE_INTERVAL_MS, WHEEL_RELEASE_MS)
    gesture.state = step.state
    if (gesture.timer !== undefined && (step.nextMs !== null || step.commit)) {
      clearTimeout(gesture.timer)
      gesture.timer = undefined
    }
    if (step.nextMs !== null) {
      gesture.timer = setTimeout(() => {
        gesture.timer = undefined
        advance(gesture, { type: 'tick', now: now() })
      }, step.nextMs)
    }
    if (step.live) sendLive(gesture, step.live)
    if (step.commit) void commit(gesture.key, step.commit)
  }

  function gestureOf(key: string): Gesture {
    let gesture = gestures.get(key)
    if (!gesture) {
      gesture = { key, state: restingGesture() }
      gestures.set(key, gesture)
    }
    return gesture
  }

  /** One input of a live gesture (track name, or MASTER with `gain_db`). */
  function liveMixInput(key: string, value: GestureValue, source: LiveSource): void {
    live[key] = { ...(live[key] ?? {}), ...value }
    advance(gestureOf(key), { type: 'input', value, source, now: now() })
  }

  /** The end of a drag: the last value is stored. */
  function liveMixRelease(key: string): void {
    const gesture = gestures.get(key)
    if (gesture) advance(gesture, { type: 'release', now: now() })
  }

  async function configure(track: string, patch: Loose): Promise<void> {
    if (track === MASTER) {
      if (typeof patch.gain_db !== 'number') return
      liveMixInput(MASTER, { gain_db: clampGain(patch.gain_db, MASTER_LAW) }, 'wheel')
      liveMixRelease(MASTER)
      return
    }
    const song = host.song()
    if (!song) return
    let before: MixSession | null = null
    const session = host.session()
    if (session && ('mute' in patch || 'solo' in patch)) {
      before = session
      host.showSession(withAudibility(session, track, patch))
      const invoke = host.invoke()
      if (invoke) {
        const fields: Loose = { track: position(track) }
        if ('mute' in patch) fields.mute = patch.mute
        if ('solo' in patch) fields.solo = patch.solo
        try {
          void Promise.resolve(invoke('live_track', fields)).catch(() => undefined)
        } catch {
          // Heard with the edit's answer instead.
        }
      }
    }
    try {
      host.applyAnswer(await api.configure(song, track, patch))
      if (REVALIDATING.some((k) => k in patch)) host.revalidate?.(track)
    } catch (failure) {
      if (before) host.showSession(before)
      host.report(failure)
    }
  }

  async function routing(track: string, request: Loose): Promise<void> {
    const song = host.song()
    if (!song) return
    try {
      const answer = await api.trackRouting(song, track, request)
      if (host.applyRouting) host.applyRouting(answer)
      else host.applyAnswer(answer)
    } catch (failure) {
      host.report(failure)
    }
  }

  function dispose(): void {
    for (const g of gestures.values()) if (g.timer !== undefined) clearTimeout(g.timer)
    gestures.clear()
  }

  return { live, configure, routing, liveMixInput, liveMixRelease, dispose }
}

export type MixController = ReturnType<typeof mixController>
