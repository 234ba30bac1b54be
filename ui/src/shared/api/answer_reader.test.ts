// Answers read off the page's thread give what the client's own reads give, through a worker or not.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { expectData, getOffThread, http, sendOffThread, studioEdit } from './client'
import { dropEarlyReads, readText, requestsSent, resetAnswerReader, sendEarly } from './answer_reader'
import { readAnswer, type TextRequest } from './answer_text'

type Reply = { status: number; body?: string; headers?: Record<string, string> } | 'network'

function backend(reply: Reply) {
  const seen: { method: string; url: string; body: string }[] = []
  vi.stubGlobal('fetch', vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = input instanceof Request ? input : new Request(String(input), init)
    // The page's trace lines go out on their own timer.
    if (new URL(request.url).pathname === '/api/trace') return new Response('{}', { status: 200 })
    seen.push({ method: request.method, url: request.url, body: request.method === 'POST' ? await request.text() : '' })
    if (reply === 'network') throw new TypeError('Failed to fetch')
    return new Response(reply.status === 204 ? null : (reply.body ?? ''), { status: reply.status, statusText: `status ${reply.status}`, headers: reply.headers ?? {} })
  }))
  return seen
}

// What a read ends with: its value, or its failure's kind, message, code and params.
async function outcome(read: () => Promise<unknown>) {
  try {
    return { value: await read() }
  } catch (error) {
    const e = error as { name?: string; message?: string; code?: string; params?: unknown }
    return { failure: [e instanceof TypeError ? 'TypeError' : e instanceof SyntaxError ? 'SyntaxError' : e?.constructor?.name, e.message, e.code, e.params] }
  }
}

// A worker that answers in this thread, as the page's worker does in its own.
class FakeWorker extends EventTarget {
  static made = 0
  static fails = false
  onmessage: ((event: MessageEvent) => void) | null = null
  onerror: ((event: Event) => void) | null = null
  constructor() {
    super()
    FakeWorker.made++
  }
  postMessage(request: TextRequest): void {
    if (FakeWorker.fails) {
      setTimeout(() => this.onerror?.(new Event('error')), 0)
      return
    }
    const post = (data: unknown) => setTimeout(() => this.onmessage?.(new MessageEvent('message', { data })), 0)
    void readAnswer(request, (...args) => globalThis.fetch(...args), 'http://worker.invalid', () => post({ id: request.id, sent: true })).then(post)
  }
  terminate(): void {}
}

const JSON_HEADERS = { 'Content-Type': 'application/json' }
const EDIT_REPLIES: [string, Reply][] = [
  ['with a session', { status: 200, body: JSON.stringify({ detail: { tracks: [{ name: 'a' }] } }), headers: JSON_HEADERS }],
  ['with a refusal', { status: 200, body: JSON.stringify({ refused: { key: 'session.broken', params: { detail: 'x', n: 2 } } }), headers: JSON_HEADERS }],
  ['with nothing', { status: 200, body: '', headers: JSON_HEADERS }],
  ['with a keyed error', { status: 409, body: JSON.stringify({ error: 'taken', code: 'song.exists', params: { name: 'a' } }), headers: JSON_HEADERS }],
  ['with a page of text', { status: 502, body: '<html>bad gateway</html>' }],
  ['not at all', 'network'],
]
const GET_REPLIES: [string, Reply][] = [
  ['with peaks', { status: 200, body: JSON.stringify({ pps: 50, tracks: { a: [{ n: 1, peaks: [0.5] }] } }), headers: JSON_HEADERS }],
  ['with an empty body of no length', { status: 200, body: '' }],
  ['with an empty body of length 0', { status: 200, body: '', headers: { 'Content-Length': '0' } }],
  ['with no content', { status: 204 }],
  ['with a broken body', { status: 200, body: '{"pps":', headers: JSON_HEADERS }],
  ['with a keyed error', { status: 404, body: JSON.stringify({ error: 'gone', code: 'not_found' }), headers: JSON_HEADERS }],
  ['with text', { status: 500, body: 'engine down' }],
  ['not at all', 'network'],
]

beforeEach(() => {
  resetAnswerReader()
  FakeWorker.made = 0
  FakeWorker.fails = false
})
afterEach(() => {
  resetAnswerReader()
  vi.unstubAllGlobals()
})

