// ui_bench_mix: the mix console on a song of 32 tracks of 6 inserts, on the real engine and backend,
// in Chromium with vsync and the frame-rate limit off: frame times while meters stream, the same
// during a fader drag moving every 8 ms (with the live sends' spacing, in-flight count and commits),
// and the first paint of the 32-strip mix window.
// Headless Chromium still delivers frames about every 17 ms with nothing on the page, so beside the
// frame intervals (the display's pacing) a trace gives the page's own work per frame: the busy time of
// its main thread (script, style, layout, paint, layerizing), its compositor thread and its raster workers.
//   node bench/ui_bench_mix.mjs [--smoke]
// The smoke run (CTest's ui_bench_mix_smoke) uses 8 tracks and short runs.

import { join } from 'node:path'
import { createSong, launchBrowser, openPage, songFolder, startStudio, synthTake, withPage, writeSession } from '../ui/browser/harness.mjs'
import { percentile, smoke, spreadCells } from './ui_bench_support.mjs'
import { traceFrameWork } from './ui_bench_trace.mjs'

const TRACKS = smoke ? 8 : 32
const KINDS = ['eq', 'compressor', 'delay', 'reverb', 'limiter', 'eq']
const STREAM_MS = smoke ? 1000 : 5000
const DRAG_MS = smoke ? 500 : 2000
const SONG = 'mixbench'
const PAINTS = smoke ? 1 : 5

const studio = await startStudio()
const browser = await launchBrowser({ unpaced: true })
const engine = (path, body) => fetch(`http://127.0.0.1:${studio.enginePort}${path}`, {
  method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
})

const transport = async () => (await (await fetch(`http://127.0.0.1:${studio.enginePort}/transport/state`, { headers: { 'X-Engine-Token': studio.token } })).json())

// Frame times from animation frames, kept in the page until read.
function recordFrames() {
  window.__frames = []
  window.__recording = true
  let last = performance.now()
  const step = (now) => {
    window.__frames.push(now - last)
    last = now
    if (window.__recording) requestAnimationFrame(step)
  }
  requestAnimationFrame(step)
}
const stopFrames = () => {
  window.__recording = false
  return window.__frames.slice(1)
}

