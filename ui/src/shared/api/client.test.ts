import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  editForSession, engineCall, engineCommand, engineQuery, engineState, expectData, expectDone, http, studioEdit,
} from './client'
import { invokeLive, hasLiveBridge, listenLive } from './bridge'
import { ApiError, errorText, isApiError } from './errors'
import { flushTraces, pendingTraces, traced, traceEvent } from './trace'

type Reply = { status: number; body?: unknown; raw?: string; statusText?: string } | 'network'

interface Call { method: string; path: string; body: unknown }

/** A fake backend answering each path from a table and noting every request. */
function fakeBackend(routes: Record<string, Reply | Reply[]>) {
  const calls: Call[] = []
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = input instanceof Request ? input : new Request(new URL(String(input), location.origin), init)
    const path = new URL(request.url).pathname
    const text = await request.text()
    calls.push({ method: request.method, path, body: text ? JSON.parse(text) : undefined })
    const entry = routes[path]
    const reply = Array.isArray(entry) ? entry.shift() : entry
    if (reply === undefined) return new Response('', { status: 404, statusText: 'Not Found' })
    if (reply === 'network') throw new TypeError('Failed to fetch')
    const body = reply.raw ?? (reply.body === undefined ? null : JSON.stringify(reply.body))
    return new Response(reply.status === 204 ? null : body, {
      status: reply.status,
      statusText: reply.statusText ?? (reply.status < 300 ? 'OK' : 'Bad Request'),
      headers: { 'Content-Type': 'application/json' },
    })
  })
  vi.stubGlobal('fetch', fetchMock)
  return { calls, tracePosts: () => calls.filter((c) => c.path === '/api/trace') }
}

beforeEach(() => {
  vi.useFakeTimers()
  fakeBackend({})
  flushTraces()
})

afterEach(async () => {
  await vi.runAllTimersAsync()
  flushTraces()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  delete window.__CORVANE__
})

describe('errors', () => {
  it.each([
    ['text', 'plain', 'plain'],
    ['error', new Error('boom'), 'boom'],
    ['null', null, ''],
    ['undefined', undefined, ''],
    ['number', 42, '42'],
  ])('errorText of %s', (_, value, text) => {
    expect(errorText(value)).toBe(text)
  })

  it('isApiError matches the code exactly', () => {
    const e = new ApiError('m', 'not_found')
    expect(e.name).toBe('ApiError')
    expect(isApiError(e, 'not_found')).toBe(true)
    expect(isApiError(e, 'not')).toBe(false)
    expect(isApiError(new Error('not_found'), 'not_found')).toBe(false)
  })
})

describe('studioEdit over HTTP', () => {
  it('posts song and edit and returns the detail', async () => {
    const b = fakeBackend({ '/api/session/edit': { status: 200, body: { detail: { ok: 1 } } } })
    await expect(studioEdit('Song', { family: 'track', op: 'add' })).resolves.toEqual({ ok: 1 })
    expect(b.calls[0]).toEqual({ method: 'POST', path: '/api/session/edit', body: { song: 'Song', edit: { family: 'track', op: 'add' } } })
  })

  it('turns refused params into texts, message equal to the code', async () => {
    fakeBackend({ '/api/session/edit': { status: 200, body: { refused: { key: 'write.exists', params: { bar: 3, ok: true, path: 'a' } } } } })
    const error = await studioEdit('S', { family: 'clip' }).catch((e: unknown) => e)
    expect(error).toBeInstanceOf(ApiError)
    expect(error).toMatchObject({ message: 'write.exists', code: 'write.exists', params: { bar: '3', ok: 'true', path: 'a' } })
  })

  it.each<[string, Reply, 'fallback' | 'error', object?]>([
    ['404 without body', { status: 404, raw: '' }, 'fallback'],
    ['404 with non-JSON body', { status: 404, raw: '<html>' }, 'fallback'],
    ['404 with a code', { status: 404, body: { error: 'no song', code: 'song.missing' } }, 'error', { message: 'no song', code: 'song.missing' }],
    ['400 with a code and number params', { status: 400, body: { error: 'bad', code: 'write.exists', params: { n: 2 } } }, 'error', { code: 'write.exists', params: { n: '2' } }],
    ['500 without body', { status: 500, raw: '', statusText: 'Server Error' }, 'error', { message: 'Server Error', code: undefined }],
    ['network failure', 'network', 'fallback'],
  ])('%s', async (_, reply, outcome, shape) => {
    fakeBackend({ '/api/session/edit': reply })
    const fallback = vi.fn(async () => 'from fallback')
    const result = studioEdit('S', { family: 'read' }, fallback)
    if (outcome === 'fallback') {
      await expect(result).resolves.toBe('from fallback')
    } else {
      await expect(result).rejects.toMatchObject(shape!)
      expect(fallback).not.toHaveBeenCalled()
    }
  })

  it('without a fallback a network failure propagates', async () => {
    fakeBackend({ '/api/session/edit': 'network' })
    await expect(studioEdit('S', { family: 'read' })).rejects.toThrow()
  })
})

