// The page's own work per frame, from a Chromium trace: headless Chromium delivers frames about every
// 17 ms however little a page does, so frame intervals show the display's pacing; the busy time of the
// page's threads between one frame's start and the next shows what the page itself costs a frame.

import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'toplevel']

/**
 * Runs `body` while tracing `page`; answers its result and, per frame of the page's renderer, the busy
 * milliseconds of its main thread as wall time (`main`) and as the thread's own CPU time (`mainCpu`: on a
 * loaded machine a thread waiting for a processor is not the page's work), and the CPU time of its
 * compositor thread (`compositor`) and of its raster workers summed (`raster`).
 * @template T
 * @param {import('playwright-core').Browser} browser
 * @param {import('playwright-core').Page} page
 * @param {() => Promise<T>} body
 * @returns {Promise<{ result: T, main: number[], mainCpu: number[], compositor: number[], raster: number[] }>}
 */
export async function traceFrameWork(browser, page, body) {
  const { result, events } = await recordTrace(browser, page, body)
  return { result, ...frameWork(events) }
}

/**
 * Runs `body` while tracing `page` with the frame and task categories; answers its result and the
 * trace's events.
 * @template T
 * @param {import('playwright-core').Browser} browser
 * @param {import('playwright-core').Page} page
 * @param {() => Promise<T>} body
 * @returns {Promise<{ result: T, events: any[] }>}
 */
export async function recordTrace(browser, page, body) {
  const extra = process.env.CORVANE_TRACE_CATEGORIES?.split(',').filter(Boolean) ?? []
  await browser.startTracing(page, { categories: [...CATEGORIES, ...extra] })
  const result = await body()
  const trace = await browser.stopTracing()
  // CORVANE_TRACE_DIR keeps each trace (with CORVANE_TRACE_CATEGORIES' categories besides) for a closer look (chrome://tracing or the DevTools performance panel).
  if (process.env.CORVANE_TRACE_DIR) {
    mkdirSync(process.env.CORVANE_TRACE_DIR, { recursive: true })
    writeFileSync(join(process.env.CORVANE_TRACE_DIR, `trace-${Date.now()}.json`), trace)
  }
  return { result, events: JSON.parse(trace.toString()).traceEvents }
}

/** Per-frame busy times of the traced page's renderer threads (see `traceFrameWork`). */
export function frameWork(events) {
  const names = new Map()
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name)
  const started = events.find((e) => e.name === 'TracingStartedInBrowser')
  const pid = started?.args?.data?.frames?.find((f) => f.isOutermostMainFrame ?? true)?.processId
  const threadOf = (e) => (e.pid === pid ? names.get(`${e.pid}:${e.tid}`) ?? '' : '')
  const frames = events.filter((e) => e.name === 'BeginFrame' && threadOf(e) === 'Compositor').map((e) => e.ts).sort((a, b) => a - b)
  // Top-level tasks per thread: [start, end, CPU share of the wall time].
  const tasks = { main: new Map(), compositor: new Map(), raster: new Map() }
  for (const e of events) {
    if (e.ph !== 'X' || !TASKS.has(e.name) || !e.dur) continue
    const thread = threadOf(e)
    const kind = thread === 'CrRendererMain' ? 'main' : thread === 'Compositor' ? 'compositor'
      : e.name !== 'ThreadControllerImpl::RunTask' && /^(CompositorTileWorker|ThreadPoolForegroundWorker)/.test(thread) ? 'raster' : undefined
    if (!kind) continue
    const list = tasks[kind].get(e.tid) ?? []
    tasks[kind].set(e.tid, list)
    list.push([e.ts, e.ts + e.dur, Math.min(1, (e.tdur ?? e.dur) / e.dur)])
  }
  const perFrame = (byThread, cpu) => {
    const out = frames.slice(1).map(() => 0)
    for (const list of byThread.values()) {
      list.sort((a, b) => a[0] - b[0] || b[1] - a[1])
      let end = -Infinity
      let frame = 0
      for (const [s, e, share] of list) {
        if (e <= end) continue // nested in the task before
        end = e
        while (frame + 1 < frames.length && frames[frame + 1] <= s) frame++
        for (let f = frame; f + 1 < frames.length && frames[f] < e; f++) {
          const overlap = Math.min(e, frames[f + 1]) - Math.max(s, frames[f])
          if (overlap > 0) out[f] += (cpu ? overlap * share : overlap) / 1000
        }
      }
    }
    return out
  }
  return {
    main: perFrame(tasks.main, false), mainCpu: perFrame(tasks.main, true),
    compositor: perFrame(tasks.compositor, true), raster: perFrame(tasks.raster, true),
  }
}

const TASKS = new Set(['ThreadControllerImpl::RunTask', 'TaskGraphRunner::RunTask', 'SingleThreadTaskGraphRunner::RunTaskWithLockAcquired'])
