// One-at-a-time questions (the zone confirmation among them), the render job follower and the folder name rule.
import { ref, shallowRef } from 'vue'

export interface ZoneQuestion { mode: 'keep' | 'erase'; tracks: string[]; zone: { a: number; b: number } }

/** One pending question at a time, answered once; asking again answers the previous one with `none`. */
export function createQuestion<Q, A>(none: A) {
  const pending = shallowRef<Q | null>(null)
  let answer: ((a: A) => void) | null = null
  function settle(a: A): void {
    const done = answer
    answer = null
    pending.value = null
    done?.(a)
  }
  function ask(question: Q): Promise<A> {
    settle(none)
    return new Promise<A>((resolve) => {
      answer = resolve
      pending.value = question
    })
  }
  return { pending, ask, answer: settle, cancel: () => settle(none) }
}

/** The zone question: true on confirm, false on cancel, close or a newer question. */
export function createZoneConfirm() {
  const question = createQuestion<ZoneQuestion, boolean>(false)
  const ask = (mode: ZoneQuestion['mode'], tracks: string[], zone: ZoneQuestion['zone']) => question.ask({ mode, tracks: [...tracks], zone: { ...zone } })
  return { pending: question.pending, ask, confirm: () => question.answer(true), cancel: question.cancel }
}
export type ZoneConfirm = ReturnType<typeof createZoneConfirm>

/** What keeping or erasing the range acts on: the range's tracks, else the selected track; null without both. */
export function zoneTargets(zone: ZoneQuestion['zone'] | null, rangeTracks: readonly string[], selectedTrack: string): Omit<ZoneQuestion, 'mode'> | null {
  const tracks = rangeTracks.length ? [...rangeTracks] : selectedTrack ? [selectedTrack] : []
  return zone && tracks.length ? { tracks, zone: { ...zone } } : null
}

export const NAME_LIMIT = 40

/** A folder or track name as typed: trimmed and cut to 40 code points. */
export function cleanName(text: string): string {
  return [...text.trim()].slice(0, NAME_LIMIT).join('').trim()
}

export interface RenderJob { id: string; action: 'bounce' | 'freeze'; track: string; progress: number; state: string; error?: string }
export interface RenderApi {
  renderJob(job: string): Promise<unknown>
  cancelRenderJob(job: string): Promise<unknown>
}

export const POLL_MS = 300
export const percentOf = (progress: number) => Math.round(Math.min(1, Math.max(0, Number(progress) || 0)) * 100)

/** Follows one render job every 300 ms while it runs; done() gets its last state. */
export function createRenderFollower(api: RenderApi, done: (job: RenderJob) => void, wait = (ms: number) => new Promise((r) => setTimeout(r, ms))) {
  const job = ref<RenderJob | null>(null)
  let following = 0
  const read = (answer: unknown, before: RenderJob): RenderJob => {
    const a = (answer ?? {}) as Record<string, unknown>
    return {
      id: String(a.id ?? before.id), action: before.action, track: before.track,
      progress: typeof a.progress === 'number' ? a.progress : before.progress, state: String(a.state ?? before.state),
      error: typeof a.error === 'string' ? a.error : undefined,
    }
  }
  async function follow(started: RenderJob): Promise<void> {
    const mine = ++following
    job.value = started
    while (mine === following && job.value && (job.value.state === 'running' || job.value.state === 'cancelling' || job.value.state === 'queued')) {
      await wait(POLL_MS)
      if (mine !== following || !job.value) return
      try {
        job.value = read(await api.renderJob(job.value.id), job.value)
      } catch {
        job.value = { ...job.value, state: 'failed' }
      }
    }
    if (mine !== following || !job.value) return
    const last = job.value
    job.value = null
    done(last)
  }
  async function cancel(): Promise<void> {
    const j = job.value
    if (!j || j.state !== 'running') return
    job.value = { ...j, state: 'cancelling' }
    try {
      await api.cancelRenderJob(j.id)
    } catch {
      // The next poll tells how it ended.
    }
  }
  return { job, follow, cancel, read }
}
