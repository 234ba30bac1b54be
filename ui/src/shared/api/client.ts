import createClient, { type Middleware } from 'openapi-fetch'
import { bridgeInvoke } from './bridge'
import { ApiError, bodyHasCode, errorFromBody, paramTexts } from './errors'
import type { Edit, EditResponse, Preferences } from './paths'
import type { apiPaths } from './studio_paths'
import { traceEvent, traced } from './trace'
import { readText } from './answer_reader'
import { keyedFetch } from './page_key'

const started = new Map<string, number>()

/** Notes method, path, status and time of every request but GET. */
const traceMiddleware: Middleware = {
  onRequest({ request, id }) {
    if (request.method !== 'GET') started.set(id, performance.now())
  },
  onResponse({ request, response, id }) {
    const start = started.get(id)
    if (start === undefined) return
    started.delete(id)
    const path = new URL(request.url, 'http://page.invalid').pathname
    traceEvent(`${request.method} ${path} -> ${response.status} ${Math.round(performance.now() - start)} ms`)
  },
  onError({ id }) {
    started.delete(id)
  },
}

export const http = createClient<apiPaths>({
  baseUrl: typeof location !== 'undefined' && location.origin !== 'null' ? location.origin : 'http://localhost',
  // Looked up per request so that a page (or a test) can replace fetch.
  fetch: (request: Request) => keyedFetch(request),
})
http.use(traceMiddleware)

export interface FetchResult {
  data?: unknown
  error?: unknown
  response: Response
}

function hasBody(response: Response, method: string | undefined): boolean {
  if (response.status === 204 || method === 'HEAD') return false
  const length = response.headers.get('Content-Length')
  const chunked = (response.headers.get('Transfer-Encoding') ?? '').includes('chunked')
  return !(length === '0' && !chunked)
}

/** The parsed body of a successful answer; anything else raises an ApiError. */
export async function expectData<T>(request: Promise<FetchResult>, method?: string): Promise<T> {
  const { data, error, response } = await request
  if (response.ok && hasBody(response, method) && data !== undefined) return data as T
  throw errorFromBody(error, response.statusText, false)
}

export async function expectDone(request: Promise<FetchResult>): Promise<void> {
  const { error, response } = await request
  if (response.ok) return
  throw errorFromBody(error, response.statusText, false)
}

class NetworkFailure extends Error {}

async function readJson(response: Response): Promise<unknown> {
  try {
    const text = await response.text()
    return text === '' ? undefined : JSON.parse(text)
  } catch {
    return undefined
  }
}

/** How an edit's answer is fetched: its status and parsed JSON body. */
export type Sender = (path: string, body?: unknown) => Promise<{ response: { ok: boolean; status: number; statusText: string }; body: unknown }>

