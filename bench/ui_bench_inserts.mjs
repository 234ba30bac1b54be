// ui_bench_inserts: the insert window of an equaliser in Chromium, on the real engine and backend:
// first paint of the window, and frame times while the live spectra stream in (about 30 a second)
// over a looping take. With vsync and the frame-rate limit off, Chromium begins the next frame as soon
// as one is drawn; but a frame with nothing new in it draws nothing, and the renderer's compositor then
// holds it to its 60 Hz deadline before beginning the next (an empty page shows the same ~17 ms, measured
// beside). The spectra change at most 30 times a second, so about half the animation frames are such
// waits. The frame time is therefore read from a trace, per frame the compositor drew or dropped: from
// its begin-frame to the next one. The animation-frame intervals of every frame are printed beside, and
// the trace also gives the page's own main-thread CPU time per frame.
//   node bench/ui_bench_inserts.mjs [--smoke]
// The smoke run (CTest's ui_bench_inserts_smoke) measures briefly.

import { join } from 'node:path'
import { launchBrowser, openPage, readSession, songFolder, startStudio, synthTake, withPage, writeSession } from '../ui/browser/harness.mjs'
import { emptyPageFrames, figureTable, percentile, smoke } from './ui_bench_support.mjs'
import { frameWork, recordTrace } from './ui_bench_trace.mjs'

const PAINTS = smoke ? 2 : 7
const STREAM_MS = smoke ? 1500 : 5000
const SONG = 'bench'

