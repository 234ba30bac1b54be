// ui_timeline: frame times of the studio timeline on a large song (128 tracks of 500 clips, about
// 10 MB of session.json) served by the real engine and backend, in Chromium.
//   node bench/ui_timeline.mjs [--smoke] [--profile]
// The smoke run (CTest's ui_timeline_smoke) uses 16 tracks of 50 clips and short runs.

import { join } from 'node:path'
import { createSong, launchBrowser, openPage, songFolder, startStudio, synthTake, withPage, writeSession } from '../ui/browser/harness.mjs'
import { percentile, smoke, spreadCells } from './ui_bench_support.mjs'
import { startProfile } from './ui_bench_profile.mjs'

const TRACKS = smoke ? 16 : 128
const CLIPS = smoke ? 50 : 500
const SCROLL_FRAMES = smoke ? 30 : 300
const ZOOM_STEPS = smoke ? 6 : 60

const studio = await startStudio()
// Frame pacing off, so that frame times measure the page's work rather than the display.
const browser = await launchBrowser({ unpaced: true })
try {
  const doc = await createSong(studio, 'big')
  synthTake(join(songFolder(studio, 'big'), 'takes', 'take.wav'), ['synth', '2', 'sine', '220'])
  doc.tracks = Array.from({ length: TRACKS }, (_, t) => ({
    name: `track ${t + 1}`, kind: 'audio', channels: 1, input: 1 + (t % 16), mute: false, solo: false, gain_db: 0, pan: 0,
    takes: [{ file: 'takes/take.wav', start_bar: 1, date: '2026-12-19T10:00:00' }],
    clips: Array.from({ length: CLIPS }, (_, c) => ({ take: 0, position_s: c * 2.5, start_s: 0, duration_s: 2, gain_db: 0, fade_in_s: 0.01, fade_out_s: 0.01, name: `clip ${c + 1}` })),
  }))
  const text = writeSession(studio, 'big', doc)

  const figures = await withPage(browser, 'bench timeline', async (page) => {
    await page.setViewportSize({ width: 1600, height: 1000 })
    await page.addInitScript(() => {
      sessionStorage.setItem('studio-last-song', 'big')
      window.__longTasks = []
      performance.setResourceTimingBufferSize(100000)
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration }) }).observe({ type: 'longtask', buffered: true })
    })
    const openProfile = await startProfile(page)
    const opened = Date.now()
    await openPage(page, studio)
    await page.getByTestId('audio-clip').first().waitFor({ timeout: 120000 })
    const openMs = Date.now() - opened
    await page.waitForTimeout(500)
    await openProfile.stop('opening the song')
    // Long tasks count from here: the observer reports a task once it has ended, so one begun while the
    // song opened can be reported after this point and is not the scroll's or the zoom's.
    const measuredFrom = await page.evaluate(() => performance.now())

    // The page may read its large answers on a worker: those requests are in the worker's resource
    // timing, moved here onto the page's clock.
    const workerPeaks = []
    for (const worker of page.workers()) {
      workerPeaks.push(...await worker.evaluate(() => performance.getEntriesByType('resource')
        .filter((e) => e.name.includes('/peaks'))
        .map((e) => ({ at: performance.timeOrigin + e.responseEnd, bytes: e.decodedBodySize, duration: e.duration }))).catch(() => []))
    }
    const scrollProfile = await startProfile(page)
    const { times: scroll, longest: longestScroll } = await page.evaluate(async ([frames, fromWorkers]) => {
      const canvas = document.querySelector('[data-testid=timeline-canvas]')
      const times = []
      const ends = []
      let last = performance.now()
      for (let i = 0; i < frames; i++) {
        canvas.scrollLeft += 20
        await new Promise((resolve) => requestAnimationFrame(resolve))
        const now = performance.now()
        times.push(now - last)
        ends.push(now)
        last = now
      }
      // Whether the longest frame is the one in which the waveform overview arrived.
      const k = times.indexOf(Math.max(...times))
      const entries = performance.getEntriesByType('resource').filter((e) => e.name.includes('/peaks'))
        .map((e) => ({ at: e.responseEnd, bytes: e.decodedBodySize, duration: e.duration }))
        .concat(fromWorkers.map((e) => ({ ...e, at: e.at - performance.timeOrigin })))
      const peaks = entries.map((e) => e.at)
      const sizes = entries.map((e) => `${(e.bytes / 1e6).toFixed(1)} MB in ${Math.round(e.duration)} ms`)
      const during = peaks.some((t) => t <= ends[k] && t >= ends[k] - times[k] - 50)
      return { times, longest: { frame: k, peaksArrived: during, peaks: peaks.map((t) => Math.round(t - ends[0])), sizes } }
    }, [SCROLL_FRAMES, workerPeaks])
    await scrollProfile.stop('horizontal scroll')

    // Ctrl+wheel steps dispatched in the page, one per animation frame, at the middle of the canvas.
    const zoomProfile = await startProfile(page)
    const zoom = await page.evaluate(async (steps) => {
      const canvas = document.querySelector('[data-testid=timeline-canvas]')
      const r = canvas.getBoundingClientRect()
      const times = []
      let last = performance.now()
      for (let i = 0; i < steps; i++) {
        canvas.dispatchEvent(new WheelEvent('wheel', {
          ctrlKey: true, deltaY: i < steps / 2 ? -100 : 100, clientX: r.left + r.width / 2, clientY: r.top + 200, bubbles: true, cancelable: true,
        }))
        await new Promise((resolve) => requestAnimationFrame(resolve))
        const now = performance.now()
        times.push(now - last)
        last = now
      }
      return times
    }, ZOOM_STEPS)
    await zoomProfile.stop('Ctrl+wheel zoom')
    const longTasks = await page.evaluate((from) => window.__longTasks.filter((e) => e.start >= from).map((e) => e.duration), measuredFrom)
    // What the page holds once it rests: a figure that does not depend on the machine's load.
    await page.waitForTimeout(500)
    const held = await page.evaluate(() => {
      const canvas = document.querySelector('[data-testid=timeline-canvas]')
      return {
        elements: canvas.querySelectorAll('*').length, svgs: canvas.querySelectorAll('svg').length,
        clips: canvas.querySelectorAll('[data-testid=audio-clip]').length, canvases: canvas.querySelectorAll('canvas').length,
      }
    })
    return { openMs, scroll, zoom, longTasks, longestScroll, held }
  })

  const row = (name, values) => console.log(
    name.padEnd(34), ...spreadCells(values), `beside 16.7 ms (goal p95 < 16)`, percentile(values, 95) < 16 ? 'within' : 'OVER')
  console.log(`${TRACKS} tracks x ${CLIPS} clips, session.json ${(text.length / 1e6).toFixed(1)} MB; opened in ${figures.openMs} ms`)
  row(`horizontal scroll, ${SCROLL_FRAMES} frames`, figures.scroll)
  const ls = figures.longestScroll
  console.log(`  longest scroll frame: #${ls.frame}${ls.peaksArrived ? ', the one in which the waveform overview arrived' : ''}; overview answers at ${ls.peaks.join(', ') || '(none before the scroll ended)'} ms after the first frame (${ls.sizes.join(', ')})`)
  row(`Ctrl+wheel zoom, ${ZOOM_STEPS} steps`, figures.zoom)
  const h = figures.held
  console.log(`at rest: ${h.elements} elements in the timeline canvas, ${h.clips} of ${TRACKS * CLIPS} audio clips as elements, ${h.svgs} svg, ${h.canvases} lane canvases`)
  const longest = figures.longTasks.length ? Math.max(...figures.longTasks) : 0
  console.log('long tasks over 50 ms while scrolling and zooming'.padEnd(34), String(figures.longTasks.length).padEnd(14), `longest ${longest.toFixed(0)} ms`)
} finally {
  await browser.close()
  await studio.stop()
}
