// ui_bench_menus: time from a right click to its context menu on screen, on a song of 128 tracks
// served by the real engine and backend, in Chromium (vsync off).
//   node bench/ui_bench_menus.mjs [--smoke] [--profile]
// The smoke run (CTest's ui_bench_menus_smoke) uses the same song and a few clicks of each kind.

import { join } from 'node:path'
import { createSong, launchBrowser, openSong, songFolder, startStudio, synthTake, withPage, writeSession } from '../ui/browser/harness.mjs'
import { percentile, smoke, spreadCells } from './ui_bench_support.mjs'
import { startProfile } from './ui_bench_profile.mjs'

const TRACKS = 128
const CLIPS = smoke ? 10 : 40
const CLICKS = smoke ? 5 : 40
const GOAL_MS = 50

const studio = await startStudio()
const browser = await launchBrowser({ unpaced: true })
try {
  const doc = await createSong(studio, 'menus')
  synthTake(join(songFolder(studio, 'menus'), 'takes', 'take.wav'), ['synth', '2', 'sine', '220'])
  doc.tracks = Array.from({ length: TRACKS }, (_, t) => ({
    name: `track ${t + 1}`, kind: t % 4 === 3 ? 'instrument' : 'audio', channels: 1, input: 1 + (t % 16), mute: false, solo: false, gain_db: 0, pan: 0,
    folder: t < 16 ? 'Group' : '',
    takes: [{ file: 'takes/take.wav', start_bar: 1, date: '2026-12-19T10:00:00' }],
    clips: t % 4 === 3 ? [] : Array.from({ length: CLIPS }, (_, c) => ({ take: 0, position_s: c * 2.5, start_s: 0, duration_s: 2, gain_db: 0, fade_in_s: 0.01, fade_out_s: 0.01, name: '' })),
  }))
  doc.markers = Array.from({ length: 16 }, (_, i) => ({ name: `Part ${i + 1}`, bar: 1 + i * 4, end: 5 + i * 4 }))
  writeSession(studio, 'menus', doc, { compact: true })

  const figures = await withPage(browser, 'bench menus', async (page) => {
    await openSong(page, studio, 'menus', { width: 1600, height: 1000 })
    await page.getByTestId('audio-clip').first().waitFor({ timeout: 120000 })
    await page.waitForTimeout(500)
    const profile = await startProfile(page)
    // Each click: contextmenu dispatched, then the frame after the menu is in the page; Escape closes it.
    const times = await page.evaluate(async ({ clicks }) => {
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
    await profile.stop('right clicks')
    return times
  })
  console.log(`${TRACKS} tracks (${CLIPS} clips on each audio track), ${CLICKS} right clicks per target`)
  for (const [kind, values] of Object.entries(figures)) {
    const p95 = percentile(values, 95)
    console.log(`right click to ${kind} menu`.padEnd(32), ...spreadCells(values), `goal <= ${GOAL_MS} ms`, p95 <= GOAL_MS ? 'within' : 'OVER')
  }
  // The page's first right click (a track's), inside the rows above, shown on its own.
  const first = figures.track[0]
  console.log('first right click of the page'.padEnd(32), `${first.toFixed(1)} ms`.padEnd(42), `goal <= ${GOAL_MS} ms`, first <= GOAL_MS ? 'within' : 'OVER')
} finally {
  await browser.close()
  await studio.stop()
}
