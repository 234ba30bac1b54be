// Large answers read by a worker: their download and decoding leave the page's thread free, and the
// page only parses their text. Without a worker, or once it fails, the page reads them itself.
import { readAnswer, type TextAnswer, type TextReply, type TextRequest } from './answer_text'
import { pageKey } from './page_key'
// Built into the page's script: the worker starts without a request of its own.
import AnswerWorker from './answer_worker?worker&inline'

export type { TextAnswer }

type Waiting = { request: TextRequest; resolve: (answer: TextAnswer) => void; reject: (failure: Error) => void }

let worker: Worker | null | undefined
let next = 0
const waiting = new Map<number, Waiting>()
// Requests the worker has not sent yet, and who waits for them to leave.
const unsent = new Set<number>()
let sentWaiters: (() => void)[] = []
function markSent(id: number): void {
  unsent.delete(id)
  if (unsent.size) return
  for (const wake of sentWaiters.splice(0)) wake()
}

const origin = () => (typeof location !== 'undefined' && location.origin !== 'null' ? location.origin : 'http://localhost')

function settle(reply: TextReply, entry: Waiting): void {
  markSent(reply.id)
  if ('answer' in reply) entry.resolve(reply.answer)
  else entry.reject(new TypeError(reply.failure))
}

function readHere(entry: Waiting): void {
  const { id } = entry.request
  void readAnswer(entry.request, (...args) => globalThis.fetch(...args), origin(), () => markSent(id)).then((reply) => settle(reply, entry))
}

function reader(): Worker | null {
  if (worker !== undefined) return worker
  worker = null
  if (typeof Worker !== 'function') return worker
  try {
    const started: Worker = new AnswerWorker()
    started.onmessage = (event: MessageEvent<TextReply | { id: number; sent: true }>) => {
      if ('sent' in event.data) {
        markSent(event.data.id)
        return
      }
      const entry = waiting.get(event.data.id)
      if (!entry) return
      waiting.delete(event.data.id)
      settle(event.data, entry)
    }
    started.onerror = () => {
      // A worker that cannot run: what it was asked, and everything after, is read here.
      worker = null
      started.terminate()
      for (const entry of waiting.values()) readHere(entry)
      waiting.clear()
    }
    worker = started
  } catch {
    worker = null
  }
  return worker
}

// Reads sent before anyone asked for them, each taken by the first read of the same request.
const early = new Map<string, Promise<TextAnswer>>()
const requestKey = (request: TextRequest) => `${request.method} ${request.path}\n${request.body ?? ''}`
const textRequest = (path: string, body?: unknown): TextRequest => {
  const request: TextRequest = body === undefined
    ? { id: ++next, path, method: 'GET' }
    : { id: ++next, path, method: 'POST', body: JSON.stringify(body) }
  const key = pageKey()
  if (key) request.key = key
  return request
}

/** The answer's status, headers and text (a JSON `body` makes it a POST); a failed send rejects with its message. */
export function readText(path: string, body?: unknown): Promise<TextAnswer> {
  const request = textRequest(path, body)
  const key = requestKey(request)
  const sent = early.get(key)
  if (sent) {
    early.delete(key)
    return sent
  }
  return send(request)
}

/**
 * Sends a read before the page asks for it: the first `readText` of the same path and body takes
 * its answer (or failure) instead of sending again. Reads nobody took are dropped by `dropEarlyReads`.
 */
export function sendEarly(path: string, body?: unknown): void {
  const request = textRequest(path, body)
  const key = requestKey(request)
  if (early.has(key)) return
  const started = send(request)
  started.catch(() => undefined)
  early.set(key, started)
}

/** Forgets the early reads nobody took (their answers are not kept). */
export function dropEarlyReads(): void {
  early.clear()
}

function send(request: TextRequest): Promise<TextAnswer> {
  return new Promise((resolve, reject) => {
    const entry = { request, resolve, reject }
    unsent.add(request.id)
    const thread = reader()
    if (!thread) {
      readHere(entry)
      return
    }
    waiting.set(request.id, entry)
    thread.postMessage(request)
  })
}

/**
 * Settles once every request asked for so far is on its way (a worker starting up may hold them),
 * or after `limitMs` at the latest.
 */
export function requestsSent(limitMs = 300): Promise<void> {
  if (!unsent.size) return Promise.resolve()
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limitMs)
    sentWaiters.push(() => {
      clearTimeout(timer)
      resolve()
    })
  })
}

/** Forgets the worker (tests). */
export function resetAnswerReader(): void {
  worker?.terminate()
  worker = undefined
  waiting.clear()
  unsent.clear()
  early.clear()
  for (const wake of sentWaiters.splice(0)) wake()
}
