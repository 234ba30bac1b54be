// Images of drawn lane tiles, encoded by one shared worker. Without a GPU the compositor copies
// every shown canvas at each commit, changed or not; an image is decoded once and then only drawn.

type Done = (url: string) => void
let worker: Worker | null | undefined
let nextId = 0
const waiting = new Map<number, Done>()

function encoder(): Worker | null {
  if (worker !== undefined) return worker
  worker = null
  if (typeof Worker !== 'function' || typeof OffscreenCanvas !== 'function' || typeof createImageBitmap !== 'function') return worker
  try {
    const started = new Worker(new URL('./tile_encoder.ts', import.meta.url), { type: 'module' })
    started.onmessage = (event: MessageEvent<{ id: number; url: string }>) => {
      const done = waiting.get(event.data.id)
      waiting.delete(event.data.id)
      if (done) done(event.data.url)
      else releaseImage(event.data.url)
    }
    // A worker that cannot run leaves the canvases shown.
    started.onerror = () => {
      worker = null
      for (const done of waiting.values()) done('')
      waiting.clear()
    }
    worker = started
  } catch {
    worker = null
  }
  return worker
}

/**
 * Asks for an image of `canvas` as it is now; `done` gets its address, or '' when none could be
 * made. False when images cannot be made here (the canvas is then what is shown).
 */
export function requestImage(canvas: HTMLCanvasElement, done: Done): boolean {
  const w = encoder()
  if (!w) return false
  const id = ++nextId
  waiting.set(id, done)
  createImageBitmap(canvas).then(
    (bitmap) => w.postMessage({ id, bitmap }, [bitmap]),
    () => {
      waiting.delete(id)
      done('')
    },
  )
  return true
}

/** Frees an image address handed out by `requestImage`. */
export function releaseImage(url: string): void {
  if (url) worker?.postMessage({ revoke: url })
}
