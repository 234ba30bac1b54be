// The zone confirmation question, the render job follower and the folder name rule.
import { ref } from 'vue'

export interface ZoneQuestion { mode: 'keep' | 'erase'; tracks: string[]; zone: { a: number; b: number } }

/** One pending zone question at a time; asking again answers the previous one with false. */
export function createZoneConfirm() {
  const pending = ref<ZoneQuestion | null>(null)
  let answer: ((ok: boolean) => void) | null = null
  function settle(ok: boolean): void {
    const done = answer
    answer = null
    pending.value = null
    done?.(ok)
  }
  function ask(mode: ZoneQuestion['mode'], tracks: string[], zone: ZoneQuestion['zone']): Promise<boolean> {
    settle(false)
    return new Promise<boolean>((resolve) => {
      answer = resolve
      pending.value = { mode, tracks: [...tracks], zone: { ...zone } }
    })
  }
  return { pending, ask, confirm: () => settle(true), cancel: () => settle(false) }
}
export type ZoneConfirm = ReturnType<typeof createZoneConfirm>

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
