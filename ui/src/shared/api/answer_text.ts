// One request read to its status, headers and body text: what the answer reader's worker does for
// the page, kept apart so that it can be tested without a worker.
import { KEY_HEADER } from './page_key'

export interface TextRequest { id: number; path: string; method: 'GET' | 'POST'; body?: string; key?: string }
export interface TextAnswer { ok: boolean; status: number; statusText: string; headers: [string, string][]; text: string }
export type TextReply = { id: number; answer: TextAnswer } | { id: number; failure: string }

/**
 * Sends the request with `send` (fetch) and reads its whole answer as text; a failed send is a
 * `failure`. `sent` is called once the request is on its way.
 */
export async function readAnswer(request: TextRequest, send: typeof fetch, base: string, sent: () => void = () => undefined): Promise<TextReply> {
  try {
    const headers: Record<string, string> = request.body === undefined ? {} : { 'Content-Type': 'application/json' }
    if (request.key) headers[KEY_HEADER] = request.key
    const init: RequestInit = request.body === undefined
      ? { method: request.method, ...(request.key ? { headers } : {}) }
      : { method: request.method, headers, body: request.body }
    const answer = send(new URL(request.path, base).href, init)
    sent()
    const response = await answer
    const text = await response.text()
    return {
      id: request.id,
      answer: { ok: response.ok, status: response.status, statusText: response.statusText, headers: [...response.headers], text },
    }
  } catch (error) {
    return { id: request.id, failure: error instanceof Error ? error.message : String(error) }
  }
}
