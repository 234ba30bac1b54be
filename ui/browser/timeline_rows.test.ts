// A song of many tracks: only the rows near the view are mounted, the timeline keeps its full
// height with every row in its place, and gestures reach rows mounted after a scroll.
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong as openStudioSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite, undoAt } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'rows'
const TRACKS = 60
// The ruler and the tempo lane (folded) above the rows; rows of the default 88 px.
const ROWS_TOP = 70 + 22
const ROW = 88
const session = () => readSession(studio, SONG)
const clipsOf = (name: string) => session().tracks.find((t: { name: string }) => t.name === name).clips as { position_s: number }[]

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  synthTake(join(songFolder(studio, SONG), 'takes', 'tone.wav'), ['synth', '4', 'sine', '220', 'vol', '0.5'])
  doc.tracks = Array.from({ length: TRACKS }, (_, i) => audioTrack(`track ${i + 1}`, ['takes/tone.wav'], [audioClip(0, 2 * (i % 3), 4)]))
  writeSession(studio, SONG, doc)
  await backendPreferences(studio, { language: 'en' })
})

async function openSong(page: Page): Promise<void> {
  await openStudioSong(page, studio, SONG, { width: 1400, height: 800 })
  await page.getByTestId('audio-clip').first().waitFor()
}

const lane = (page: Page, name: string) => page.locator(`[data-testid=track-lane][data-track="${name}"]`)
const header = (page: Page, name: string) => page.locator(`[data-testid=track-header][data-track="${name}"]`)

async function scrollTo(page: Page, top: number): Promise<void> {
  await page.getByTestId('timeline-canvas').evaluate((el, y) => { el.scrollTop = y }, top)
}

describe('rows of a long song', () => {
  it('only rows near the view are mounted; the timeline keeps its height and each row its place', () =>
    withPage(browser, 'row culling', async (page) => {
      await openSong(page)
      // The rows of the margin below the view mount in idle time after the first paint: counted once in.
      const height = await page.getByTestId('timeline-canvas').evaluate((el) => el.clientHeight)
      const near = Array.from({ length: TRACKS }, (_, i) => i).filter((i) => ROWS_TOP + i * ROW < height + 100 + 300).length
      await expect.poll(() => page.getByTestId('track-lane').count()).toBe(near)
      const mounted = await page.getByTestId('track-header').count()
      expect(mounted).toBeGreaterThan(3)
      expect(mounted).toBeLessThan(TRACKS / 2)
      expect(await page.getByTestId('track-lane').count()).toBe(mounted)
      const canvas = page.getByTestId('timeline-canvas')
      expect(await canvas.evaluate((el) => el.scrollHeight)).toBe(ROWS_TOP + TRACKS * ROW)
      expect(await header(page, `track ${TRACKS}`).count()).toBe(0)

      // Scrolled to the end, the last rows come in where their heights put them, header beside lane.
      await scrollTo(page, 1e6)
      await header(page, `track ${TRACKS}`).waitFor()
      expect(await header(page, 'track 1').count()).toBe(0)
      const view = (await canvas.boundingBox())!
      const scrollTop = await canvas.evaluate((el) => el.scrollTop)
      for (const n of [TRACKS - 3, TRACKS]) {
        const laneBox = (await lane(page, `track ${n}`).boundingBox())!
        const headerBox = (await header(page, `track ${n}`).boundingBox())!
        expect(laneBox.y).toBeCloseTo(view.y + ROWS_TOP + (n - 1) * ROW - scrollTop, 0)
        expect(headerBox.y).toBeCloseTo(laneBox.y, 0)
        expect(headerBox.height).toBeCloseTo(laneBox.height, 0)
      }
      expect(await canvas.evaluate((el) => el.scrollHeight)).toBe(ROWS_TOP + TRACKS * ROW)
    }))

  it('the rows the view shows are there when the song shows as loaded; those of the margin below follow', () =>
    withPage(browser, 'rows in two steps', async (page) => {
      await page.addInitScript(() => {
        new MutationObserver((_, observer) => {
          if (!document.querySelector('[data-testid=studio][data-loaded=true]')) return
          observer.disconnect()
          const rows = (selector: string) => [...document.querySelectorAll(`[data-testid=${selector}]`)].map((el) => el.getAttribute('data-track'))
          Object.assign(window, { rowsAtLoad: { lanes: rows('track-lane'), headers: rows('track-header') } })
        }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-loaded'] })
      })
      await openSong(page)
      const view = await page.getByTestId('timeline-canvas').evaluate((el) => el.clientHeight)
      // Rows starting above the view's bottom (and its 100 px rounding step), then 300 px further.
      const rowsAbove = (bottom: number) => Array.from({ length: TRACKS }, (_, i) => i).filter((i) => ROWS_TOP + i * ROW < bottom).map((i) => `track ${i + 1}`)
      const shown = rowsAbove(view + 100)
      expect(shown.length).toBeGreaterThan(3)
      expect(await page.evaluate(() => (window as unknown as { rowsAtLoad: unknown }).rowsAtLoad)).toEqual({ lanes: shown, headers: shown })
      const near = rowsAbove(view + 100 + 300)
      expect(near.length).toBeGreaterThan(shown.length)
      await expect.poll(() => page.getByTestId('track-lane').count()).toBe(near.length)
      expect(await page.getByTestId('track-header').count()).toBe(near.length)
      expect(await lane(page, near.at(-1)!).getByTestId('audio-clip').count()).toBe(1)
    }))

  it('a clip dragged onto the next row after a scroll moves to that track; Ctrl+Z puts it back', () =>
    withPage(browser, 'drag onto a row', async (page) => {
      await openSong(page)
      // Track 40 near the top of the view.
      await scrollTo(page, ROWS_TOP + 39 * ROW - 200)
      const source = lane(page, 'track 40')
      await source.getByTestId('audio-clip').waitFor()
      await lane(page, 'track 41').waitFor()
      const title = (await source.getByTestId('clip-title').boundingBox())!
      const target = (await lane(page, 'track 41').boundingBox())!
      await page.mouse.move(title.x + 10, title.y + title.height / 2)
      await page.mouse.down()
      await page.mouse.move(title.x + 10, target.y + 30, { steps: 5 })
      await page.mouse.move(title.x + 10, target.y + 40, { steps: 3 })
      await page.mouse.up()
      await expect.poll(() => clipsOf('track 41').length).toBe(2)
      expect(clipsOf('track 40')).toHaveLength(0)
      await expect.poll(() => lane(page, 'track 41').getByTestId('audio-clip').count()).toBe(2)
      await undoAt(page, 780)
      await expect.poll(() => clipsOf('track 40').length).toBe(1)
      expect(clipsOf('track 41')).toHaveLength(1)
    }))

  it('clicking a row mounted after a scroll selects its track', () =>
    withPage(browser, 'select a far row', async (page) => {
      await openSong(page)
      await scrollTo(page, ROWS_TOP + 49 * ROW - 300)
      const row = lane(page, 'track 50')
      await row.waitFor()
      const box = (await row.boundingBox())!
      // Right of every clip, so that the press is on the row itself.
      await page.mouse.click(box.x + 600, box.y + box.height / 2)
      await expect.poll(() => header(page, 'track 50').getAttribute('class')).toContain('bg-[var(--row-selected)]')
    }))
})
