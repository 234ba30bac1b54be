// The early entry's reads are the very requests the studio opens its last song with.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { dropEarlyReads, resetAnswerReader } from '@/shared/api/answer_reader'
import { readAnswer, type TextRequest } from '@/shared/api/answer_text'
import { studioApi } from '@/shared/api/studio_api'
import { beginPageReads, beginStudioReads, createStudio, LAST_SONG_KEY } from '@/pages/studio/state/studio'
import { BASE_PPS } from '@/pages/studio/state/peak_resolution'
import { sendStudioReads, STUDIO_PEAKS_PPS, STUDIO_SONG_KEY } from './early_reads'

// The feeds' fetched event streams stand for the browser's own, which the tests replace.
vi.mock('eventsource', () => ({ EventSource: function (url: string) { return new globalThis.EventSource(url) } }))

const SESSION = { name: 'a/b c', tracks: [] }

function backend() {
  const seen: string[] = []
  vi.stubGlobal('fetch', vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = input instanceof Request ? input : new Request(String(input), init)
    const url = new URL(request.url)
    if (url.pathname === '/api/trace') return new Response('{}', { status: 200 })
    const body = request.method === 'POST' ? await request.text() : ''
    seen.push(`${request.method} ${url.pathname}${url.search} ${body}`)
    const json = (value: unknown) => new Response(JSON.stringify(value), { status: 200, headers: { 'Content-Type': 'application/json' } })
    if (url.pathname.endsWith('/peaks')) return json({ pps: 50, tracks: {} })
    if (url.pathname === '/api/config') return json({ root: '/r' })
    const what = (JSON.parse(body || '{}') as { edit?: { what?: string } }).edit?.what
    return json({ detail: what === 'songs' ? { found: ['a/b c'] } : SESSION })
  }))
  return seen
}

const INFO = `POST /api/session/edit ${JSON.stringify({ song: 'a/b c', edit: { family: 'read', what: 'info' } })}`
const PEAKS = 'GET /api/session/a%2Fb%20c/peaks?pps=50 '

beforeEach(() => {
  resetAnswerReader()
  sessionStorage.clear()
  location.hash = ''
})
afterEach(() => {
  resetAnswerReader()
  vi.unstubAllGlobals()
  delete window.__CORVANE__
})

describe('the studio\'s early reads', () => {
  it('use the studio\'s own names for the last song and the peaks\' resolution', () => {
    expect([STUDIO_SONG_KEY, STUDIO_PEAKS_PPS]).toEqual([LAST_SONG_KEY, BASE_PPS])
  })

  it('are taken by the studio\'s first reads, which send nothing of them again, and the studio opens the song', async () => {
    const seen = backend()
    sessionStorage.setItem(LAST_SONG_KEY, ' a/b c ')
    sendStudioReads()
    await vi.waitFor(() => expect(seen).toHaveLength(2))
    vi.stubGlobal('EventSource', class { addEventListener() {} close() {} })
    beginPageReads(studioApi)
    dropEarlyReads()
    const scope = effectScope()
    const studio = scope.run(() => createStudio(studioApi))!
    await studio.mount()
    expect(studio.project.song).toBe('a/b c')
    expect(studio.project.session).toEqual(SESSION)
    expect(studio.project.peaks).toEqual({ pps: 50, tracks: {} })
    expect(seen.filter((s) => s === INFO || s === PEAKS).sort()).toEqual([INFO, PEAKS].sort())
    studio.unmount()
    scope.stop()
  })

  it('leave before the studio\'s own first reads when the worker sending them is slow to start', async () => {
    // A worker that sends nothing until it is let go.
    let started = (): void => undefined
    const running = new Promise<void>((resolve) => { started = resolve })
    class SlowWorker {
      onmessage: ((event: MessageEvent) => void) | null = null
      onerror: ((event: Event) => void) | null = null
      postMessage(request: TextRequest): void {
        const post = (data: unknown) => this.onmessage?.(new MessageEvent('message', { data }))
        void running.then(() => readAnswer(request, (...args) => globalThis.fetch(...args), 'http://worker.invalid', () => post({ id: request.id, sent: true })).then(post))
      }
      terminate(): void {}
    }
    vi.stubGlobal('Worker', SlowWorker)
    const seen = backend()
    // The order the requests leave in (the backend above notes each once its body is read).
    const answer = globalThis.fetch
    const left: string[] = []
    vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
      const { pathname } = new URL(input instanceof Request ? input.url : String(input), location.origin)
      const info = typeof init?.body === 'string' && init.body.includes('"what":"info"')
      if (pathname !== '/api/trace') left.push(pathname.endsWith('/peaks') ? 'peaks' : info ? 'info' : pathname)
      return answer(input, init)
    })
    sessionStorage.setItem(LAST_SONG_KEY, 'a/b c')
    sendStudioReads()
    const reads = beginStudioReads(studioApi)
    await new Promise((resolve) => setTimeout(resolve, 20))
    expect(seen).toEqual([])
    started()
    await reads
    await vi.waitFor(() => expect(seen.length).toBeGreaterThanOrEqual(4))
    expect(left.slice(0, 2).sort()).toEqual(['info', 'peaks'])
    expect(left.slice(2).sort()).toEqual(['/api/config', '/api/session/edit'])
    expect(seen.filter((s) => s === INFO || s === PEAKS)).toHaveLength(2)
  })

  it.each<[string, () => void, string[]]>([
    ['without a last song', () => undefined, []],
    ['with a blank last song', () => sessionStorage.setItem(LAST_SONG_KEY, '  '), []],
    ['on another page\'s route', () => {
      sessionStorage.setItem(LAST_SONG_KEY, 'a/b c')
      location.hash = '#/mix/a%2Fb%20c'
    }, []],
    ['with the desktop bridge carrying edits: the peaks only', () => {
      sessionStorage.setItem(LAST_SONG_KEY, 'a/b c')
      window.__CORVANE__ = { core: { invoke: async () => null } }
    }, [PEAKS]],
    ['in the studio with a last song: the session and its peaks', () => sessionStorage.setItem(LAST_SONG_KEY, 'a/b c'), [INFO, PEAKS]],
  ])('%s', async (_, arrange, sent) => {
    const seen = backend()
    arrange()
    sendStudioReads()
    await new Promise((resolve) => setTimeout(resolve, 20))
    expect(seen.sort()).toEqual([...sent].sort())
  })
})