describe('studioEdit through the desktop bridge', () => {
  it('invokes studio_edit and unwraps its answer', async () => {
    const invoke = vi.fn(async () => ({ detail: 7 }))
    window.__CORVANE__ = { core: { invoke } }
    await expect(studioEdit(null, { family: 'read', what: 'songs' })).resolves.toBe(7)
    expect(invoke).toHaveBeenCalledWith('studio_edit', { song: null, edit: { family: 'read', what: 'songs' } })
  })
})

describe('editForSession', () => {
  it('makes no second request when the edit answers a whole session', async () => {
    const b = fakeBackend({ '/api/session/edit': { status: 200, body: { detail: { tracks: [] } } } })
    await expect(editForSession('S', { family: 'track' })).resolves.toEqual({ tracks: [] })
    expect(b.calls.filter((c) => c.path === '/api/session/edit')).toHaveLength(1)
  })

  it('reads the session info otherwise, and fails when there is none', async () => {
    const b = fakeBackend({
      '/api/session/edit': [
        { status: 200, body: { detail: null } },
        { status: 200, body: { detail: { tracks: [1] } } },
        { status: 200, body: { detail: 'x' } },
        { status: 200, body: {} },
      ],
    })
    await expect(editForSession('S', { family: 'track' })).resolves.toEqual({ tracks: [1] })
    expect(b.calls[1]!.body).toEqual({ song: 'S', edit: { family: 'read', what: 'info' } })
    await expect(editForSession('S', { family: 'track' })).rejects.toThrow('no session info for S')
  })
})

