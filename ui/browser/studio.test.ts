// One studio session on the real engine and backend: songs on the home page, a track armed as it is
// made, a take recorded from the loopback device, playback, settings, menus and keys.
import { existsSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openPage, readSession, songFolder, withPage, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser

studioSuite((s, b) => {
  studio = s
  browser = b
})

const folder = (song: string) => songFolder(studio, song)
const session = (song: string) => readSession(studio, song)
const attr = (page: Page, name: string) => page.getByTestId('studio').getAttribute(name)
const toastTexts = (page: Page, kind: 'info' | 'error') => page.getByTestId(`toast-${kind}`).allTextContents()

async function transportState(): Promise<{ mode?: string; busy?: boolean }> {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}/transport/state`, { headers: { 'X-Engine-Token': studio.token } })
  return (await r.json()) as { mode?: string; busy?: boolean }
}
const transportMode = async () => (await transportState()).mode ?? ''
/** Stopped and not busy twice, 300 ms apart: the engine has finished the take. */
async function settled(): Promise<boolean> {
  const first = await transportState()
  if (first.mode !== 'stopped' || first.busy) return false
  await new Promise((resolve) => setTimeout(resolve, 300))
  const second = await transportState()
  return second.mode === 'stopped' && !second.busy
}

describe('studio session', () => {
  it('creates a song, arms a new track, records a take from the loopback, plays it back and follows the keys', () =>
    withPage(browser, 'studio session', async (page) => {
      await openPage(page, studio)
      // An empty studio opens the new-project dialog by itself.
      await page.getByTestId('new-project-dialog').waitFor()
      expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('new-project-name')

      // A name the editor refuses changes nothing and stays on the home page.
      await page.getByTestId('new-project-name').fill('a/b')
      await page.getByTestId('new-project-create').click()
      await page.getByTestId('home-error').waitFor()
      expect(readdirSync(studio.root).filter((f) => !f.startsWith('.'))).toEqual([])

      await page.getByTestId('home-new').click()
      await page.getByTestId('new-project-name').fill('Démo')
      await page.getByTestId('new-project-name').press('Enter')
      await expect.poll(() => attr(page, 'data-song')).toBe('Démo')
      expect(await page.title()).toBe('Démo — corvane')
      expect(session('Démo').tracks).toEqual([])

      // Playback runs the clock; Escape stops; Space plays and stops again.
      expect(await page.getByTestId('lcd-time').textContent()).toBe('00:00:00.000')
      await page.getByTestId('transport-play').click()
      await expect.poll(() => page.getByTestId('lcd-time').textContent()).not.toBe('00:00:00.000')
      expect(await page.getByTestId('transport-play').getAttribute('aria-pressed')).toBe('true')
      await page.keyboard.press('Escape')
      await expect.poll(() => transportMode()).toBe('stopped')
      // Space with the play button focused toggles once, not once more as a click.
      await page.getByTestId('transport-play').focus()
      await page.keyboard.press('Space')
      await expect.poll(() => transportMode()).toBe('playing')
      // The page toggles on what it shows: wait until it shows the playback.
      await expect.poll(() => page.getByTestId('transport-play').getAttribute('aria-pressed')).toBe('true')
      await page.keyboard.press('Space')
      await expect.poll(() => settled(), { timeout: 15000 }).toBe(true)

      // Record with nothing armed only hints.
      await page.getByTestId('transport-record').click()
      await expect.poll(() => toastTexts(page, 'info')).toContain('Arme d’abord une piste pour enregistrer')
      expect(await transportMode()).toBe('stopped')

      // A new audio track is armed as it is made.
      await page.getByTestId('empty-song-add').click()
      expect(await page.getByTestId('add-track-name').inputValue()).toBe('Audio 1')
      await page.getByTestId('add-track-submit').click()
      await expect.poll(() => attr(page, 'data-armed-tracks')).toBe('Audio 1')
      expect(await attr(page, 'data-selected-track')).toBe('Audio 1')
      await page.getByTestId('empty-song').waitFor({ state: 'detached' })

      // A take of the metronome coming back on the loopback input, with the meter moving.
      await page.getByTestId('transport-record').click()
      await page.getByTestId('input-meter').waitFor({ timeout: 10000 })
      await expect.poll(() => transportMode(), { timeout: 10000 }).toBe('recording')
      await page.waitForTimeout(1500)
      await page.getByTestId('transport-stop').click()
      await expect.poll(() => session('Démo').tracks[0].takes?.length ?? 0, { timeout: 15000 }).toBe(1)
      const take = session('Démo').tracks[0].takes[0]
      const wav = join(folder('Démo'), take.file)
      expect(existsSync(wav)).toBe(true)
      expect(statSync(wav).size).toBeGreaterThan(48000 * 2)
      await expect.poll(() => toastTexts(page, 'info')).toContain('Enregistrement terminé')
      await expect.poll(() => settled(), { timeout: 15000 }).toBe(true)

      // The sample rate chosen in the audio settings reaches the session.
      await page.getByTestId('menu-audio').click()
      await page.getByTestId('audio-settings').waitFor()
      await page.getByTestId('audio-sample-rate').selectOption('44100')
      await expect.poll(() => session('Démo').sr).toBe(44100)
      await page.keyboard.press('Escape')
      await page.getByTestId('audio-settings').waitFor({ state: 'detached' })

      // English from the View menu.
      await page.getByTestId('menu-view').click()
      await page.getByTestId('menu-item-language-en').click()
      await expect.poll(() => page.getByTestId('menu-file').textContent()).toBe('File')

      // A reload reopens the song.
      await page.reload()
      await expect.poll(() => attr(page, 'data-song')).toBe('Démo')
      await expect.poll(() => attr(page, 'data-armed-tracks')).toBe('Audio 1')
    }), 120000)

  it('finds, duplicates and deletes songs on the home page', () =>
    withPage(browser, 'home page', async (page) => {
      // Songs are dated to the second, equal dates in name order: made first, Summer is never the
      // newest song, so it keeps a card below the hero however slowly the two are made.
      for (const name of ['Summer', 'élève 2']) await createSong(studio, name)
      // The first session chose English, which the backend kept; this one starts in French again.
      await backendPreferences(studio, { language: 'fr' })
      await openPage(page, studio)
      await page.getByTestId('project-hero').waitFor()
      await page.keyboard.press('Control+k')
      expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('home-search')
      await page.keyboard.type('ELEVE')
      await expect.poll(() => page.getByTestId('project-card').allTextContents()).toEqual([expect.stringContaining('élève 2')])
      expect(await page.getByTestId('project-hero').count()).toBe(0)
      await page.getByTestId('home-search').fill('')

      const card = page.getByTestId('project-card').filter({ hasText: 'Summer' })
      await card.getByTestId('project-menu').click()
      await page.getByTestId('project-duplicate').click()
      expect(await page.getByTestId('project-new-name').inputValue()).toBe('Summer_copie')
      await page.getByTestId('project-action-confirm').click()
      await expect.poll(() => existsSync(join(folder('Summer_copie'), 'session.json'))).toBe(true)
      // The newest song is the hero.
      const copy = page.locator('[data-testid=project-hero], [data-testid=project-card]').filter({ hasText: 'Summer_copie' })
      await copy.waitFor()
      await copy.getByTestId('project-menu').click()
      await page.getByTestId('project-delete').click()
      await page.getByTestId('project-action-confirm').click()
      await expect.poll(() => existsSync(join(studio.root, 'Summer_copie'))).toBe(false)
      await expect.poll(() => copy.count()).toBe(0)
    }), 60000)

  it('reaches every card of a long home page by Tab, search and scroll', () =>
    withPage(browser, 'home page long', async (page) => {
      const songs = Array.from({ length: 70 }, (_, i) => `rang ${String(i).padStart(2, '0')}`)
      for (const name of songs) await createSong(studio, name)
      await openPage(page, studio)
      await page.getByTestId('project-hero').waitFor()
      const cards = page.getByTestId('project-card')
      // The focused element: its card's name, the new-song card, or another control.
      const focused = () => page.evaluate(() => {
        const active = document.activeElement as HTMLElement | null
        const card = active?.closest('article')
        if (card) {
          const r = active!.getBoundingClientRect()
          const seen = active!.checkVisibility({ visibilityProperty: true }) && r.bottom > 0 && r.top < window.innerHeight
          return `${card.querySelector('.font-medium')?.textContent}${seen ? '' : ' (unseen)'}`
        }
        return active?.parentElement?.querySelector(':scope > article') ? 'new' : 'other'
      })
      const names = async () => (await cards.evaluateAll((all) => all.map((a) => a.querySelector('.font-medium')?.textContent ?? '')))
      const hero = (await page.getByTestId('project-hero').locator('h2').textContent()) ?? ''
      const listed = await names()
      // Every song but the hero has a card, each once.
      expect([...listed, hero].filter((n) => n.startsWith('rang ')).sort()).toEqual(songs)
      expect(new Set(listed).size).toBe(listed.length)

      // Tab goes through every card in order, each seen as it gets the focus: its open button, then its menu.
      await page.getByTestId('home-search').focus()
      const walk: string[] = []
      for (let i = 0; i < 2 * listed.length + 20; i++) {
        await page.keyboard.press('Tab')
        const f = await focused()
        if (f === 'new') break
        if (f !== 'other') walk.push(f)
      }
      expect(walk).toEqual(listed.flatMap((n) => [n, n]))
      // Back from the new-song card: the last card, then the one before it.
      await page.keyboard.press('Shift+Tab')
      expect(await focused()).toBe(listed[listed.length - 1])
      await page.keyboard.press('Shift+Tab')
      await page.keyboard.press('Shift+Tab')
      expect(await focused()).toBe(listed[listed.length - 2])

      // From the top again, scrolled to the end, where the last card shows, and back: the cards past
      // the view leave the layout again and the page keeps its height.
      await page.reload()
      await page.getByTestId('project-hero').waitFor()
      const scroller = async () => page.evaluate(() => {
        let el = document.querySelector('[data-testid=home-search]') as HTMLElement | null
        while (el && !(el.scrollHeight > el.clientHeight && getComputedStyle(el).overflowY !== 'visible')) el = el.parentElement
        return el ? { height: el.scrollHeight, top: el.scrollTop } : null
      })
      const drawn = () => cards.evaluateAll((all) => all.filter((a) => a.checkVisibility({ visibilityProperty: true })).length)
      expect(await drawn()).toBeLessThan(listed.length)
      await page.mouse.move(640, 600)
      for (let i = 0; i < 60 && (await scroller())!.top + 720 < (await scroller())!.height; i++) await page.mouse.wheel(0, 400)
      const lastShows = () => cards.evaluateAll((all, name) => {
        const a = all.find((card) => card.querySelector('.font-medium')?.textContent === name)
        return !!a && a.checkVisibility({ visibilityProperty: true }) && a.getBoundingClientRect().top < window.innerHeight
      }, listed[listed.length - 1])
      await expect.poll(lastShows).toBe(true)
      expect(await drawn()).toBe(listed.length)
      const end = await scroller()
      for (let i = 0; i < 60 && (await scroller())!.top > 0; i++) await page.mouse.wheel(0, -400)
      await expect.poll(drawn).toBeLessThan(listed.length)
      expect((await scroller())?.height).toBe(end?.height)

      // A search lists exactly its songs, all drawn.
      await page.getByTestId('home-search').fill('rang 1')
      await expect.poll(async () => (await names()).sort()).toEqual(songs.filter((n) => n.includes('1')))
      expect(await cards.evaluateAll((all) => all.every((a) => a.checkVisibility({ visibilityProperty: true })))).toBe(true)
    }), 90000)
})
