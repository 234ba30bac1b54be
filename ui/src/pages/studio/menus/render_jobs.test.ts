import { beforeAll, describe, expect, it } from 'vitest'
import { setLanguage } from '@/shared/i18n/i18n'
import type { RenderJob } from '../dialogs/small_stores'
import { renderEnded, startRenderJob, type RenderDeps } from './render_jobs'

function deps(current: RenderJob | null = null) {
  const seen: string[] = []
  const d: RenderDeps = {
    current: () => current,
    run: async (task) => {
      try {
        return await task()
      } catch (e) {
        seen.push(`error toast ${(e as Error).message}`)
        return undefined
      }
    },
    setMessage: (text) => seen.push(`status ${text}`),
    errorToast: (text) => seen.push(`error toast ${text}`),
    applySession: () => seen.push('session applied'),
    loadSession: async () => void seen.push('session reloaded'),
    follow: (job) => seen.push(`follow ${job.id} ${job.state}`),
  }
  return { d, seen }
}
const job = (state: string, extra: Partial<RenderJob> = {}): RenderJob => ({ id: 'j1', action: 'bounce', track: 'Drums', progress: 0.2, state, ...extra })

describe('render jobs', () => {
  beforeAll(() => setLanguage('en'))

  it.each<[string, RenderJob | null, unknown, string[], number]>([
    ['a second job while one runs sends nothing and says so', job('running'), { id: 'j2', state: 'running' }, ['status A render is already running: wait until it ends'], 0],
    ['a job being cancelled still counts as running', job('cancelling'), { id: 'j2', state: 'running' }, ['status A render is already running: wait until it ends'], 0],
    ['a new job is followed', null, { id: 'j2', state: 'running', progress: 0 }, ['follow j2 running'], 1],
    ['a job after an ended one starts', job('done'), { id: 'j2', state: 'running' }, ['follow j2 running'], 1],
    ['an unfreeze answered done applies its session and reloads', null, { id: '', state: 'done', session: { tracks: [] } }, ['session applied', 'session reloaded'], 1],
  ])('%s', async (_, current, answer, expected, requests) => {
    const { d, seen } = deps(current)
    let sent = 0
    await startRenderJob(d, 'bounce', 'Drums', async () => (sent++, answer))
    expect(seen).toEqual(expected)
    expect(sent).toBe(requests)
  })

  it('the backend refusing a second job is an error toast with its text', async () => {
    const { d, seen } = deps()
    await startRenderJob(d, 'freeze', 'Drums', async () => { throw new Error('A render is already running: wait until it ends') })
    expect(seen).toEqual(['error toast A render is already running: wait until it ends'])
  })

  it.each<[string, RenderJob, string[]]>([
    ['a failed job with its error', job('failed', { error: 'disk full' }), ['error toast disk full', 'session reloaded']],
    ['a failed job without one', job('failed'), ['error toast The render failed', 'session reloaded']],
    ['a cancelled job', job('cancelled'), ['status Render cancelled', 'session reloaded']],
    ['a finished job', job('done'), ['session reloaded']],
  ])('the end of %s', async (_, ended, expected) => {
    const { d, seen } = deps()
    await renderEnded(d, ended)
    expect(seen).toEqual(expected)
  })
})
