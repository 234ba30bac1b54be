// ui_bench: the web pages' figures beside their budgets, measured on the
// built pages served by the real engine and backend, in Chromium.
//   node bench/ui_bench.mjs [--smoke]
// The smoke run (CTest's ui_bench_smoke) measures each figure briefly.
// Paths come from the environment as for the browser tests (ui/CMakeLists.txt).

import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { brotliCompressSync, constants } from 'node:zlib'
import { launchBrowser, moduleSource, openPage, programs, startStudio, watchTraceSends, withPage } from '../ui/browser/harness.mjs'
import { percentile, smoke } from './ui_bench_support.mjs'

const here = dirname(fileURLToPath(import.meta.url))

const rows = []
function report(figure, value, unit, budget, within, note = '') {
  rows.push({ figure, value, unit, budget, within, note })
}

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? files(path) : [path]
  })
}

// Sizes of every file of the built pages, plain and each compressed with Brotli at its highest quality.
function distSizes(dist) {
  let plain = 0
  let brotli = 0
  for (const file of files(dist)) {
    const bytes = readFileSync(file)
    plain += bytes.length
    brotli += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length
  }
  return { plain, brotli }
}

async function firstContentfulPaint(browser, studio, runs) {
  const paints = []
  for (let i = 0; i < runs; i++) {
    paints.push(await withPage(browser, 'bench fcp', async (page) => {
      await openPage(page, studio, '#/kit')
      return page.waitForFunction(() => {
        const entry = performance.getEntriesByName('first-contentful-paint')[0]
        return entry ? entry.startTime : undefined
      }, undefined, { timeout: 5000 }).then((handle) => handle.jsonValue())
    }))
  }
  return paints
}

// eqCurve of eight enabled bands at 200 points; each sample is the mean of ten calls
// (the page clock is coarsened to 0.1 ms), after a warm-up.
async function eqCurveTimes(browser, studio, samples) {
  const source = await moduleSource(join(here, '..', 'ui', 'src', 'shared', 'inserts', 'eq.ts'))
  return withPage(browser, 'bench eqCurve', async (page) => {
    await openPage(page, studio, '#/kit')
    return page.evaluate(async ([code, count]) => {
      const url = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }))
      const { eqCurve } = await import(url)
      const bands = [
        { band_type: 'low_cut', enabled: true, freq_hz: 40, gain_db: 0, q: 1, slope_db: 24 },
        { band_type: 'low_shelf', enabled: true, freq_hz: 120, gain_db: 4, q: 1, slope_db: 12 },
        { band_type: 'bell', enabled: true, freq_hz: 400, gain_db: -3, q: 2, slope_db: 12 },
        { band_type: 'bell', enabled: true, freq_hz: 1000, gain_db: 2, q: 1, slope_db: 12 },
        { band_type: 'bell', enabled: true, freq_hz: 2500, gain_db: 5, q: 4, slope_db: 12 },
        { band_type: 'bell', enabled: true, freq_hz: 5000, gain_db: -6, q: 8, slope_db: 12 },
        { band_type: 'high_shelf', enabled: true, freq_hz: 8000, gain_db: 3, q: 0.7, slope_db: 12 },
        { band_type: 'high_cut', enabled: true, freq_hz: 16000, gain_db: 0, q: 1, slope_db: 24 },
      ]
      let sink = 0
      for (let i = 0; i < 200; i++) sink += eqCurve(bands, 200)[i % 200].db
      const times = []
      for (let s = 0; s < count; s++) {
        const start = performance.now()
        for (let k = 0; k < 10; k++) {
          bands[3].gain_db = (s + k) % 12
          sink += eqCurve(bands, 200)[k].db
        }
        times.push((performance.now() - start) / 10)
      }
      return Number.isFinite(sink) ? times : []
    }, [source, samples])
  })
}

// A burst of 100 traced calls (theme saves) and the trace requests the page sends after it.
async function traceBurst(browser, studio) {
  return withPage(browser, 'bench trace', async (page) => {
    const sends = await watchTraceSends(page)
    await openPage(page, studio, '#/kit')
    await page.waitForFunction(() => window.__traceSends.length > 0)
    await page.waitForTimeout(100)
    const earlier = (await sends()).length
    await page.evaluate(() => {
      const choices = [...document.querySelectorAll('[data-theme-choice]')]
      for (let i = 0; i < 100; i++) choices[i % choices.length].click()
    })
    const count = async () => (await sends()).slice(earlier).reduce((n, s) => n + s.events.length, 0)
    const end = Date.now() + 10000
    while ((await count()) < 100 && Date.now() < end) await page.waitForTimeout(50)
    await page.waitForTimeout(400)
    const burst = (await sends()).slice(earlier)
    const events = burst.flatMap((s) => s.events)
    const gaps = burst.slice(1).map((s, i) => s.at - burst[i].at)
    return {
      posts: burst.length, events: events.length, minGap: gaps.length ? Math.min(...gaps) : null,
      spread: events.length ? events[events.length - 1].at_ms - events[0].at_ms : 0,
    }
  })
}

const paths = programs()
const sizes = distSizes(paths.dist)
report('ui/dist plain', sizes.plain, 'bytes', '<= 1600000', sizes.plain <= 1600000)
report('ui/dist Brotli', sizes.brotli, 'bytes', '<= 400000', sizes.brotli <= 400000)

const studio = await startStudio()
const browser = await launchBrowser()
try {
  const paints = await firstContentfulPaint(browser, studio, smoke ? 3 : 10)
  const fcp = percentile(paints, 50)
  report('#/kit first contentful paint', Math.round(fcp), 'ms', '<= 500', fcp <= 500,
    `median of ${paints.length}, max ${Math.round(Math.max(...paints))} ms`)

  const times = await eqCurveTimes(browser, studio, smoke ? 200 : 500)
  if (times.length === 0) throw new Error('eqCurve gave no finite curve')
  const p95 = percentile(times, 95)
  report('eqCurve 8 bands x 200 points p95', p95.toFixed(4), 'ms', '<= 0.5', p95 <= 0.5,
    `${times.length} samples of 10 calls, median ${percentile(times, 50).toFixed(4)} ms`)

  const trace = await traceBurst(browser, studio)
  if (trace.events !== 100) throw new Error(`the trace requests carried ${trace.events} of 100 events`)
  report('trace POSTs after 100 traced calls', trace.posts, 'requests', 'at most 1 per 300 ms',
    trace.minGap === null || trace.minGap >= 299,
    `calls ended over ${trace.spread} ms; ${trace.minGap === null ? 'one request' : `smallest gap ${Math.round(trace.minGap)} ms`}`)
} finally {
  await browser.close()
  await studio.stop()
}

const width = Math.max(...rows.map((r) => r.figure.length))
console.log(`ui_bench${smoke ? ' (smoke run)' : ''}: figure beside budget`)
for (const r of rows) {
  console.log(`${r.figure.padEnd(width)}  ${String(r.value).padStart(10)} ${r.unit.padEnd(8)}  budget ${r.budget.padEnd(20)}  ${r.within ? 'within' : 'OVER'}${r.note ? `  (${r.note})` : ''}`)
}
