// ui_bench_companion: the phone companion at 390 x 844 with the CPU slowed 4 times (CDP
// Emulation.setCPUThrottlingRate), paired on the backend's companion listener, on the real
// engine and backend.
//   node bench/ui_bench_companion.mjs [--smoke]
// Figures: first paint of the page; pad press to its `on` frame leaving the page; that frame to
// the engine's /track/{n}/live_notes (the engine's trace line, both on the wall clock, 1 ms steps).
// The press figure counts from the input event's time stamp, so it holds the wait of the slowed
// main thread before the event is handled; the row below it is the page's own part.
// Frames are not paced to a display (vsync off): a touch sent through the DevTools protocol stamps
// its time when sent, then the browser holds it until the page has produced its next frame; paced
// at 60 Hz, that hold alone could take a whole frame, a wait no real touch has. Unpaced, what is
// left of it is the production of one frame, which stays in the figure.

import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser, programs, startStudio } from '../ui/browser/harness.mjs'
import { percentile, smoke, spreadCells } from './ui_bench_support.mjs'

const PRESSES = smoke ? 30 : 300
const LOADS = smoke ? 2 : 10
const FRAME_MS = 1000 / 60
const SONG = 'Bench'

const studio = await startStudio({ backendEnv: { CORVANE_COMPANION_LISTEN: '127.0.0.1:0', CORVANE_UI_FOLDER: programs().dist } })
const browser = await launchBrowser({ unpaced: true })
try {
  const backend = async (path, body) => {
    const r = await fetch(`http://127.0.0.1:${studio.backendPort}/api${path}`, {
      method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    })
    if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`)
  }
  const edit = (e) => backend('/session/edit', { song: SONG, edit: e })
  await edit({ family: 'song', op: 'create', name: SONG, bpm: 120, sample_rate: 48000 })
  await edit({ family: 'tracks', op: 'add', name: 'Drums', kind: 'instrument', channels: 1, input: null })
  await backend('/transport/prepare_by_song', { song: SONG })
  await backend('/ui/state', { song: SONG })
  const pairing = JSON.parse(readFileSync(join(studio.dir, 'run', 'companion.json'), 'utf8')).url

  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true })
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 })
  // Every `on` frame's send time, page clock and wall clock; every pad press's event time.
  await page.addInitScript(() => {
    window.__sends = []
    window.__presses = []
    const send = WebSocket.prototype.send
    WebSocket.prototype.send = function (data) {
      if (typeof data === 'string' && data.includes('"type":"on"')) window.__sends.push({ at: performance.now(), wall: Date.now() })
      return send.call(this, data)
    }
    document.addEventListener('pointerdown', (e) => window.__presses.push({ event: e.timeStamp, handled: performance.now() }), true)
  })

  await page.goto(pairing)
  const paints = []
  for (let i = 0; i < LOADS; i++) {
    if (i > 0) await page.reload()
    await page.waitForSelector('.companion-shell[data-ready="true"]', { timeout: 20000 })
    paints.push(await page.evaluate(() => {
      const p = performance.getEntriesByType('paint')
      return (p.find((e) => e.name === 'first-contentful-paint') ?? p[0])?.startTime ?? NaN
    }))
  }

  const pad = page.locator('[data-testid="drum-pad"][data-note="36"]')
  const box = await pad.boundingBox()
  for (let i = 0; i < PRESSES; i++) {
    await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2)
    await page.waitForTimeout(20)
  }
  await page.waitForFunction((n) => window.__sends.length >= n, PRESSES, { timeout: 20000 })
  await page.waitForTimeout(500)
  const { sends, presses } = await page.evaluate(() => ({ sends: window.__sends, presses: window.__presses }))
  const pressToFrame = presses.slice(0, PRESSES).map((t, i) => sends[i].at - t.event)
  const handlerToFrame = presses.slice(0, PRESSES).map((t, i) => sends[i].at - t.handled)

  // The engine's trace: "<wall ms> engine api /track/1/live_notes <n> ms", an `on` and an `off` per press.
  const lines = readFileSync(join(studio.dir, 'local', 'Corvane', 'trace.log'), 'utf8').split('\n')
    .map((l) => /^(\d+) engine api \/track\/\d+\/live_notes (\d+) ms$/.exec(l)).filter(Boolean).map((m) => Number(m[1]) - Number(m[2]))
  const onArrivals = lines.filter((_, i) => i % 2 === 0)
  const frameToEngine = sends.slice(0, Math.min(sends.length, onArrivals.length)).map((s, i) => Math.max(0, onArrivals[i] - s.wall))

  const row = (name, values, goal, unit = 'ms') => {
    const p95 = percentile(values, 95)
    console.log(name.padEnd(44), ...spreadCells(values, unit), `goal ${goal.toFixed(1)} ${unit}`.padEnd(14), p95 <= goal ? 'within' : 'OVER')
  }
  console.log(`phone companion, 390 x 844 touch, CPU x4; ${LOADS} loads, ${PRESSES} pad presses`)
  row('first paint (first contentful paint)', paints, 1000)
  row('pad press (input event) to its `on` frame', pressToFrame, FRAME_MS)
  row('  of which the page\'s own handling', handlerToFrame, FRAME_MS)
  row('`on` frame to the engine\'s live_notes', frameToEngine, 30)
  if (frameToEngine.length < PRESSES) console.log(`only ${frameToEngine.length} of ${PRESSES} notes found in the engine's trace`)
  await context.close()
} finally {
  await browser.close()
  await studio.stop()
}