describe('engine calls over HTTP', () => {
  const state = { mode: 'stopped', position_s: 0 }

  it('engineCommand returns the state read after the command', async () => {
    const b = fakeBackend({
      '/api/transport/play': { status: 200, body: { ok: true } },
      '/api/transport/state': { status: 200, body: state },
    })
    await expect(engineCommand('/transport/play', { from: 1 })).resolves.toEqual(state)
    expect(b.calls.map((c) => `${c.method} ${c.path}`).slice(0, 2)).toEqual(['POST /api/transport/play', 'GET /api/transport/state'])
    expect(b.calls[0]!.body).toEqual({ from: 1 })
  })

  it.each<[string, Reply, unknown]>([
    ['state route missing', { status: 404, raw: '' }, { mode: 'playing' }],
    ['state unreadable', { status: 200, raw: 'not json' }, { mode: 'playing' }],
    ['state read fails with a code', { status: 400, body: { error: 'x', code: 'busy' } }, { mode: 'playing' }],
    ['state network failure', 'network', { mode: 'playing' }],
  ])('engineCommand after a done command, %s: the command answer, no fallback', async (_, stateReply, expected) => {
    fakeBackend({
      '/api/transport/play': { status: 200, body: { mode: 'playing' } },
      '/api/transport/state': stateReply,
    })
    const fallback = vi.fn(async () => 'fallback')
    await expect(engineCommand('/transport/play', {}, fallback)).resolves.toEqual(expected)
    expect(fallback).not.toHaveBeenCalled()
  })

  it.each<[string, () => Promise<unknown>, string]>([
    ['engineState', () => engineState(), 'unknown engine route /api/transport/state'],
    ['engineCommand', () => engineCommand('/transport/x', {}), 'unknown engine route /transport/x'],
    ['engineCall', () => engineCall('/a', {}), 'unknown engine route /a'],
    ['engineQuery', () => engineQuery('/q'), 'unknown engine route /q'],
  ])('%s of an unknown route raises not_found', async (_, call, message) => {
    fakeBackend({})
    await expect(call()).rejects.toMatchObject({ name: 'ApiError', code: 'not_found', message })
  })

  it('an unknown route with a fallback runs it; a coded 404 does not', async () => {
    fakeBackend({ '/api/q': [{ status: 404, raw: '' }, { status: 404, body: { error: 'gone', code: 'song.missing' } }] })
    await expect(engineQuery('/q', async () => 'fb')).resolves.toBe('fb')
    await expect(engineQuery('/q', async () => 'fb')).rejects.toMatchObject({ code: 'song.missing' })
  })

  it('engineQuery GETs, engineCall POSTs and returns the answer', async () => {
    const b = fakeBackend({ '/api/a': { status: 200, body: { v: 1 } }, '/api/q': { status: 200, body: { v: 2 } } })
    await expect(engineCall('/a', { x: 1 })).resolves.toEqual({ v: 1 })
    await expect(engineQuery('/q')).resolves.toEqual({ v: 2 })
    expect(b.calls.map((c) => c.method)).toEqual(['POST', 'GET'])
  })
})

describe('engine calls through the desktop bridge', () => {
  it.each<[string, () => Promise<unknown>, [string, unknown?][]]>([
    ['engineState', () => engineState(), [['transport_state']]],
    ['engineCommand', () => engineCommand('/transport/stop', { a: 1 }), [['transport_command', { path: '/transport/stop', body: { a: 1 } }], ['transport_state']]],
    ['engineCall', () => engineCall('/x', null), [['transport_command', { path: '/x', body: null }]]],
    ['engineQuery', () => engineQuery('/y'), [['transport_query', { path: '/y' }]]],
  ])('%s', async (_, call, expected) => {
    const invoke = vi.fn(async (command: string, _args?: unknown) => (command === 'transport_state' ? { mode: 'stopped' } : { answer: true }))
    window.__CORVANE__ = { core: { invoke } }
    await call()
    expect(invoke.mock.calls.map((c) => (c.length > 1 && c[1] !== undefined ? [c[0], c[1]] : [c[0]]))).toEqual(expected)
  })

  it('bridge errors propagate unchanged', async () => {
    const failure = new Error('shell says no')
    window.__CORVANE__ = { core: { invoke: async () => { throw failure } } }
    await expect(engineState(async () => 'fb')).rejects.toBe(failure)
  })
})

describe('live bridge', () => {
  it('without a bridge invokeLive fails and listenLive gives a no-op', async () => {
    expect(hasLiveBridge()).toBe(false)
    await expect(invokeLive('live_watch_spectrum')).rejects.toThrow(/no desktop bridge/)
    const off = await listenLive('live://meters', () => undefined)
    expect(off()).toBeUndefined()
  })

  it('listenLive hands the payload only; capture preview is not traced', async () => {
    const handlers: ((e: { payload: unknown }) => void)[] = []
    window.__CORVANE__ = {
      core: { invoke: async () => 'ok' },
      event: { listen: async (_: string, h: (e: { payload: unknown }) => void) => { handlers.push(h); return () => undefined } },
    }
    expect(hasLiveBridge()).toBe(true)
    const seen: unknown[] = []
    await listenLive('live://meters', (p) => seen.push(p))
    handlers[0]!({ payload: { peak: -6 } })
    expect(seen).toEqual([{ peak: -6 }])
    await invokeLive('live_capture_preview')
    await invokeLive('live_insert', { param: 'x' })
    expect(pendingTraces().map((t) => t.event.replace(/\d+ ms$/, 'N ms'))).toEqual(['bridge live_insert N ms'])
  })
})

