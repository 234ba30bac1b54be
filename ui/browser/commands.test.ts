// The studio's commands in French as a musician meets them: keys, the help button, menus and
// dialogs read as their texts say, sections named from the keyboard, and the effect and voice
// windows drawn with the page's own icons.
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openPage, openSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'commandes'
const session = () => readSession(studio, SONG)
let eq = ''

async function engine(path: string, body: unknown): Promise<any> {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}${path}`, {
    method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })
  const text = await r.text()
  if (!r.ok) throw new Error(`${path}: ${r.status} ${text}`)
  return text ? JSON.parse(text) : {}
}

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  synthTake(join(songFolder(studio, SONG), 'takes', 'voix.wav'), ['synth', '4', 'sine', '300-600', 'vol', '0.5'])
  doc.tracks = [
    audioTrack('Voix', ['takes/voix.wav'], [audioClip(0, 0, 4)]),
    { name: 'Lead', kind: 'instrument', instrument: '', channels: 2, input: null, mute: false, solo: false, gain_db: 0, pan: 0, takes: [], clips: [], midi_clips: [] },
  ]
  doc.markers = [{ name: 'Couplet', bar: 9, end: 11 }]
  writeSession(studio, SONG, doc)
  await backendPreferences(studio, { language: 'fr' })
  eq = String((await engine('/session/edit_by_song', { song: SONG, edit: { family: 'inserts', op: 'add', name: 'Voix', kind: 'eq', path: '' } })).detail.id)
})

async function open(page: Page, viewport = { width: 1600, height: 1000 }): Promise<void> {
  await openSong(page, studio, SONG, viewport)
  await page.getByTestId('audio-clip').first().waitFor()
}
// Keys then go to the page, not to a field.
const body = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur())

describe('commands', () => {
  it('M opens the section name field, focused; Enter names a new section from the cursor', () =>
    withPage(browser, 'commands new section', async (page) => {
      await open(page)
      await body(page)
      await page.keyboard.press('m')
      const field = page.getByTestId('marker-name')
      await field.waitFor()
      expect(await field.evaluate((el) => el === document.activeElement)).toBe(true)
      await page.keyboard.type('Intro')
      await page.keyboard.press('Enter')
      const marks = () => session().markers.map((m: { name: string; bar: number; end?: number }) => [m.name, m.bar, m.end])
        .sort((a: number[], b: number[]) => a[1]! - b[1]!)
      await expect.poll(marks).toEqual([['Intro', 1, 5], ['Couplet', 9, 11]])
      await expect.poll(() => field.count()).toBe(0)
      // Escape leaves the field without a section.
      await page.getByTestId('new-marker').click()
      await field.waitFor()
      await page.keyboard.type('Pont')
      await page.keyboard.press('Escape')
      await expect.poll(() => field.count()).toBe(0)
      expect(session().markers).toHaveLength(2)
    }))

  it.each([
    ['a double click', (page: Page) => page.locator('[data-testid=section][data-name=Couplet]').dblclick()],
    ['F2', async (page: Page) => { await page.locator('[data-testid=section][data-name=Couplet]').focus(); await page.keyboard.press('F2') }],
  ])('%s on a section gives its name field the focus, and typing renames it', (_how, start) =>
    withPage(browser, `commands rename ${_how}`, async (page) => {
      await open(page)
      await start(page)
      const field = page.getByTestId('section-rename')
      await field.waitFor()
      expect(await field.evaluate((el) => el === document.activeElement)).toBe(true)
      await page.keyboard.type('Refrain')
      await page.keyboard.press('Enter')
      await expect.poll(() => session().markers.map((m: { name: string }) => m.name)).toContain('Refrain')
      // Back as it was for the next case.
      await page.locator('[data-testid=section][data-name=Refrain]').dblclick()
      await field.waitFor()
      await page.keyboard.type('Couplet')
      await page.keyboard.press('Enter')
      await expect.poll(() => session().markers.map((m: { name: string }) => m.name)).toContain('Couplet')
    }))

  it('the help button opens the shortcuts, which read as the studio gives them', () =>
    withPage(browser, 'commands shortcuts', async (page) => {
      await open(page)
      await page.getByRole('button', { name: 'Aide et raccourcis' }).click()
      const list = page.getByTestId('shortcuts-list')
      await list.waitFor()
      const rows = await list.evaluate((dl) => [...dl.querySelectorAll('dt')].map((dt) =>
        [[...dt.querySelectorAll('kbd')].map((k) => k.textContent).join(' · '), dt.nextElementSibling?.textContent ?? '']))
      expect(rows).toEqual([
        ['Espace', 'Lecture / arrêt'],
        ['R', 'Enregistrer ou punch'],
        ['C', 'Couper au curseur'],
        ['Ctrl+C · Ctrl+V · Ctrl+D', 'Copier, coller, dupliquer'],
        ['Suppr', 'Supprimer les clips'],
        ['M', 'Nouvelle section'],
        ['Home · End · , · . · Alt+← · Alt+→', 'Début, fin, sections'],
        ['Ctrl+Z', 'Annuler'],
        ['Ctrl+Y · Ctrl+Shift+Z', 'Rétablir'],
        ['F3', 'Table de mixage'],
        ['F4', 'Panneau latéral'],
        ['Ctrl+molette', 'Zoom'],
        ['Échap', 'Arrêt, outil, sélection'],
        ['Alt', 'Étirer'],
      ])
    }))

  it('the tracks menus name the instrument and bus tracks as the studio gives them', () =>
    withPage(browser, 'commands tracks menu', async (page) => {
      await open(page)
      await page.getByTestId('menu-tracks').click()
      expect(await page.getByTestId('menu-item-new-track-instrument').textContent()).toContain('Ajouter une piste d’instrument (MIDI)')
      expect(await page.getByTestId('menu-item-new-track-bus').textContent()).toContain('Ajouter un bus (aux / groupe)')
      await page.keyboard.press('Escape')
      await page.getByTestId('tracks-space').click({ button: 'right' })
      const menu = page.getByTestId('context-menu')
      expect((await menu.getByTestId('ctx-item-add-instrument').textContent())?.trim()).toBe('Ajouter une piste d’instrument (MIDI)')
      expect((await menu.getByTestId('ctx-item-add-bus').textContent())?.trim()).toBe('Ajouter un bus (aux / groupe)')
    }))

  it('the diagnostics dialog keeps its footer inside it at 1440 × 900', () =>
    withPage(browser, 'commands diagnostics', async (page) => {
      await open(page, { width: 1440, height: 900 })
      await page.getByTestId('menu-help').click()
      await page.getByTestId('menu-item-report-problem').click()
      const dialog = page.getByTestId('diagnostics-dialog')
      await dialog.waitFor()
      const outside = await dialog.evaluate((d) => {
        const box = d.getBoundingClientRect()
        return [...d.querySelectorAll('button')].filter((b) => {
          const r = b.getBoundingClientRect()
          return r.left < box.left || r.right > box.right || r.bottom > box.bottom
        }).map((b) => b.textContent?.trim())
      })
      expect(outside).toEqual([])
      await page.getByRole('button', { name: 'Copier le texte' }).click({ trial: true })
    }))

  it('the line wizard speaks French when no separation ran', () =>
    withPage(browser, 'commands line french', async (page) => {
      await open(page)
      await page.getByTestId('audio-clip').first().click({ button: 'right' })
      await page.getByRole('menuitem', { name: /Isoler une ligne/ }).click()
      await expect.poll(() => page.getByTestId('line-separation-status').textContent()).toBe('faite · sans séparation : le son du clip')
    }))

  it.each([
    ['the effect window', () => `#/insert/${SONG}/Voix/${eq}`, 'insert-window', ['insert-bypass', 'slot-copy']],
    ['the voice window', () => `#/voice/${SONG}/Lead`, 'voice-window', []],
  ])('%s draws its symbols as icons, with no character the fonts may lack', (_name, hash, root, buttons) =>
    withPage(browser, `commands glyphs ${_name}`, async (page) => {
      await page.setViewportSize({ width: 1060, height: 700 })
      await openPage(page, studio, hash())
      await page.getByTestId(root).waitFor()
      // Symbols past the basic planes' common letters and signs: the power sign, overlapping squares, emoji.
      const odd = await page.getByTestId(root).evaluate((el) => [...(el.textContent ?? '')].filter((c) => /[\u23FB-\u23FE\u29C9\u{1F300}-\u{1FAFF}]/u.test(c)))
      expect(odd).toEqual([])
      for (const id of buttons) expect(await page.getByTestId(id).locator('svg').count()).toBe(1)
    }))

  it('a silent take ends its message on its peak, and a finished export takes its progress toast away', () =>
    withPage(browser, 'commands toasts', async (page) => {
      // Voix armed, no metronome: the loopback brings back silence.
      await page.addInitScript(() => localStorage.setItem('studio-transport-memory', JSON.stringify({ commandes: {
        startBar: 1, loopStart: 1, loopEnd: 2, loop: false, metronome: false, countIn: false, armedTracks: ['Voix'], hearPrevious: false, snapping: 'beat', takes: 1,
      } })))
      await open(page)
      const toasts = () => page.getByTestId('toast-info').allTextContents()
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-armed-tracks')).toBe('Voix')
      await page.getByTestId('transport-record').click()
      await expect.poll(() => page.getByTestId('transport-play').getAttribute('data-state'), { timeout: 10000 }).toBe('recording')
      await page.waitForTimeout(800)
      await page.getByTestId('transport-stop').click()
      const take = async () => (await toasts()).find((t) => t.startsWith('Prise '))
      await expect.poll(take, { timeout: 15000 }).toBeDefined()
      expect((await take())?.trim()).toMatch(/^Prise \d+ : crête -?[\d.,]+ dBFS$/)

      await page.getByTestId('menu-file').click()
      await page.getByTestId('menu-item-export-wav').click()
      await page.getByTestId('export-dialog').waitFor()
      await page.getByTestId('export-submit').click()
      await page.getByTestId('export-result').waitFor({ timeout: 30000 })
      expect(await toasts()).not.toContain('Export en cours…')
    }))
})
