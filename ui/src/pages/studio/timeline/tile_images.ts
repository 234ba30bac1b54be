// Images of drawn lane tiles, encoded by one shared worker. Without a GPU the compositor copies
// every shown canvas at each commit, changed or not; an image is decoded once and then only drawn.

import type { LanePicture } from './lane_canvas'

type Done = (url: string, bitmap?: ImageBitmap) => void
let worker: Worker | null | undefined
let nextId = 0
const waiting = new Map<number, Done>()

function encoder(): Worker | null {
  if (worker !== undefined) return worker
  worker = null
  if (typeof Worker !== 'function' || typeof OffscreenCanvas !== 'function' || typeof createImageBitmap !== 'function') return worker
  try {
    const started = new Worker(new URL('./tile_encoder.ts', import.meta.url), { type: 'module' })
    started.onmessage = (event: MessageEvent<{ id: number; url: string; bitmap?: ImageBitmap }>) => {
      const done = waiting.get(event.data.id)
      waiting.delete(event.data.id)
      if (done) done(event.data.url, event.data.bitmap)
      else {
        event.data.bitmap?.close()
        releaseImage(event.data.url)
      }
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

/**
 * Asks the worker to draw `picture` on a `width` × `height` surface at `ratio` device pixels per
 * pixel; `done` gets the image's address and a bitmap of the drawing (for the page's canvas), or ''
 * when none could be made. False when drawings cannot be made there.
 */
export function requestDrawing(picture: LanePicture, ratio: number, width: number, height: number, done: Done): boolean {
  const w = encoder()
  if (!w) return false
  const id = ++nextId
  waiting.set(id, done)
  w.postMessage({ id, picture, ratio, width, height })
  return true
}

// When the timeline last scrolled: tiles needed while it moves are drawn by the worker, so that a
// scroll frame does not wait for them; a still timeline draws them on the page at once.
let lastMotion = -Infinity
const STILL_MS = 400

/** Notes that the timeline moves (a scroll or zoom). */
export function noteMotion(): void {
  lastMotion = performance.now()
}

/** Whether the timeline has moved within the last moments. */
export const moving = () => performance.now() - lastMotion < STILL_MS

/** Frees an image address handed out by `requestImage`. */
export function releaseImage(url: string): void {
  if (url) worker?.postMessage({ revoke: url })
}
