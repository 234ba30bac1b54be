// Freeze and unfreeze of an instrument track through its menu, the render badge while the job runs,
// and a cancelled freeze: each result read back from session.json and the song's folder.
import { existsSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong as openStudioSong, readSession, songFolder, withPage, writeSession, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser
// A freeze renders the whole song: Keys is frozen in a song of two bars, and Long, whose freeze lasts
// long enough to be cancelled, has a song of its own.
const SONG = 'render'
const LONG_SONG = 'render long'
const folder = (song = SONG) => songFolder(studio, song)
const trackNamed = (name: string, song = SONG) => readSession(studio, song).tracks.find((t: { name: string }) => t.name === name)
const renders = (song = SONG) => (existsSync(join(folder(song), 'renders')) ? readdirSync(join(folder(song), 'renders')) : [])

/** An instrument track holding one MIDI clip of `bars` bars with a note on each beat. */
const instrument = (name: string, bars: number) => ({
  name, kind: 'instrument', channels: 1, input: null, mute: false, solo: false, gain_db: 0, pan: 0, midi_clips: [{
    position_bar: 0, length_bars: bars, name: '',
    notes: Array.from({ length: Math.min(bars * 4, 64) }, (_, i) => ({ start_beat: i, duration_beats: 0.5, pitch: 60 + (i % 12), velocity: 100, channel: 0 })),
  }],
})

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  doc.tracks = [instrument('Keys', 2), instrument('Pad', 1)]
  writeSession(studio, SONG, doc)
  const long = await createSong(studio, LONG_SONG)
  long.tracks = [instrument('Keys', 2), instrument('Long', 1000)]
  writeSession(studio, LONG_SONG, long)
  await backendPreferences(studio, { language: 'en' })
})

async function openSong(page: Page, song = SONG): Promise<void> {
  await openStudioSong(page, studio, song, { width: 1400, height: 850 })
  await header(page, 'Keys').waitFor()
}
const header = (page: Page, track: string) => page.locator(`[data-testid=track-header][data-track="${track}"]`)
const item = (page: Page, action: string) => page.getByTestId('context-menu').getByTestId(`ctx-item-${action}`)
const badge = (page: Page) => page.getByTestId('render-badge')

describe('render jobs', () => {
  it('freezes an instrument track through its menu and unfreezes it again', () =>
    withPage(browser, 'render freeze', async (page) => {
      await openSong(page)
      await header(page, 'Keys').click({ button: 'right' })
      await item(page, 'freeze').click()
      // A freeze of two bars may end at the badge's first reading: its announcement is checked as it shows.
      await badge(page).and(page.locator('[aria-live=polite]')).waitFor()
      await expect.poll(() => trackNamed('Keys').frozen ?? false, { timeout: 30000 }).toBe(true)
      const file: string = trackNamed('Keys').freeze_file
      expect(file).toMatch(/^renders\/freeze-1-\d+-\d+\.wav$/)
      expect(existsSync(join(folder(), file))).toBe(true)
      await expect.poll(() => badge(page).count()).toBe(0)

      await header(page, 'Keys').click({ button: 'right' })
      await item(page, 'freeze').click()
      await expect.poll(() => trackNamed('Keys').frozen ?? false).toBe(false)
      expect(trackNamed('Keys').freeze_file).toBeUndefined()
      expect(trackNamed('Pad').frozen).toBeUndefined()
    }))

  it('a freeze cancelled from the badge leaves the track unfrozen and no file', () =>
    withPage(browser, 'render cancel', async (page) => {
      await openSong(page, LONG_SONG)
      const before = renders(LONG_SONG)
      await header(page, 'Long').click({ button: 'right' })
      await item(page, 'freeze').click()
      await badge(page).waitFor()
      await expect.poll(() => badge(page).getAttribute('data-state')).toBe('running')
      await page.getByTestId('render-cancel').click()
      await expect.poll(() => badge(page).count(), { timeout: 30000 }).toBe(0)
      expect(trackNamed('Long', LONG_SONG).frozen).toBeUndefined()
      expect(trackNamed('Long', LONG_SONG).freeze_file).toBeUndefined()
      expect(renders(LONG_SONG)).toEqual(before)
    }))
})
