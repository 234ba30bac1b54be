// ui_bench_menus: time from a right click to its context menu on screen, on a song of 128 tracks
// served by the real engine and backend, in Chromium (vsync off).
//   node bench/ui_bench_menus.mjs [--smoke]
// The smoke run (CTest's ui_bench_menus_smoke) uses the same song and a few clicks of each kind.

import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { openPage, programs, startStudio, withPage } from '../ui/browser/harness.mjs'

const { chromium } = await import(pathToFileURL(join(dirname(fileURLToPath(import.meta.url)), '..', 'ui', 'node_modules', 'playwright-core', 'index.mjs')).href)

const smoke = process.argv.includes('--smoke')
const TRACKS = 128
const CLIPS = smoke ? 10 : 40
const CLICKS = smoke ? 5 : 40
const GOAL_MS = 50
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))]
}

const studio = await startStudio()
const browser = await chromium.launch({
  executablePath: programs().chromium, headless: true,
  args: ['--disable-gpu', '--disable-gpu-vsync', '--disable-frame-rate-limit'],
})
try {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}/sessions`, {
    method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'menus' }),
  })
  if (!r.ok) throw new Error(`create: ${r.status}`)
  const folder = join(studio.root, 'menus', 'studio')
  mkdirSync(join(folder, 'takes'), { recursive: true })
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', join(folder, 'takes', 'take.wav'), 'synth', '2', 'sine', '220'])
  const doc = JSON.parse(readFileSync(join(folder, 'session.json'), 'utf8'))
  doc.tracks = Array.from({ length: TRACKS }, (_, t) => ({
    name: `track ${t + 1}`, kind: t % 4 === 3 ? 'instrument' : 'audio', channels: 1, input: 1 + (t % 16), mute: false, solo: false, gain_db: 0, pan: 0,
    folder: t < 16 ? 'Group' : '',
    takes: [{ file: 'takes/take.wav', start_bar: 1, date: '2026-12-19T10:00:00' }],
    clips: t % 4 === 3 ? [] : Array.from({ length: CLIPS }, (_, c) => ({ take: 0, position_s: c * 2.5, start_s: 0, duration_s: 2, gain_db: 0, fade_in_s: 0.01, fade_out_s: 0.01, name: '' })),
  }))
  doc.markers = Array.from({ length: 16 }, (_, i) => ({ name: `Part ${i + 1}`, bar: 1 + i * 4, end: 5 + i * 4 }))
  writeFileSync(join(folder, 'session.json'), JSON.stringify(doc))

  const figures = await withPage(browser, 'bench menus', async (page) => {
    await page.setViewportSize({ width: 1600, height: 1000 })
    await page.addInitScript(() => sessionStorage.setItem('studio-last-song', 'menus'))
    await openPage(page, studio)
    await page.getByTestId('audio-clip').first().waitFor({ timeout: 120000 })
    await page.waitForTimeout(500)
    // Each click: contextmenu dispatched, then the frame after the menu is in the page; Escape closes it.
    return page.evaluate(async ({ clicks }) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)))
      const targets = {
        track: () => document.querySelectorAll('[data-testid=track-header]'),
        clip: () => document.querySelectorAll('[data-testid=audio-clip]'),
        section: () => document.querySelectorAll('[data-testid=section]'),
        folder: () => document.querySelectorAll('[data-testid=folder-header]'),
      }
      const out = {}
      for (const [kind, list] of Object.entries(targets)) {
        out[kind] = []
        for (let i = 0; i < clicks; i++) {
          const all = list()
          const el = all[(i * 7) % all.length]
          const box = el.getBoundingClientRect()
          const start = performance.now()
          el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: box.left + 8, clientY: box.top + 8 }))
          while (!document.querySelector('[data-testid=context-menu]')) {
            await frame()
            if (performance.now() - start > 5000) throw new Error(`no ${kind} menu`)
          }
          await frame()
          out[kind].push(performance.now() - start)
          document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
          document.querySelector('[data-testid=context-menu]')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
          while (document.querySelector('[data-testid=context-menu]')) {
            await frame()
            if (performance.now() - start > 10000) throw new Error(`the ${kind} menu stays`)
          }
        }
      }
      return out
    }, { clicks: CLICKS })
  })
  console.log(`${TRACKS} tracks (${CLIPS} clips on each audio track), ${CLICKS} right clicks per target`)
  for (const [kind, values] of Object.entries(figures)) {
    const p95 = percentile(values, 95)
    console.log(`right click to ${kind} menu`.padEnd(32), `p50 ${percentile(values, 50).toFixed(1)} ms`.padEnd(14), `p95 ${p95.toFixed(1)} ms`.padEnd(14),
      `max ${Math.max(...values).toFixed(1)} ms`.padEnd(14), `goal <= ${GOAL_MS} ms`, p95 <= GOAL_MS ? 'within' : 'OVER')
  }
} finally {
  await browser.close()
  await studio.stop()
}