async function send(path: string, body?: unknown): Promise<{ response: Response; body: unknown }> {
  let response: Response
  try {
    response = await keyedFetch(path, body === undefined
      ? { method: 'GET' }
      : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  } catch (error) {
    throw new NetworkFailure(error instanceof Error ? error.message : String(error))
  }
  return { response, body: await readJson(response) }
}

const parsed = (text: string): unknown => {
  try {
    return text === '' ? undefined : JSON.parse(text)
  } catch {
    return undefined
  }
}

/** `send` with the answer downloaded and decoded off the page's thread (for large answers). */
export const sendOffThread: Sender = async (path, body) => {
  try {
    const answer = await readText(path, body)
    return { response: answer, body: parsed(answer.text) }
  } catch (error) {
    throw new NetworkFailure(error instanceof Error ? error.message : String(error))
  }
}

/**
 * A GET as the typed client answers it (`data` on success, else `error`), with the body downloaded
 * and decoded off the page's thread (for large answers).
 */
export async function getOffThread(path: string): Promise<FetchResult> {
  const answer = await readText(path)
  const headers = new Headers(answer.headers)
  const response = new Response(null, { status: answer.status, statusText: answer.statusText, headers })
  const length = headers.get('Content-Length')
  if (answer.status === 204 || (length === '0' && !headers.get('Transfer-Encoding')?.includes('chunked'))) {
    return answer.ok ? { data: undefined, response } : { error: undefined, response }
  }
  // Without a length an empty body is no data; with one it must parse.
  if (answer.ok) return { data: answer.text === '' && !length ? undefined : JSON.parse(answer.text), response }
  let error: unknown = answer.text
  try {
    error = JSON.parse(answer.text)
  } catch {
    // A body that is no JSON stays text.
  }
  return { error, response }
}

function unwrapEdit(answer: unknown): unknown {
  const reply = (answer ?? {}) as EditResponse
  if (reply.refused) {
    const key = String(reply.refused.key)
    throw new ApiError(key, key, paramTexts(reply.refused.params))
  }
  return reply.detail ?? null
}

export type Fallback<T> = () => Promise<T>

export function studioEdit<T = unknown>(song: string | null, edit: Edit, fallback?: Fallback<T>, sender: Sender = send): Promise<T> {
  return traced(`studio ${edit.family ?? 'edit'}`, async () => {
    const invoke = bridgeInvoke()
    if (invoke) return unwrapEdit(await invoke('studio_edit', { song, edit })) as T
    let answer: Awaited<ReturnType<Sender>>
    try {
      answer = await sender('/api/session/edit', { song, edit })
    } catch (error) {
      if (error instanceof NetworkFailure && fallback) return fallback()
      throw error
    }
    const { response, body } = answer
    if (!response.ok) {
      if (response.status === 404 && !bodyHasCode(body) && fallback) return fallback()
      throw errorFromBody(body, response.statusText, true)
    }
    return unwrapEdit(body) as T
  })
}

/** An edit whose answer is the whole session, reading it afterwards when the edit did not. */
export async function editForSession<T = unknown>(song: string, edit: Edit, fallback?: Fallback<T>): Promise<T> {
  const detail = await studioEdit<unknown>(song, edit, fallback)
  if (detail && typeof detail === 'object' && 'tracks' in detail) return detail as T
  const info = await studioEdit<unknown>(song, { family: 'read', what: 'info' })
  if (info === null || info === undefined) throw new Error('no session info for ' + song)
  return info as T
}

export function isTransportState(value: unknown): boolean {
  return !!value && typeof value === 'object' && !Array.isArray(value) && 'mode' in value
}

const UNKNOWN = Symbol('unknown route')

/** One engine request over HTTP: the answer, or UNKNOWN for a route this backend lacks. */
async function engineHttp(path: string, body?: unknown): Promise<unknown> {
  let answer: { response: Response; body: unknown }
  try {
    answer = await send('/api' + path, body)
  } catch (error) {
    if (error instanceof NetworkFailure) return UNKNOWN
    throw error
  }
  if (answer.response.ok) return answer.body
  if (answer.response.status === 404 && !bodyHasCode(answer.body)) return UNKNOWN
  throw errorFromBody(answer.body, answer.response.statusText, true)
}

function unknownRoute<T>(path: string, fallback?: Fallback<T>): Promise<T> {
  if (fallback) return fallback()
  return Promise.reject(new ApiError('unknown engine route ' + path, 'not_found'))
}

const STATE_PATH = '/transport/state'

export async function engineState<T = unknown>(fallback?: Fallback<T>): Promise<T> {
  const invoke = bridgeInvoke()
  if (invoke) return (await invoke('transport_state')) as T
  const answer = await engineHttp(STATE_PATH)
  return answer === UNKNOWN ? unknownRoute('/api' + STATE_PATH, fallback) : (answer as T)
}

export function engineCommand<T = unknown>(path: string, body: unknown, fallback?: Fallback<T>): Promise<T> {
  return traced(`transport ${path}`, async () => {
    const invoke = bridgeInvoke()
    if (invoke) {
      await invoke('transport_command', { path, body })
      return (await invoke('transport_state')) as T
    }
    const answer = await engineHttp(path, body ?? {})
    if (answer === UNKNOWN) return unknownRoute(path, fallback)
    // The command has acted: never fall back (acting twice) nor report it as failed.
    let state: unknown = UNKNOWN
    try {
      state = await engineHttp(STATE_PATH)
    } catch {
      state = UNKNOWN
    }
    if (state !== UNKNOWN && isTransportState(state)) return state as T
    return answer as T
  })
}

export function engineCall<T = unknown>(path: string, body: unknown, fallback?: Fallback<T>): Promise<T> {
  return traced(`transport ${path}`, async () => {
    const invoke = bridgeInvoke()
    if (invoke) return (await invoke('transport_command', { path, body })) as T
    const answer = await engineHttp(path, body ?? {})
    return answer === UNKNOWN ? unknownRoute(path, fallback) : (answer as T)
  })
}

export function engineQuery<T = unknown>(path: string, fallback?: Fallback<T>): Promise<T> {
  return traced(`transport GET ${path}`, async () => {
    const invoke = bridgeInvoke()
    if (invoke) return (await invoke('transport_query', { path })) as T
    const answer = await engineHttp(path)
    return answer === UNKNOWN ? unknownRoute(path, fallback) : (answer as T)
  })
}

/** The backend preferences: saved when something is given, else read. */
export function preferences(change: Preferences = {}): Promise<Preferences> {
  if (change.language !== undefined || change.theme !== undefined) {
    return expectData<Preferences>(http.POST('/api/preferences', { body: change }))
  }
  return expectData<Preferences>(http.GET('/api/preferences'))
}
