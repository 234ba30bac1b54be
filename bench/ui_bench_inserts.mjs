// ui_bench_inserts: the insert window of an equaliser in Chromium, on the real engine and backend:
// first paint of the window, and frame times while the live spectra stream in (about 30 a second)
// over a looping take.
//   node bench/ui_bench_inserts.mjs [--smoke]
// The smoke run (CTest's ui_bench_inserts_smoke) measures briefly.

import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { openPage, programs, startStudio, withPage } from '../ui/browser/harness.mjs'

const { chromium } = await import(pathToFileURL(join(dirname(fileURLToPath(import.meta.url)), '..', 'ui', 'node_modules', 'playwright-core', 'index.mjs')).href)

const smoke = process.argv.includes('--smoke')
const PAINTS = smoke ? 2 : 7
const STREAM_MS = smoke ? 1500 : 5000
const SONG = 'bench'
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))]
}

const studio = await startStudio()
const browser = await chromium.launch({
  executablePath: programs().chromium, headless: true,
  args: ['--disable-gpu', '--disable-gpu-vsync', '--disable-frame-rate-limit'],
})
async function engine(path, body) {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}${path}`, {
    method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })
  const text = await r.text()
  if (!r.ok) throw new Error(`${path}: ${r.status} ${text}`)
  return text ? JSON.parse(text) : {}
}
const edit = (e) => engine('/session/edit_by_song', { song: SONG, edit: e })
const rows = []
const report = (figure, value, unit, budget, within, note = '') => rows.push({ figure, value, unit, budget, within, note })

try {
  await edit({ family: 'song', op: 'create', name: SONG, bpm: 120, sample_rate: 48000 })
  await edit({ family: 'tracks', op: 'add', name: 'Voix', kind: 'audio', channels: 1, input: null })
  const id = String((await edit({ family: 'inserts', op: 'add', name: 'Voix', kind: 'eq', path: '' })).detail.id)
  // A take of pink noise as the track's one clip, played in a loop.
  const folder = join(studio.root, SONG, 'studio')
  mkdirSync(join(folder, 'takes'), { recursive: true })
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '24', join(folder, 'takes', 'noise.wav'), 'synth', '8', 'pinknoise', 'vol', '0.3'])
  const doc = JSON.parse(readFileSync(join(folder, 'session.json'), 'utf8'))
  doc.tracks[0].takes = [{ file: 'takes/noise.wav', start_bar: 1, date: '2026-12-19T10:00:00' }]
  doc.tracks[0].clips = [{ take: 0, position_s: 0, start_s: 0, duration_s: 8, gain_db: 0, fade_in_s: 0.01, fade_out_s: 0.01, name: 'bruit' }]
  writeFileSync(join(folder, 'session.json'), JSON.stringify(doc, null, 2))
  await engine('/transport/prepare_by_song', { song: SONG })
  const hash = `#/insert/${SONG}/Voix/${encodeURIComponent(id)}`

  const paints = []
  for (let i = 0; i < PAINTS; i++) {
    paints.push(await withPage(browser, `bench insert paint ${i}`, async (page) => {
      await openPage(page, studio, hash)
      await page.getByTestId('eq-total').waitFor({ state: 'attached', timeout: 20000 })
      return page.evaluate(() => ({
        painted: performance.now(),
        // When the page's script began to run: what the window's own work starts from.
        started: performance.getEntriesByType('navigation')[0]?.domInteractive ?? 0,
      }))
    }))
  }
  const paint = percentile(paints.map((p) => p.painted), 50)
  const started = percentile(paints.map((p) => p.started), 50)
  report(`insert window first paint (median of ${PAINTS})`, paint, 'ms', '≤ 500', paint <= 500, `page script started at ${started.toFixed(0)} ms`)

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
    const quiet = await measure(page)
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
    return [quiet, await measure(page)]
  })
  const rate = run.updates / run.seconds
  report('spectrum redraws while streaming', rate, '/s', '≈ 30 /s', rate >= 20, `${playing ? 'playing a loop' : 'stopped'}${run.watched ? '' : ', no spectrum drawn'}`)
  const p95 = percentile(run.frames, 95)
  report('EQ window frame time p95 with spectra', p95, 'ms', '≤ 16', p95 <= 16, `${run.frames.length} frames over ${run.seconds.toFixed(1)} s`)
  report('same window stopped, frame time p95 (peer)', percentile(still.frames, 95), 'ms', '—', true, `${still.updates} spectrum redraws`)
} finally {
  await browser.close()
  await studio.stop()
}

console.log('figure'.padEnd(52), 'value'.padStart(12), ' budget', '  ')
for (const r of rows) {
  const value = typeof r.value === 'number' ? r.value.toFixed(1) : String(r.value)
  console.log(r.figure.padEnd(52), `${value} ${r.unit}`.padStart(12), ` ${r.budget}`.padEnd(14), r.within ? 'within' : 'OVER', r.note)
}
