// ui_editors: the editors that open in the timeline, on songs made here, served by the real engine
// and backend in Chromium (frame pacing off). Each scenario makes its song, opens the page, measures,
// and prints each figure beside its goal.
//   node bench/ui_editors.mjs [--smoke]
// The smoke run (CTest's ui_editors_smoke) measures each scenario briefly.

import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import {
  createSong as createEngineSong, launchBrowser, moduleSource, openSong as openStudioSong, songFolder, startStudio, synthTake, withPage, writeSession,
} from '../ui/browser/harness.mjs'
import { percentile, smoke } from './ui_bench_support.mjs'


/** A new song of the given name: its session.json as the engine made it, to fill in. */
async function createSong(studio, name) {
  const doc = await createEngineSong(studio, name)
  return { folder: songFolder(studio, name), doc, save: (edited) => writeSession(studio, name, edited, { compact: true }) }
}

const openSong = (page, studio, song) => openStudioSong(page, studio, song, { width: 1600, height: 1000 })

// Each scenario: a name, and `measure` (studio, page) giving figures {label, values (ms), goal (ms), beside}.
const scenarios = [
  {
    name: 'piano roll',
    async measure(studio, page) {
      const NOTES = 10000
      const SELECTED = 100
      const FRAMES = smoke ? 20 : 240
      const song = await createSong(studio, 'editors-piano')
      // 100 notes on pitch 60 over the first 25 beats; the others on other pitches after them.
      const notes = []
      for (let i = 0; i < SELECTED; i++) notes.push({ start_beat: i * 0.25, duration_beats: 0.25, pitch: 60, velocity: 100, channel: 0 })
      for (let i = SELECTED; i < NOTES; i++) {
        const pitch = 36 + (i % 48)
        notes.push({ start_beat: 26 + ((i * 0.37) % 230), duration_beats: 0.5, pitch: pitch === 60 ? 61 : pitch, velocity: 90, channel: 0 })
      }
      notes.sort((a, b) => a.start_beat - b.start_beat || a.pitch - b.pitch)
      song.doc.tracks = [{
        name: 'Keys', kind: 'instrument', channels: 1, input: 0, mute: false, solo: false, gain_db: 0, pan: 0, instrument: 'builtin', clips: [], takes: [],
        midi_clips: [{ position_bar: 0, length_bars: 64, name: 'dense', played: [], controllers: [], notes: notes.map((n) => ({ ...n, start_beat: Math.round(n.start_beat * 1e4) / 1e4 })) }],
      }]
      song.save(song.doc)
      await openSong(page, studio, 'editors-piano')
      await page.getByTestId('midi-clip').first().dblclick({ timeout: 60000 })
      await page.getByTestId('piano-roll').waitFor()
      await page.getByTestId('piano-count').filter({ hasText: `${NOTES} note(s)` }).waitFor()

      // Rows on pitch 60, then a marquee over the first 25 beats of that row.
      const rows = page.getByTestId('piano-rows')
      await page.evaluate(() => {
        const el = document.querySelector('[data-testid=piano-rows]')
        el.dispatchEvent(new WheelEvent('wheel', { deltaY: -100000, bubbles: true, cancelable: true }))
        el.dispatchEvent(new WheelEvent('wheel', { deltaY: 67 * 14 - 60, bubbles: true, cancelable: true }))
      })
      await page.waitForTimeout(100)
      const box = await rows.boundingBox()
      const scroll = Number(await rows.getAttribute('data-scroll'))
      const ppb = await page.getByTestId('piano-band').first().evaluate((el) => el.getBoundingClientRect().width / 256)
      const y = box.y + 67 * 14 - scroll + 7
      // From the empty ground right of the 100 notes, leftwards over them.
      await page.mouse.move(box.x + 25.3 * ppb, y + 3)
      await page.mouse.down()
      await page.mouse.move(box.x + 12 * ppb, y, { steps: 3 })
      await page.mouse.move(box.x + 1, y - 3, { steps: 3 })
      await page.mouse.up()
      const selected = await page.evaluate(() => document.querySelectorAll('[data-testid=piano-note][aria-selected="true"]').length)
      if (selected !== SELECTED) throw new Error(`the marquee selected ${selected} notes, not ${SELECTED}`)

      // The drag: a press on the first selected note, then one pointer move per frame.
      // The first selected note: beat 0 on pitch 60, 2 px wide.
      const values = await page.evaluate(async ([frames, ppbValue, x0, y0]) => {
        const rows = document.querySelector('[data-testid=piano-rows]')
        rows.dispatchEvent(new PointerEvent('pointerdown', { button: 0, clientX: x0, clientY: y0, bubbles: true, cancelable: true, pointerId: 1 }))
        const times = []
        let last = performance.now()
        for (let i = 0; i < frames; i++) {
          const dx = Math.sin(i / 12) * 40 * ppbValue
          const dy = Math.cos(i / 9) * 80 - 80
          window.dispatchEvent(new PointerEvent('pointermove', { clientX: x0 + dx, clientY: y0 + dy, bubbles: true, pointerId: 1 }))
          await new Promise((resolve) => requestAnimationFrame(resolve))
          const now = performance.now()
          times.push(now - last)
          last = now
        }
        window.dispatchEvent(new PointerEvent('pointercancel', { bubbles: true, pointerId: 1 }))
        return times
      }, [FRAMES, ppb, box.x + 1, y])
      return [{ label: `drag ${SELECTED} of ${NOTES} notes, ${FRAMES} frames`, values, goal: 16, beside: '16.7 ms' }]
    },
  },
  {
    // The pitch canvas of a 5-minute take with its curve at 100 fps: the analysis is served to the page
    // as the backend gives it, so that the figure is the canvas' own redraw (data-draw-ms).
    name: 'pitch',
    async measure(studio, page) {
      const SECONDS = 300
      const FPS = 100
      const REDRAWS = smoke ? 20 : 200
      const song = await createSong(studio, 'editors-pitch')
      synthTake(join(song.folder, 'takes', 'long.wav'), ['synth', String(SECONDS), 'sine', '220', 'vol', '0.3'])
      song.doc.tracks = [{
        name: 'Voice', kind: 'audio', channels: 1, input: 1, mute: false, solo: false, gain_db: 0, pan: 0,
        takes: [{ file: 'takes/long.wav', start_bar: 1, date: '2026-12-19T10:00:00' }],
        clips: [{ take: 0, position_s: 0, start_s: 0, duration_s: SECONDS, gain_db: 0, fade_in_s: 0, fade_out_s: 0, name: '' }],
      }]
      song.save(song.doc)
      // A sung line: a note every 0.5 s with vibrato, a breath (no pitch) after every eighth note.
      const curve = []
      const notes = []
      for (let i = 0; i < SECONDS * 2; i++) {
        const midi = 57 + ((i * 5) % 12) + 0.3 * Math.sin(i)
        notes.push({ start_s: i * 0.5, duration_s: 0.45, midi, cents: Math.round((midi - Math.round(midi)) * 1000) / 10, target_midi: Math.round(midi), out_of_scale: false, edit_cents: 0 })
      }
      for (let f = 0; f < SECONDS * FPS; f++) {
        const i = Math.floor(f / (FPS / 2))
        curve.push(i % 8 === 7 && f % 50 > 30 ? null : Math.round((notes[i].midi + 0.2 * Math.sin(f / 4)) * 1000) / 1000)
      }
      const analysis = JSON.stringify({ position_s: 0, duration_s: SECONDS, fps: FPS, curve, notes, key: 9, scale: 'minor' })
      await page.route('**/api/session/editors-pitch/track/Voice/clip/1/pitch', (route) =>
        route.request().method() === 'GET' ? route.fulfill({ status: 200, contentType: 'application/json', body: analysis }) : route.continue())
      await openSong(page, studio, 'editors-pitch')
      await page.getByTestId('audio-clip').first().dblclick({ position: { x: 30, y: 30 }, timeout: 60000 })
      await page.getByTestId('focus-mode-pitch').click()
      await page.getByTestId('pitch-note').first().waitFor({ timeout: 60000 })
      const canvas = page.getByTestId('pitch-canvas')
      const values = await page.evaluate(async (redraws) => {
        const lane = document.querySelector('[data-testid=pitch-lane]')
        const canvas = document.querySelector('[data-testid=pitch-canvas]')
        const times = []
        for (let i = 0; i < redraws; i++) {
          const before = canvas.dataset.drawMs
          lane.dispatchEvent(new WheelEvent('wheel', { deltaY: i % 2 ? 100 : -100, bubbles: true, cancelable: true }))
          for (let k = 0; k < 3 && canvas.dataset.drawMs === before; k++) await new Promise((resolve) => requestAnimationFrame(resolve))
          times.push(Number(canvas.dataset.drawMs))
        }
        return times
      }, REDRAWS)
      const frames = Number(await canvas.getAttribute('data-frames'))
      const visible = await page.evaluate(() => document.querySelector('[data-testid=focus-pitch]').getBoundingClientRect().width)
      if (!(frames > 0 && frames < SECONDS * FPS)) throw new Error(`${frames} curve frames drawn of ${SECONDS * FPS}`)
      return [{ label: `redraw, ${frames} of ${SECONDS * FPS} frames (${Math.round(visible)} px)`, values, goal: 8, beside: '8 ms' }]
    },
  },
  {
    // The warp rail's work per pointer move over 1000 markers: the drag target, the constraint
    // between neighbours and both directions of the time map. Each sample is the mean of 20 moves
    // (the page clock is coarse), after a warm-up.
    name: 'warp',
    async measure(_studio, page) {
      const source = await moduleSource(join(dirname(fileURLToPath(import.meta.url)), '..', 'ui', 'src', 'pages', 'studio', 'focus', 'warp_map.ts'))
      const markersCount = 1000
      const values = await page.evaluate(async ([code, samples, count]) => {
        const url = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }))
        const w = await import(url)
        const markers = Array.from({ length: count }, (_, i) => ({ source: 0.3 + i * 0.25, out: 0.3 + i * 0.25 + (i % 7) * 0.004, added: i % 50 === 0 }))
        const grid = { position: 1.5, bpm: 120, subdivision: 4 }
        let sink = 0
        const move = (k) => {
          const i = (k * 37) % count
          const pairs = w.movedPairs(markers)
          const wanted = markers[i].out + ((k % 11) - 5) * 0.003
          const target = w.dragTarget(grid, wanted, 400, false)
          markers[i].out = w.constrainOut(markers, i, target.time)
          sink += w.outToSource(pairs, markers[i].out) + w.sourceToOut(pairs, markers[i].source) + w.gridDeviation(grid, markers[i].out).ms
        }
        for (let k = 0; k < 2000; k++) move(k)
        const out = []
        for (let s = 0; s < samples; s++) {
          const start = performance.now()
          for (let k = 0; k < 20; k++) move(s * 20 + k)
          out.push((performance.now() - start) / 20)
        }
        return Number.isFinite(sink) ? out : []
      }, [source, smoke ? 200 : 5000, markersCount])
      if (!values.length) throw new Error('the warp arithmetic gave no finite result')
      return [{ label: `constraint and time map, ${markersCount} markers, per move`, values, goal: 0.1, beside: '0.1 ms' }]
    },
  },
]

const studio = await startStudio()
const browser = await launchBrowser({ unpaced: true })
let failed = false
try {
  for (const scenario of scenarios) {
    let figures
    try {
      figures = await withPage(browser, `bench ${scenario.name}`, (page) => scenario.measure(studio, page))
    } catch (error) {
      failed = true
      console.log(`${scenario.name}: failed: ${error instanceof Error ? error.message : String(error)}`)
      continue
    }
    for (const f of figures) {
      const p95 = percentile(f.values, 95)
      console.log(
        `${scenario.name}: ${f.label}`.padEnd(52), `p50 ${percentile(f.values, 50).toFixed(f.goal < 1 ? 4 : 2)} ms`.padEnd(16), `p95 ${p95.toFixed(f.goal < 1 ? 4 : 2)} ms`.padEnd(16),
        `beside ${f.beside} (goal p95 < ${f.goal} ms)`, p95 < f.goal ? 'within' : 'OVER')
    }
  }
} finally {
  await browser.close()
  await studio.stop()
}
if (failed) process.exitCode = 1
