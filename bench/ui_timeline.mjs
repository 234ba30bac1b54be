// ui_timeline: frame times of the studio timeline on a large song (128 tracks of 500 clips, about
// 10 MB of session.json) served by the real engine and backend, in Chromium.
//   node bench/ui_timeline.mjs [--smoke]
// The smoke run (CTest's ui_timeline_smoke) uses 16 tracks of 50 clips and short runs.

import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { openPage, programs, startStudio, withPage } from '../ui/browser/harness.mjs'

// playwright-core lives in ui/node_modules beside the harness.
const { chromium } = await import(pathToFileURL(join(dirname(fileURLToPath(import.meta.url)), '..', 'ui', 'node_modules', 'playwright-core', 'index.mjs')).href)

const smoke = process.argv.includes('--smoke')
const TRACKS = smoke ? 16 : 128
const CLIPS = smoke ? 50 : 500
const SCROLL_FRAMES = smoke ? 30 : 300
const ZOOM_STEPS = smoke ? 6 : 60
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))]
}

const studio = await startStudio()
// Frame pacing off, so that frame times measure the page's work rather than the display.
const browser = await chromium.launch({
  executablePath: programs().chromium, headless: true,
  args: ['--disable-gpu', '--disable-gpu-vsync', '--disable-frame-rate-limit'],
})
try {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}/sessions`, {
    method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'big' }),
  })
  if (!r.ok) throw new Error(`create: ${r.status}`)
  const folder = join(studio.root, 'big', 'studio')
  mkdirSync(join(folder, 'takes'), { recursive: true })
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', join(folder, 'takes', 'take.wav'), 'synth', '2', 'sine', '220'])
  const doc = JSON.parse(readFileSync(join(folder, 'session.json'), 'utf8'))
  doc.tracks = Array.from({ length: TRACKS }, (_, t) => ({
    name: `track ${t + 1}`, kind: 'audio', channels: 1, input: 1 + (t % 16), mute: false, solo: false, gain_db: 0, pan: 0,
    takes: [{ file: 'takes/take.wav', start_bar: 1, date: '2026-12-19T10:00:00' }],
    clips: Array.from({ length: CLIPS }, (_, c) => ({ take: 0, position_s: c * 2.5, start_s: 0, duration_s: 2, gain_db: 0, fade_in_s: 0.01, fade_out_s: 0.01, name: `clip ${c + 1}` })),
  }))
  const text = JSON.stringify(doc, null, 2)
  writeFileSync(join(folder, 'session.json'), text)

  const figures = await withPage(browser, 'bench timeline', async (page) => {
    await page.setViewportSize({ width: 1600, height: 1000 })
    await page.addInitScript(() => {
      sessionStorage.setItem('studio-last-song', 'big')
      window.__longTasks = []
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__longTasks.push(e.duration) }).observe({ type: 'longtask', buffered: true })
    })
    const opened = Date.now()
    await openPage(page, studio)
    await page.getByTestId('audio-clip').first().waitFor({ timeout: 120000 })
    const openMs = Date.now() - opened
    await page.waitForTimeout(500)
    await page.evaluate(() => { window.__longTasks.length = 0 })

    const scroll = await page.evaluate(async (frames) => {
      const canvas = document.querySelector('[data-testid=timeline-canvas]')
      const times = []
      let last = performance.now()
      for (let i = 0; i < frames; i++) {
        canvas.scrollLeft += 20
        await new Promise((resolve) => requestAnimationFrame(resolve))
        const now = performance.now()
        times.push(now - last)
        last = now
      }
      return times
    }, SCROLL_FRAMES)

    // Ctrl+wheel steps dispatched in the page, one per animation frame, at the middle of the canvas.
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
    const longTasks = await page.evaluate(() => window.__longTasks)
    return { openMs, scroll, zoom, longTasks }
  })

  const row = (name, values) => console.log(
    name.padEnd(34), `p50 ${percentile(values, 50).toFixed(1)} ms`.padEnd(14), `p95 ${percentile(values, 95).toFixed(1)} ms`.padEnd(14),
    `max ${Math.max(...values).toFixed(1)} ms`.padEnd(14), `beside 16.7 ms (goal p95 < 16)`, percentile(values, 95) < 16 ? 'within' : 'OVER')
  console.log(`${TRACKS} tracks x ${CLIPS} clips, session.json ${(text.length / 1e6).toFixed(1)} MB; opened in ${figures.openMs} ms`)
  row(`horizontal scroll, ${SCROLL_FRAMES} frames`, figures.scroll)
  row(`Ctrl+wheel zoom, ${ZOOM_STEPS} steps`, figures.zoom)
  const longest = figures.longTasks.length ? Math.max(...figures.longTasks) : 0
  console.log('long tasks over 50 ms while scrolling and zooming'.padEnd(34), String(figures.longTasks.length).padEnd(14), `longest ${longest.toFixed(0)} ms`)
} finally {
  await browser.close()
  await studio.stop()
}
