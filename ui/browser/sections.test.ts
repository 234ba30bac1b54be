// The section insertion dialog on fixture songs: empty bars and a copy of a section, each read back
// from session.json as the engine wrote it, then taken back by one Ctrl+Z.
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong as openStudioSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite, undoAt } from './suite'

let studio: Studio
let browser: Browser
const SONGS = ['insert_bars', 'insert_copy', 'zone_erase']
const MARKERS = [{ name: 'Intro', bar: 1, end: 3 }, { name: 'Verse', bar: 3, end: 5 }]

type Clip = { position_s: number; duration_s: number }
type Track = { name: string; clips: Clip[] }
const session = (song: string) => readSession(studio, song)
const markers = (song: string) => (session(song).markers ?? []).map((m: { name: string; bar: number; end?: number }) => [m.name, m.bar, m.end])
/** Each track's clips as [start, length] in seconds, sorted. */
const clips = (song: string) => Object.fromEntries((session(song).tracks as Track[]).map((t) =>
  [t.name, t.clips.map((c) => [Math.round(c.position_s * 100) / 100, Math.round(c.duration_s * 100) / 100]).sort((a, b) => a[0]! - b[0]!)]))

studioSuite(async (s, b) => {
  studio = s
  browser = b
  await backendPreferences(studio, { language: 'en' })
  // 120 bpm in 4/4: a bar is 2 s. Guitar plays bars 1 to 5, Keys only the verse (bars 3 to 5).
  for (const song of SONGS) {
    const doc = await createSong(studio, song)
    synthTake(join(songFolder(studio, song), 'takes', 'tone.wav'), ['synth', '8', 'sine', '220', 'vol', '0.5'])
    doc.tracks = [
      audioTrack('Guitar', ['takes/tone.wav'], [audioClip(0, 0, 8)]),
      audioTrack('Keys', ['takes/tone.wav'], [audioClip(0, 4, 4)]),
    ]
    doc.markers = MARKERS
    writeSession(studio, song, doc)
  }
})

async function openSong(page: Page, song: string): Promise<void> {
  await openStudioSong(page, studio, song, { width: 1400, height: 850 })
  await page.getByTestId('audio-clip').first().waitFor()
}
const dialog = (page: Page) => page.getByTestId('section-insert-dialog')
const section = (page: Page, name: string) => page.locator(`[data-testid=section][data-name="${name}"]`)
async function menuItem(page: Page, name: string, action: string): Promise<void> {
  await section(page, name).click({ button: 'right' })
  await page.getByTestId('context-menu').getByTestId(`ctx-item-${action}`).click()
  await dialog(page).waitFor()
}