describe('backend routes', () => {
  it.each<[string, Reply, 'data' | 'fail', 'done' | 'fail']>([
    ['200 with body', { status: 200, body: { theme: 'ember' } }, 'data', 'done'],
    ['204', { status: 204 }, 'fail', 'done'],
    ['400 with error', { status: 400, body: { error: 'nope', code: 'x', params: { n: 1 } } }, 'fail', 'fail'],
  ])('%s', async (_, reply, dataOutcome, doneOutcome) => {
    fakeBackend({ '/api/preferences': [reply, reply] })
    const data = expectData(http.GET('/api/preferences'))
    if (dataOutcome === 'data') await expect(data).resolves.toEqual({ theme: 'ember' })
    else await expect(data).rejects.toBeInstanceOf(ApiError)
    const done = expectDone(http.GET('/api/preferences'))
    if (doneOutcome === 'done') await expect(done).resolves.toBeUndefined()
    else await expect(done).rejects.toMatchObject({ message: 'nope', code: 'x', params: { n: 1 } })
  })

  it('a 204 fails expectData with the status text', async () => {
    fakeBackend({ '/api/preferences': { status: 204, statusText: 'No Content' } })
    await expect(expectData(http.GET('/api/preferences'))).rejects.toMatchObject({ message: 'No Content' })
  })
})

describe('traces', () => {
  it('two events 100 ms apart go in one POST about 300 ms after the first', async () => {
    const b = fakeBackend({ '/api/trace': { status: 200, body: {} } })
    traceEvent('one')
    vi.advanceTimersByTime(100)
    traceEvent('two')
    vi.advanceTimersByTime(199)
    expect(b.tracePosts()).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(b.tracePosts()).toHaveLength(1)
    expect((b.tracePosts()[0]!.body as { events: { event: string }[] }).events.map((e) => e.event)).toEqual(['one', 'two'])
  })

  it('a burst of 100 traced calls makes one POST per 300 ms', async () => {
    const b = fakeBackend({ '/api/trace': { status: 200, body: {} } })
    await Promise.all(Array.from({ length: 100 }, (_, i) => traced(`call ${i}`, async () => i)))
    await vi.advanceTimersByTimeAsync(300)
    expect(b.tracePosts()).toHaveLength(1)
    expect((b.tracePosts()[0]!.body as { events: unknown[] }).events).toHaveLength(100)
  })

  it('a failed trace POST is ignored and not sent again', async () => {
    const b = fakeBackend({ '/api/trace': 'network' })
    traceEvent('lost')
    await vi.advanceTimersByTimeAsync(300)
    await vi.advanceTimersByTimeAsync(600)
    expect(b.tracePosts()).toHaveLength(1)
  })

  it('traced notes failures with the message and rethrows', async () => {
    const failure = new Error('bad thing')
    await expect(traced('job', async () => { throw failure })).rejects.toBe(failure)
    expect(pendingTraces().at(-1)!.event).toMatch(/^job failed: bad thing \d+ ms$/)
  })

  it('non-GET requests of the typed client are traced with path and status', async () => {
    fakeBackend({ '/api/preferences': { status: 200, body: {} } })
    await http.GET('/api/preferences')
    await http.POST('/api/preferences', { body: { theme: 'night' } })
    expect(pendingTraces().map((t) => t.event)).toEqual([expect.stringMatching(/^POST \/api\/preferences -> 200 \d+ ms$/)])
  })
})
