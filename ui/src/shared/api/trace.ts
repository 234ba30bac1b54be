import { keyedFetch } from './page_key'

export interface TraceEvent {
  at_ms: number
  event: string
}

const FLUSH_MS = 300

let pending: TraceEvent[] = []
let timer: ReturnType<typeof setTimeout> | undefined

/** Notes one trace line; lines are sent in batches at most every 300 ms. */
export function traceEvent(text: string): void {
  pending.push({ at_ms: Date.now(), event: text })
  if (timer === undefined) timer = setTimeout(flushTraces, FLUSH_MS)
}

export function flushTraces(): void {
  if (timer !== undefined) clearTimeout(timer)
  timer = undefined
  const events = pending
  pending = []
  if (events.length === 0 || typeof fetch !== 'function') return
  try {
    keyedFetch('/api/trace', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ events }),
    }).catch(() => undefined)
  } catch {
    // Traces never report a failure.
  }
}

export function pendingTraces(): readonly TraceEvent[] {
  return pending
}

function failureText(error: unknown): string {
  if (error instanceof Error) return error.message
  return String(error)
}

/** Runs the action and notes how long it took, or that it failed. */
export async function traced<T>(label: string, action: () => Promise<T>): Promise<T> {
  const start = performance.now()
  try {
    const result = await action()
    traceEvent(`${label} ${Math.round(performance.now() - start)} ms`)
    return result
  } catch (error) {
    traceEvent(`${label} failed: ${failureText(error)} ${Math.round(performance.now() - start)} ms`)
    throw error
  }
}