describe.each<[string, boolean]>([['on the page', false], ['through a worker', true]])('answers read %s', (_, withWorker) => {
  beforeEach(() => {
    if (withWorker) vi.stubGlobal('Worker', FakeWorker)
  })

  it.each(EDIT_REPLIES)('an edit answered %s reads as the client\'s own edit', async (__, reply) => {
    const seen = backend(reply)
    const edit = { family: 'read', what: 'info' }
    const own = await outcome(() => studioEdit('song', edit))
    const off = await outcome(() => studioEdit('song', edit, undefined, sendOffThread))
    expect(off).toEqual(own)
    expect(seen.map((s) => [s.method, new URL(s.url).pathname, s.body])).toEqual([0, 1].map(() => ['POST', '/api/session/edit', JSON.stringify({ song: 'song', edit })]))
    if (withWorker) expect(FakeWorker.made).toBe(1)
  })

  it.each(GET_REPLIES)('a GET answered %s reads as the typed client\'s own', async (__, reply) => {
    const seen = backend(reply)
    const own = await outcome(() => expectData(http.GET('/api/session/{song}/peaks', { params: { path: { song: 'a b' }, query: { pps: 50 } } })))
    const off = await outcome(() => expectData(getOffThread('/api/session/a%20b/peaks?pps=50')))
    expect(off).toEqual(own)
    expect(seen.map((s) => [s.method, new URL(s.url).pathname + new URL(s.url).search])).toEqual([0, 1].map(() => ['GET', '/api/session/a%20b/peaks?pps=50']))
  })

  it.each(EDIT_REPLIES)('an edit sent early and answered %s is taken once by the same edit, which reads as its own', async (__, reply) => {
    const seen = backend(reply)
    const edit = { family: 'read', what: 'info' }
    const own = await outcome(() => studioEdit('song', edit, undefined, sendOffThread))
    sendEarly('/api/session/edit', { song: 'song', edit })
    const early = await outcome(() => studioEdit('song', edit, undefined, sendOffThread))
    expect(early).toEqual(own)
    expect(seen).toHaveLength(2)
    // Taken once: the next read of it is sent again.
    await outcome(() => studioEdit('song', edit, undefined, sendOffThread))
    expect(seen).toHaveLength(3)
  })

  it.each(GET_REPLIES)('a GET sent early and answered %s is taken once by the same GET, which reads as its own', async (__, reply) => {
    const seen = backend(reply)
    const path = '/api/session/a%20b/peaks?pps=50'
    const own = await outcome(() => expectData(getOffThread(path)))
    sendEarly(path)
    const early = await outcome(() => expectData(getOffThread(path)))
    expect(early).toEqual(own)
    expect(seen).toHaveLength(2)
  })
})

describe('reads sent early', () => {
  it('are taken only by the same method, path and body; a second early send of one is not sent again', async () => {
    const seen = backend({ status: 200, body: '{"a":1}', headers: JSON_HEADERS })
    sendEarly('/api/x', { song: 'a' })
    sendEarly('/api/x', { song: 'a' })
    sendEarly('/api/y')
    await Promise.all([readText('/api/x', { song: 'b' }), readText('/api/x'), readText('/api/y', {}), readText('/api/x', { song: 'a' }), readText('/api/y')])
    expect(seen.map((s) => `${s.method} ${new URL(s.url).pathname} ${s.body}`).sort()).toEqual([
      'GET /api/x ', 'GET /api/y ', 'POST /api/x {"song":"a"}', 'POST /api/x {"song":"b"}', 'POST /api/y {}',
    ])
  })

  it('that nobody took are dropped, and their requests are read again when asked for', async () => {
    const seen = backend({ status: 200, body: '{}' })
    sendEarly('/api/x')
    dropEarlyReads()
    await readText('/api/x')
    expect(seen).toHaveLength(2)
  })

  it('count among the requests the page waits to see leave', async () => {
    backend({ status: 200, body: '{}' })
    vi.stubGlobal('Worker', FakeWorker)
    const events: string[] = []
    sendEarly('/api/x')
    await requestsSent().then(() => events.push('sent'))
    await readText('/api/x').then(() => events.push('answer'))
    expect(events).toEqual(['sent', 'answer'])
    expect(FakeWorker.made).toBe(1)
  })

  it('that fail give their failure to the read that takes them', async () => {
    backend('network')
    sendEarly('/api/session/edit', { song: 's', edit: { family: 'read', what: 'info' } })
    const early = await outcome(() => studioEdit('s', { family: 'read', what: 'info' }, undefined, sendOffThread))
    const own = await outcome(() => studioEdit('s', { family: 'read', what: 'info' }, undefined, sendOffThread))
    expect(early).toEqual(own)
    expect(early.failure).toBeDefined()
  })
})

describe('the answer reader', () => {
  it('says when its requests have left: at once on the page, once the worker sent them, else after its limit', async () => {
    backend({ status: 200, body: '{}' })
    await expect(requestsSent()).resolves.toBeUndefined()
    const onPage = readText('/api/config')
    await requestsSent()
    await onPage

    vi.stubGlobal('Worker', FakeWorker)
    resetAnswerReader()
    const events: string[] = []
    const read = readText('/api/config').then(() => events.push('answer'))
    await requestsSent().then(() => events.push('sent'))
    await read
    expect(events).toEqual(['sent', 'answer'])

    vi.useFakeTimers()
    try {
      const silent = { postMessage: () => undefined, terminate: () => undefined, onmessage: null, onerror: null, addEventListener: () => undefined }
      vi.stubGlobal('Worker', function Silent() { return silent })
      resetAnswerReader()
      void readText('/api/config')
      let left = false
      void requestsSent(300).then(() => { left = true })
      await vi.advanceTimersByTimeAsync(299)
      expect(left).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      expect(left).toBe(true)
    } finally {
      vi.useRealTimers()
    }
  })

  it('a worker that cannot run hands what it was asked back to the page, and reads nothing more itself', async () => {
    const seen = backend({ status: 200, body: '{"root":"/r"}' })
    vi.stubGlobal('Worker', FakeWorker)
    FakeWorker.fails = true
    const first = await readText('/api/config')
    const second = await readText('/api/config', { a: 1 })
    expect([first.status, first.text, second.status]).toEqual([200, '{"root":"/r"}', 200])
    expect(seen.map((s) => s.method)).toEqual(['GET', 'POST'])
    expect(FakeWorker.made).toBe(1)
  })
})