try {
  const doc = await createSong(studio, SONG)
  synthTake(join(songFolder(studio, SONG), 'takes', 'take.wav'), ['synth', '60', 'sine', '220', 'vol', '0.5'])
  doc.tracks = Array.from({ length: TRACKS }, (_, t) => ({
    name: `track ${t + 1}`, kind: 'audio', channels: 1, input: 1 + (t % 16), mute: false, solo: false, gain_db: -6, pan: 0,
    takes: [{ file: 'takes/take.wav', start_bar: 1, date: '2026-12-19T10:00:00' }],
    clips: [{ take: 0, position_s: 0, start_s: 0, duration_s: 60, gain_db: 0, fade_in_s: 0.01, fade_out_s: 0.01, name: '' }],
  }))
  writeSession(studio, SONG, doc)
  const edits = doc.tracks.flatMap((t) => KINDS.map((kind) => ({ family: 'inserts', op: 'add', name: t.name, kind, path: '' })))
  const batch = await engine('/session/edit_by_song', { song: SONG, edit: { family: 'batch', edits } })
  if (!batch.ok) throw new Error(`inserts: ${batch.status} ${await batch.text()}`)

  const consoleRun = (browser, name) => withPage(browser, name, async (page) => {
    await page.setViewportSize({ width: 1600, height: 1000 })
    await page.addInitScript((song) => {
      sessionStorage.setItem('studio-last-song', song)
      const sent = []
      window.__mixSends = sent
      const original = window.fetch
      window.fetch = async function (input, init) {
        const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
        const path = new URL(url, location.href).pathname
        const watched = path === '/api/transport/track_live_by_song' || path === '/api/session/edit'
        if (!watched) return original.call(this, input, init)
        let body = null
        try { body = JSON.parse(String(init?.body ?? '')) } catch { body = null }
        const entry = { path, start: performance.now(), end: -1, op: body?.edit?.op ?? '' }
        sent.push(entry)
        try { return await original.call(this, input, init) } finally { entry.end = performance.now() }
      }
    }, SONG)
    await openPage(page, studio)
    await page.getByTestId('studio').and(page.locator('[data-loaded=true]')).waitFor({ timeout: 60000 })
    // Play once the engine holds the song (a click while it prepares starts nothing).
    for (let tries = 0; (await transport()).mode !== 'playing'; tries++) {
      if (tries === 40) throw new Error('the transport did not start')
      const now = await transport()
      if (now.mode === 'stopped' && !now.busy) await page.getByTestId('transport-play').click()
      await page.waitForTimeout(250)
    }
    await page.waitForTimeout(1000)
    // The same page playing with the drawer closed: what the display's pacing alone gives.
    await page.evaluate(recordFrames)
    await page.waitForTimeout(STREAM_MS)
    const closed = await page.evaluate(stopFrames)

    await page.keyboard.press('F3')
    await page.locator(`[data-testid=mix-strip][data-track="track ${TRACKS}"]`).waitFor({ timeout: 60000 })
    await page.locator('[data-testid=mix-strip] .studio-meter-segment[data-lit=true]').first().waitFor({ timeout: 20000 })
    await page.waitForTimeout(1000)
    const streamWork = await traceFrameWork(browser, page, async () => {
      await page.evaluate(recordFrames)
      await page.waitForTimeout(STREAM_MS)
    })
    const streaming = await page.evaluate(stopFrames)

    // A drag on the first fader, one pointer move every 8 ms, dispatched in the page.
    await page.evaluate(() => { window.__mixSends.length = 0 })
    const dragWork = await traceFrameWork(browser, page, async () => page.evaluate(recordFrames).then(() => page.evaluate(async (ms) => {
      const fader = document.querySelector('[data-testid=mix-strip][data-track="track 1"] [data-testid=mix-fader]')
      const box = fader.getBoundingClientRect()
      const x = box.left + box.width / 2
      let y = box.top + box.height * 0.3
      const send = (type) => fader.dispatchEvent(new PointerEvent(type, { pointerId: 7, bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, buttons: 1 }))
      send('pointerdown')
      const end = performance.now() + ms
      let count = 0
      while (performance.now() < end) {
        await new Promise((resolve) => setTimeout(resolve, 8))
        y += count % 40 < 20 ? 1 : -1
        send('pointermove')
        count++
      }
      send('pointerup')
      return count
    }, DRAG_MS)))
    const moves = dragWork.result
    const dragging = await page.evaluate(stopFrames)
    await page.waitForTimeout(600)
    const sends = await page.evaluate(() => window.__mixSends)
    await page.getByTestId('transport-stop').click()
    for (let tries = 0; (await transport()).mode !== 'stopped'; tries++) {
      if (tries === 40) throw new Error('the transport did not stop')
      await page.waitForTimeout(250)
    }
    return { closed, streaming, dragging, sends, moves, streamWork, dragWork }
  })
  const console32 = await consoleRun(browser, 'bench mix')

  // First paint, each in a fresh page: the median beside the fastest and slowest.
  const paints = []
  for (let i = 0; i < PAINTS; i++) paints.push(await withPage(browser, `bench mix window ${i}`, async (page) => {
    await page.setViewportSize({ width: 1600, height: 600 })
    await page.addInitScript((count) => {
      new MutationObserver((_, observer) => {
        if (document.querySelectorAll('[data-testid=mix-strip]').length >= count) {
          window.__painted = performance.now()
          observer.disconnect()
        }
      }).observe(document, { childList: true, subtree: true })
    }, TRACKS)
    await openPage(page, studio, `#/mix/${SONG}`)
    await page.waitForFunction(() => typeof window.__painted === 'number', null, { timeout: 60000 })
    // The strips in the page once the next frame has been drawn.
    return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve(window.__painted))))
  }))
  const firstPaint = percentile(paints, 50)

  const row = (name, values, goal) => console.log(
    name.padEnd(44), ...spreadCells(values).slice(0, 2),
    `frames ${values.length}`.padEnd(12), `goal p95 <= ${goal} ms`, percentile(values, 95) <= goal ? 'within' : 'OVER')
  console.log(`${TRACKS} tracks x ${KINDS.length} inserts`)
  console.log('frames as the headless display paces them:')
  row(`playing, drawer closed (pacing), ${STREAM_MS / 1000} s`, console32.closed, 16)
  row(`meters streaming, ${STREAM_MS / 1000} s`, console32.streaming, 16)
  row(`fader drag, ${DRAG_MS / 1000} s, ${console32.moves} moves`, console32.dragging, 16)
  console.log('the page\'s own work per frame (trace: main thread CPU; its wall time, compositor and raster CPU beside it):')
  const work = (name, w) => {
    row(`${name}, main thread`, w.mainCpu, 16)
    console.log(''.padEnd(44), `wall ${spreadCells(w.main)[1]}`, `compositor ${spreadCells(w.compositor)[1]}`, `raster ${spreadCells(w.raster)[1]}`)
  }
  work(`meters streaming`, console32.streamWork)
  work(`fader drag`, console32.dragWork)
  const sendsRow = (name, run) => {
    const live = run.sends.filter((s) => s.path === '/api/transport/track_live_by_song')
    const commits = run.sends.filter((s) => s.path === '/api/session/edit' && s.op === 'configure')
    let minGap = Infinity
    let inFlight = 0
    for (let i = 0; i < live.length; i++) {
      if (i > 0) minGap = Math.min(minGap, live[i].start - live[i - 1].start)
      inFlight = Math.max(inFlight, live.filter((o) => o.start <= live[i].start && (o.end < 0 || o.end > live[i].start)).length)
    }
    console.log(name.padEnd(44), `${live.length} sent`.padEnd(14), `min spacing ${minGap.toFixed(1)} ms (goal >= 30)`.padEnd(34),
      `most in flight ${inFlight} (goal 1)`.padEnd(26), `commits ${commits.length} (goal 1)`,
      minGap >= 29.5 && inFlight <= 1 && commits.length === 1 ? 'within' : 'OVER')
  }
  sendsRow('live sends during the drag', console32)
  console.log(`first paint of the ${TRACKS}-strip mix window`.padEnd(44), `${firstPaint.toFixed(0)} ms`.padEnd(14), 'goal <= 800 ms', firstPaint <= 800 ? 'within' : 'OVER',
    `(median of ${PAINTS}: ${paints.map((p) => p.toFixed(0)).join(', ')} ms)`)
} finally {
  await browser.close()
  await studio.stop()
}