const studio = await startStudio()
const browser = await launchBrowser({ unpaced: true })
async function engine(path, body) {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}${path}`, {
    method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })
  const text = await r.text()
  if (!r.ok) throw new Error(`${path}: ${r.status} ${text}`)
  return text ? JSON.parse(text) : {}
}
const edit = (e) => engine('/session/edit_by_song', { song: SONG, edit: e })
const { report, print } = figureTable()

/** Runs `body` while tracing `page`: its result, the page's work per frame, and its frames as drawn. */
async function traced(page, body) {
  const { result, events } = await recordTrace(browser, page, body)
  return { result, work: frameWork(events), ...drawnFrames(events) }
}

/**
 * The page renderer's frames, from one begin-frame of its compositor to the next, in milliseconds:
 * `drawn` those in which the compositor drew a frame or dropped one it could not finish in time, `idle`
 * those in which it had nothing new to draw and waited for its deadline.
 */
function drawnFrames(events) {
  const names = new Map()
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name)
  const started = events.find((e) => e.name === 'TracingStartedInBrowser')
  const pid = started?.args?.data?.frames?.find((f) => f.isOutermostMainFrame ?? true)?.processId
  const marks = (...wanted) => events
    .filter((e) => e.pid === pid && wanted.includes(e.name) && names.get(`${e.pid}:${e.tid}`) === 'Compositor')
    .map((e) => e.ts).sort((a, b) => a - b)
  const begins = marks('BeginFrame')
  const shown = marks('DrawFrame', 'DroppedFrame')
  const drawn = []
  const idle = []
  for (let i = 0, k = 0; i + 1 < begins.length; i++) {
    while (k < shown.length && shown[k] < begins[i]) k++
    ;(k < shown.length && shown[k] < begins[i + 1] ? drawn : idle).push((begins[i + 1] - begins[i]) / 1000)
  }
  return { drawn, idle }
}

try {
  await edit({ family: 'song', op: 'create', name: SONG, bpm: 120, sample_rate: 48000 })
  await edit({ family: 'tracks', op: 'add', name: 'Voix', kind: 'audio', channels: 1, input: null })
  const id = String((await edit({ family: 'inserts', op: 'add', name: 'Voix', kind: 'eq', path: '' })).detail.id)
  // A take of pink noise as the track's one clip, played in a loop.
  synthTake(join(songFolder(studio, SONG), 'takes', 'noise.wav'), ['synth', '8', 'pinknoise', 'vol', '0.3'], { bits: 24 })
  const doc = readSession(studio, SONG)
  doc.tracks[0].takes = [{ file: 'takes/noise.wav', start_bar: 1, date: '2026-12-19T10:00:00' }]
  doc.tracks[0].clips = [{ take: 0, position_s: 0, start_s: 0, duration_s: 8, gain_db: 0, fade_in_s: 0.01, fade_out_s: 0.01, name: 'bruit' }]
  writeSession(studio, SONG, doc)
  await engine('/transport/prepare_by_song', { song: SONG })
  const hash = `#/insert/${SONG}/Voix/${encodeURIComponent(id)}`

  const paints = []
  for (let i = 0; i < PAINTS; i++) {
    paints.push(await withPage(browser, `bench insert paint ${i}`, async (page) => {
      // The page notes when the curve is in the document, and the paint is the frame after it: the
      // harness's own round trips to find it are no part of the window's first paint.
      await page.addInitScript(() => {
        new MutationObserver((_, observer) => {
          if (!document.querySelector('[data-testid=eq-total]')) return
          observer.disconnect()
          requestAnimationFrame(() => { window.__painted = performance.now() })
        }).observe(document, { childList: true, subtree: true })
      })
      await openPage(page, studio, hash)
      await page.getByTestId('eq-total').waitFor({ state: 'attached', timeout: 20000 })
      await page.waitForFunction(() => typeof window.__painted === 'number', null, { timeout: 20000 })
      return page.evaluate(() => ({
        painted: window.__painted,
        // When the page's script began to run: what the window's own work starts from.
        started: performance.getEntriesByType('navigation')[0]?.domInteractive ?? 0,
      }))
    }))
  }
  const paint = percentile(paints.map((p) => p.painted), 50)
  const started = percentile(paints.map((p) => p.started), 50)
  report(`insert window first paint (median of ${PAINTS})`, paint, 'ms', '≤ 500', paint <= 500,
    `page script started at ${started.toFixed(0)} ms; each: ${paints.map((p) => p.painted.toFixed(0)).join(', ')} ms`)

  let playing = false
  const measure = (page) => page.evaluate(async (ms) => {
      let updates = 0
      const pre = document.querySelector('[data-testid=eq-pre]')
      const observer = new MutationObserver(() => { updates++ })
      if (pre) observer.observe(pre, { attributes: true, attributeFilter: ['d'] })
      const frames = []
      const start = performance.now()
      let last = start
      while (performance.now() - start < ms) {
        await new Promise((resolve) => requestAnimationFrame(resolve))
        const now = performance.now()
        frames.push(now - last)
        last = now
      }
      observer.disconnect()
      return { frames, updates, seconds: (performance.now() - start) / 1000, watched: !!pre }
    }, STREAM_MS)
  const [still, run] = await withPage(browser, 'bench insert spectra', async (page) => {
    await page.setViewportSize({ width: 980, height: 590 })
    await openPage(page, studio, hash)
    await page.getByTestId('eq-total').waitFor({ state: 'attached', timeout: 20000 })
    await page.waitForTimeout(800)
    // The same window stopped first, as the peer figure: nothing moves in it.
    const quiet = await traced(page, () => measure(page))
    playing = true
    try {
      await engine('/transport/pass_by_song', {
        song: SONG, start_bar: 1, end_bar: 5, loop: true, metronome: false, snapping: 'free', hear_previous: true, punch_at_start: false,
      })
    } catch (error) {
      playing = false
      console.log('no playback:', String(error).slice(0, 200))
    }
    await page.waitForTimeout(800)
    const streaming = await traced(page, () => measure(page))
    return [{ ...quiet.result, ...quiet }, { ...streaming.result, ...streaming }]
  })
  // The floor: an empty page in the same browser, nothing changing in it.
  const floor = await emptyPageFrames(browser, smoke ? 30 : 120)
  const rate = run.updates / run.seconds
  report('spectrum redraws while streaming', rate, '/s', '≈ 30 /s', rate >= 20, `${playing ? 'playing a loop' : 'stopped'}${run.watched ? '' : ', no spectrum drawn'}`)
  const p95 = percentile(run.drawn, 95)
  report('EQ window frame time p95 with spectra', p95, 'ms', '≤ 16', p95 <= 16,
    `frames drawn: ${run.drawn.length} over ${run.seconds.toFixed(1)} s, p50 ${percentile(run.drawn, 50).toFixed(1)} ms, max ${Math.max(...run.drawn).toFixed(1)} ms`)
  report('  animation-frame interval p95, every frame', percentile(run.frames, 95), 'ms', 'beside', true,
    `${run.frames.length} frames; ${run.idle.length} had nothing new and waited for the deadline (p50 ${percentile(run.idle, 50).toFixed(1)} ms)`)
  report('same window stopped, frame interval p95 (peer)', percentile(still.frames, 95), 'ms', '—', true,
    `${still.updates} spectrum redraws, ${still.drawn.length} frames drawn of ${still.drawn.length + still.idle.length}`)
  report('floor: empty page, animation-frame interval p50', percentile(floor, 50), 'ms', 'beside', true, `${floor.length} frames, nothing changing`)
  const work = percentile(run.work.mainCpu, 95)
  report('EQ window main-thread CPU per frame p95, spectra', work, 'ms', '≤ 16', work <= 16,
    `wall p95 ${percentile(run.work.main, 95).toFixed(1)} ms, p50 ${percentile(run.work.mainCpu, 50).toFixed(1)} ms, ${run.work.mainCpu.length} frames`)
} finally {
  await browser.close()
  await studio.stop()
}

print()