describe('section insertion', () => {
  it('empty bars at a cursor inside a section grow it and move what follows; Ctrl+Z takes them back', () =>
    withPage(browser, 'insert bars', async (page) => {
      const song = SONGS[0]!
      await openSong(page, song)
      const before = clips(song)
      // At 12 px a second a bar is 24 px: bar 4 starts at 72 px.
      const ruler = (await page.getByTestId('ruler-bars').boundingBox())!
      await page.mouse.click(ruler.x + 72, ruler.y + 10)
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-start-bar')).toBe('4')

      await menuItem(page, 'Verse', 'period-insert-bars')
      await expect.poll(() => dialog(page).getByRole('heading').first().textContent()).toBe('Insert empty bars')
      const places = dialog(page).getByTestId('insert-places')
      expect(await places.getAttribute('aria-label')).toBe('Where')
      expect(await dialog(page).getByTestId('insert-place-cursor').textContent()).toContain('At the cursor (in Verse, which grows)')
      expect(await dialog(page).getByTestId('insert-place-after').textContent()).toContain('bar 5')
      expect(await dialog(page).getByTestId('insert-place-cursor').getAttribute('data-state')).toBe('checked')

      const count = dialog(page).getByTestId('insert-bars-input')
      const confirm = dialog(page).getByTestId('insert-confirm')
      for (const text of ['0', '2.5']) {
        await count.fill(text)
        await expect.poll(() => confirm.isDisabled()).toBe(true)
        expect(await dialog(page).getByTestId('insert-reason').textContent()).toBe('Enter a whole number of bars')
      }
      await dialog(page).getByTestId('insert-bars-2').click()
      await expect.poll(() => confirm.isDisabled()).toBe(false)
      expect(await confirm.textContent()).toContain('Insert 2 bars')
      expect(await dialog(page).getByTestId('insert-outcome').textContent()).toBe('Adds 2 bars at bar 4 · Verse grows by 2 · song end: bar 7')
      expect(await dialog(page).getByTestId('insert-strip').textContent()).toContain('+2')
      await confirm.click()

      await expect.poll(() => markers(song)).toEqual([['Intro', 1, 3], ['Verse', 3, 7]])
      // Bar 4 is at 6 s: what lay after it now starts 2 bars (4 s) later.
      expect(clips(song)).toEqual({ Guitar: [[0, 6], [10, 2]], Keys: [[4, 2], [10, 2]] })
      await expect.poll(() => dialog(page).count()).toBe(0)
      await expect.poll(() => section(page, 'Verse').getAttribute('aria-label')).toBe('Section Verse, bars 3 to 6')

      await undoAt(page, 400)
      await expect.poll(() => markers(song)).toEqual([['Intro', 1, 3], ['Verse', 3, 5]])
      expect(clips(song)).toEqual(before)
      await expect.poll(() => section(page, 'Verse').getAttribute('aria-label')).toBe('Section Verse, bars 3 to 4')
    }))

  it('a copy of a section after it, on the ticked track only; Ctrl+Z takes it back', () =>
    withPage(browser, 'insert copy', async (page) => {
      const song = SONGS[1]!
      await openSong(page, song)
      const before = clips(song)
      await menuItem(page, 'Intro', 'period-insert-copy')
      await expect.poll(() => dialog(page).getByRole('heading').first().textContent()).toBe('Insert a copy')
      expect(await dialog(page).getByTestId('insert-sources').textContent()).toContain('Intro· 2 bars')
      // The cursor at bar 1 merges with the song start and the start of Intro.
      expect(await dialog(page).getByTestId('insert-places').getByRole('radio').count()).toBe(2)
      expect(await dialog(page).getByTestId('insert-place-song-start').textContent()).toContain('At the start of the song (before Intro)')
      expect(await dialog(page).getByTestId('insert-place-after').getAttribute('data-state')).toBe('checked')
      // Arrows move between the free places, wrapping around.
      await dialog(page).getByTestId('insert-place-after').focus()
      await page.keyboard.press('ArrowDown')
      await expect.poll(() => dialog(page).getByTestId('insert-place-song-start').getAttribute('data-state')).toBe('checked')
      expect(await page.evaluate(() => document.activeElement?.getAttribute('data-place'))).toBe('song-start')
      await page.keyboard.press('ArrowUp')
      await expect.poll(() => dialog(page).getByTestId('insert-place-after').getAttribute('data-state')).toBe('checked')
      // Keys holds nothing in the intro: it starts unticked.
      expect(await dialog(page).getByTestId('insert-track-Guitar').getAttribute('data-state')).toBe('checked')
      expect(await dialog(page).getByTestId('insert-track-Keys').getAttribute('data-state')).toBe('unchecked')
      expect(await dialog(page).textContent()).toContain('Keys (empty here)')

      const confirm = dialog(page).getByTestId('insert-confirm')
      expect(await confirm.isDisabled()).toBe(true)
      expect(await dialog(page).getByTestId('insert-reason').textContent()).toBe('Name the section')
      await dialog(page).getByTestId('insert-name').fill('Verse')
      await expect.poll(() => dialog(page).getByTestId('insert-reason').textContent()).toBe('“Verse” already exists')

      // Over what is there, both places would cover a section.
      await dialog(page).getByRole('tab', { name: 'Over what is there' }).click()
      await expect.poll(() => dialog(page).getByTestId('insert-reason').textContent()).toBe('No possible place')
      expect(await dialog(page).getByTestId('insert-place-after').textContent()).toContain('the copy would cover Verse')
      await dialog(page).getByRole('tab', { name: 'Move the rest' }).click()

      await dialog(page).getByTestId('insert-name').fill('  Intro again ')
      await expect.poll(() => confirm.isDisabled()).toBe(false)
      expect(await dialog(page).getByTestId('insert-outcome').textContent()).toBe('Adds 2 bars at bar 3 · Verse moves to bar 5 · song end: bar 7')
      await dialog(page).getByTestId('insert-name').press('Enter')

      await expect.poll(() => markers(song)).toEqual([['Intro', 1, 3], ['Intro again', 3, 5], ['Verse', 5, 7]])
      // Guitar's intro (0-4 s) is copied to bar 3; Keys only moves with the rest.
      expect(clips(song)).toEqual({ Guitar: [[0, 4], [4, 4], [8, 4]], Keys: [[8, 4]] })
      await expect.poll(() => section(page, 'Intro again').getAttribute('aria-label')).toBe('Section Intro again, bars 3 to 4')

      await undoAt(page, 400)
      await expect.poll(() => markers(song)).toEqual([['Intro', 1, 3], ['Verse', 3, 5]])
      expect(clips(song)).toEqual(before)
      await expect.poll(() => section(page, 'Intro again').count()).toBe(0)
    }))

  it('erasing the range selection from the Edit menu asks first, touches only the range’s track; Ctrl+Z takes it back', () =>
    withPage(browser, 'erase selection', async (page) => {
      const song = SONGS[2]!
      await openSong(page, song)
      const before = clips(song)
      // From empty ground at bar 7 on the Guitar lane back to bar 3, over the clip.
      const lane = (await page.getByTestId('track-lane').first().boundingBox())!
      const ruler = (await page.getByTestId('ruler-bars').boundingBox())!
      const y = lane.y + lane.height / 2
      await page.mouse.move(ruler.x + 144, y)
      await page.mouse.down()
      await page.mouse.move(ruler.x + 100, y, { steps: 3 })
      await page.mouse.move(ruler.x + 48, y, { steps: 3 })
      await page.mouse.up()
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-selection')).toBe('3-7')

      await page.getByTestId('menu-edit').click()
      await page.getByTestId('menu-item-erase').click()
      const zone = page.getByTestId('zone-dialog')
      await zone.waitFor()
      expect(await zone.textContent()).toContain('Bars 3 to 7 are erased from the tracks:')
      expect(await zone.locator('li').allTextContents()).toEqual(['Guitar'])
      expect(clips(song)).toEqual(before)
      await zone.getByTestId('zone-confirm').click()

      // Bar 3 is at 4 s: Guitar keeps its first 4 s, Keys is untouched.
      await expect.poll(() => clips(song)).toEqual({ Guitar: [[0, 4]], Keys: [[4, 4]] })
      await expect.poll(() => zone.count()).toBe(0)
      await undoAt(page, 400)
      await expect.poll(() => clips(song)).toEqual(before)
    }))
})
