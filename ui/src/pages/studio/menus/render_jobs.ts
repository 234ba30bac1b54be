// Starting a bounce or freeze job: refused while one runs, followed while it runs, and its end told.
import { translate } from '@/shared/i18n/i18n'
import type { RenderJob } from '../dialogs/small_stores'

type Loose = Record<string, unknown>

export interface RenderDeps {
  /** The job being followed, if any. */
  current: () => RenderJob | null
  run: <T>(task: () => Promise<T>) => Promise<T | undefined>
  setMessage: (text: string) => void
  errorToast: (text: string) => void
  applySession: (session: unknown) => void
  loadSession: () => Promise<void>
  follow: (job: RenderJob) => void
}

const ENDED = new Set(['done', 'failed', 'cancelled'])

/** A job's end: an error toast when it failed, the status when it was cancelled; the session reloads. */
export async function renderEnded(d: RenderDeps, job: RenderJob): Promise<void> {
  if (job.state === 'failed') d.errorToast(job.error || translate('render.failed'))
  else if (job.state === 'cancelled') d.setMessage(translate('render.cancelled'))
  await d.loadSession()
}

/** Starts a job unless one runs (then only the status says so); follows it until it ends. */
export async function startRenderJob(d: RenderDeps, action: 'bounce' | 'freeze', track: string, request: () => Promise<unknown>): Promise<void> {
  const running = d.current()
  if (running && !ENDED.has(running.state)) {
    d.setMessage(translate('render.busy'))
    return
  }
  const answer = await d.run(request)
  if (answer === undefined) return
  const a = (answer ?? {}) as Loose
  if (a.session) d.applySession(a.session)
  const state = String(a.state ?? 'done')
  const job: RenderJob = { id: String(a.id ?? ''), action, track, progress: Number(a.progress ?? 0), state, ...(typeof a.error === 'string' ? { error: a.error } : {}) }
  if (job.id && !ENDED.has(state)) d.follow(job)
  else await renderEnded(d, job)
}
