// Context menus and the dialogs they open, on a fixture song: each action's result is read back
// from session.json as the engine wrote it.
import { execFileSync } from 'node:child_process'
import { readFileSync, writeFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong as openStudioSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'menus'
const folder = () => songFolder(studio, SONG)
const session = () => readSession(studio, SONG)
const trackNamed = (name: string) => session().tracks.find((t: { name: string }) => t.name === name)

/** A format-0 MIDI file at 96 pulses a beat with one note per entry: [pitch, start, length] in pulses. */
function midiFile(notes: [number, number, number][]): Buffer {
  const events = notes.flatMap(([p, s, l]) => [[s, 0x90, p, 100], [s + l, 0x80, p, 0]]).sort((a, b) => a[0]! - b[0]!)
  const bytes: number[] = []
  let now = 0
  for (const [at, status, pitch, velocity] of events) {
    let delta = at! - now
    now = at!
    const v = [delta & 0x7f]
    while ((delta >>= 7)) v.unshift(0x80 | (delta & 0x7f))
    bytes.push(...v, status!, pitch!, velocity!)
  }
  bytes.push(0, 0xff, 0x2f, 0)
  const len = bytes.length
  return Buffer.from([
    ...Buffer.from('MThd'), 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
    ...Buffer.from('MTrk'), (len >> 24) & 255, (len >> 16) & 255, (len >> 8) & 255, len & 255, ...bytes,
  ])
}

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  const sox = (file: string, ...effects: string[]) => synthTake(join(folder(), 'takes', file), effects)
  sox('line.wav', 'synth', '0.5', 'sine', '220', ':', 'synth', '0.5', 'sine', '261.63', ':', 'synth', '0.5', 'sine', '329.63', ':', 'synth', '0.5', 'sine', '440', 'vol', '0.5')
  sox('quiet.wav', 'synth', '2', 'sine', '330', 'vol', '0.05')
  sox('bass.wav', 'synth', '8', 'sine', '55', 'vol', '0.4')
  const audio = (name: string, takes: string[], clips: unknown[], extra = {}) => audioTrack(name, takes.map((file) => `takes/${file}`), clips, extra)
  const clip = audioClip
  doc.tracks = [
    audio('Voice', ['line.wav', 'quiet.wav'], [clip(0, 0, 2), clip(1, 4, 2)]),
    { name: 'Keys', kind: 'instrument', channels: 1, input: null, mute: false, solo: false, gain_db: 0, pan: 0, folder: 'Band', midi_clips: [] },
    audio('Bass', ['bass.wav'], [clip(0, 0, 8)], { folder: 'Band' }),
  ]
  doc.markers = [{ name: 'Intro', bar: 1, end: 3 }, { name: 'Verse', bar: 3, end: 5 }]
  writeSession(studio, SONG, doc)
  writeFileSync(join(studio.dir, 'tune.mid'), midiFile([[60, 0, 96], [64, 96, 96], [67, 192, 192]]))
  writeFileSync(join(studio.dir, 'broken.mid'), Buffer.from('MThd this is no midi file'))
  await backendPreferences(studio, { language: 'en' })
})

async function openSong(page: Page): Promise<void> {
  await openStudioSong(page, studio, SONG, { width: 1400, height: 850 })
  await page.getByTestId('audio-clip').first().waitFor()
}
const header = (page: Page, track: string) => page.locator(`[data-testid=track-header][data-track="${track}"]`)
const menu = (page: Page) => page.getByTestId('context-menu')
const item = (page: Page, action: string) => menu(page).getByTestId(`ctx-item-${action}`)

describe('context menus', () => {
  it('tracks, folders, sections and clips each open their own menu', () =>
    withPage(browser, 'menus targets', async (page) => {
      await openSong(page)
      await header(page, 'Voice').click({ button: 'right' })
      await expect.poll(() => menu(page).getAttribute('data-type')).toBe('track')
      await expect.poll(() => menu(page).textContent()).toContain('Track Voice')
      expect(await item(page, 'to-midi').isVisible()).toBe(true)
      expect(await item(page, 'midi-import').count()).toBe(0)
      await menu(page).getByTestId('ctx-sub-color').hover()
      await page.getByTestId('ctx-item-color:track-3').click()
      await expect.poll(() => trackNamed('Voice').color).toBe('track-3')
      await expect.poll(() => menu(page).count()).toBe(0)

      // The folder: blank names keep the submit disabled, long ones are cut to 40.
      await page.locator('[data-testid=folder-header][data-folder=Band]').click({ button: 'right' })
      await expect.poll(() => menu(page).getAttribute('data-type')).toBe('folder')
      await item(page, 'rename').click()
      const name = page.getByTestId('folder-name')
      await name.fill('   ')
      expect(await page.getByTestId('folder-submit').isDisabled()).toBe(true)
      await name.fill('Rhythm section '.repeat(4))
      expect([...(await name.inputValue())].length).toBe(40)
      await page.getByTestId('folder-submit').click()
      await expect.poll(() => trackNamed('Keys').folder).toBe('Rhythm section Rhythm section Rhythm sec')
      expect(trackNamed('Bass').folder).toBe(trackNamed('Keys').folder)

      // A section: its delete removes only it.
      await page.locator('[data-testid=section][data-name=Verse]').click({ button: 'right' })
      await expect.poll(() => menu(page).getAttribute('data-type')).toBe('period')
      await expect.poll(() => menu(page).textContent()).toContain('b. 3 → 5 · 2 bars')
      await item(page, 'period-delete').click()
      await expect.poll(() => session().markers.map((m: { name: string }) => m.name)).toEqual(['Intro'])

      // A clip: the cursor at bar 1 lies on its start, so the cut says why it is off.
      await page.getByTestId('audio-clip').first().click({ button: 'right', position: { x: 10, y: 30 } })
      await expect.poll(() => menu(page).getAttribute('data-type')).toBe('clip')
      expect(await item(page, 'cut').getAttribute('data-disabled')).not.toBeNull()
      await expect.poll(() => item(page, 'cut').textContent()).toContain('cursor outside the clip')
      await item(page, 'clip-settings').click()
      const gain = page.getByTestId('clip-gain')
      await gain.fill('-3.5')
      await gain.press('Tab')
      await expect.poll(() => trackNamed('Voice').clips[0].gain_db).toBe(-3.5)
      await page.keyboard.press('Escape')

      // Empty space below the tracks: the add-track menu.
      await page.getByTestId('tracks-space').click({ button: 'right' })
      await expect.poll(() => menu(page).getAttribute('data-type')).toBe('tracks')
      await item(page, 'add-bus').click()
      await page.getByTestId('add-track-dialog').waitFor()
      await page.keyboard.press('Escape')
    }))

  it('a menu opened again shows its new target and keeps focus, arrows and Escape', () =>
    withPage(browser, 'menus reopened', async (page) => {
      await openSong(page)
      const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.getAttribute('role'))
      for (const [track, instrument] of [['Voice', false], ['Bass', false], ['Keys', true], ['Voice', false]] as const) {
        await header(page, track).click({ button: 'right' })
        await expect.poll(() => menu(page).textContent()).toContain(`Track ${track}`)
        expect(await menu(page).getAttribute('role')).toBe('menu')
        expect(await item(page, 'midi-import').count()).toBe(instrument ? 1 : 0)
        expect(await item(page, 'to-midi').count()).toBe(instrument ? 0 : 1)
        await expect.poll(focused).toBe('context-menu')
        await page.keyboard.press('ArrowDown')
        await expect.poll(focused).toBe('ctx-item-rename')
        await page.keyboard.press('ArrowDown')
        await expect.poll(focused).toBe('ctx-item-duplicate')
        await page.keyboard.press('Escape')
        await expect.poll(() => menu(page).count()).toBe(0)
        expect(await page.locator('[role=menu]:visible').count()).toBe(0)
      }
    }))

  it('the menu is ready, hidden, before the first right click, which opens it at the pointer and selects nothing', () =>
    withPage(browser, 'menus first click', async (page) => {
      await openSong(page)
      // Mounted while the page is idle: hidden, with no menu test id and nothing to reach.
      await expect.poll(() => page.locator('[data-context-menu-content]').count()).toBe(1)
      expect(await menu(page).count()).toBe(0)
      expect(await page.locator('[role=menu]:visible').count()).toBe(0)
      const bass = trackNamed('Bass')
      const names = session().tracks.map((t: { name: string }) => t.name)
      const box = (await header(page, 'Bass').boundingBox())!
      const at = { x: Math.round(box.x + 20), y: Math.round(box.y + 12) }
      // A real press and release: the release must not land on an item of a menu still elsewhere.
      await page.mouse.move(at.x, at.y)
      await page.mouse.down({ button: 'right' })
      await page.mouse.up({ button: 'right' })
      await expect.poll(() => menu(page).textContent()).toContain('Track Bass')
      const shown = (await menu(page).boundingBox())!
      expect(Math.abs(shown.x - at.x)).toBeLessThanOrEqual(1)
      expect(Math.abs(shown.y - at.y)).toBeLessThanOrEqual(1)
      await page.keyboard.press('Escape')
      await expect.poll(() => menu(page).count()).toBe(0)
      // Closed, the menu's place takes no pointer: what lies under it gets it.
      const under = (p: { x: number; y: number }) => !document.elementFromPoint(p.x, p.y)?.closest('[data-reka-popper-content-wrapper]')
      expect(await page.evaluate(under, { x: at.x + 30, y: at.y + 20 })).toBe(true)
      expect(trackNamed('Bass')).toEqual(bass)
      expect(session().tracks.map((t: { name: string }) => t.name)).toEqual(names)
    }))

  it('a MIDI file imported twice gives two clips; an unreadable one is a toast and writes nothing', () =>
    withPage(browser, 'menus midi import', async (page) => {
      await openSong(page)
      const importFile = async (file: string) => {
        await header(page, 'Keys').click({ button: 'right' })
        const chooser = page.waitForEvent('filechooser')
        await item(page, 'midi-import').click()
        await (await chooser).setFiles(join(studio.dir, file))
      }
      await importFile('tune.mid')
      await expect.poll(() => trackNamed('Keys').midi_clips?.length ?? 0).toBe(1)
      await importFile('tune.mid')
      await expect.poll(() => trackNamed('Keys').midi_clips.length).toBe(2)
      expect(trackNamed('Keys').midi_clips[1].notes.map((n: { pitch: number }) => n.pitch)).toEqual([60, 64, 67])
      const before = readFileSync(join(folder(), 'session.json'), 'utf8')
      await importFile('broken.mid')
      await expect.poll(() => page.locator('[data-testid=toast-error]').allTextContents(), { timeout: 5000 }).toContainEqual(expect.stringContaining('is not a readable MIDI file'))
      expect(readFileSync(join(folder(), 'session.json'), 'utf8')).toBe(before)
      expect(readdirSync(join(folder(), 'midi'))).toEqual(['tune.mid'])
    }))

  it('drums are generated from the Tracks menu; a refused number shows in the dialog', () =>
    withPage(browser, 'menus drums', async (page) => {
      await openSong(page)
      await page.getByTestId('menu-tracks').click()
      await page.getByTestId('menu-item-generate-drums').click()
      await page.getByTestId('drums-dialog').waitFor()
      await page.getByTestId('drums-bars').fill('0')
      await page.getByTestId('drums-generate').click()
      await expect.poll(() => page.getByTestId('drums-error').textContent()).toContain('bars must stay between 1 and 256')
      expect(trackNamed('Drums')).toBeUndefined()
      await page.getByTestId('drums-bars').fill('4')
      await page.getByTestId('drums-seed').fill('5')
      await page.getByTestId('drums-generate').click()
      await expect.poll(() => trackNamed('Drums')?.midi_clips?.length ?? 0).toBe(1)
      expect(trackNamed('Drums').kind).toBe('instrument')
      await expect.poll(() => page.getByTestId('drums-dialog').count()).toBe(0)
    }))

  it('a clip converts to MIDI on a new track and the result is shown', () =>
    withPage(browser, 'menus convert', async (page) => {
      await openSong(page)
      await page.getByTestId('audio-clip').first().click({ button: 'right', position: { x: 10, y: 30 } })
      await item(page, 'to-midi').click()
      await page.getByTestId('convert-dialog').waitFor()
      expect(await page.getByTestId('convert-source').textContent()).toBe('Clip 1')
      await page.getByTestId('convert-transpose').fill('60')
      await page.getByTestId('convert-run').click()
      await expect.poll(() => page.getByTestId('convert-error').textContent()).toContain('transpose must stay between -48 and 48')
      await page.getByTestId('convert-transpose').fill('0')
      await page.getByTestId('convert-run').click()
      await page.getByTestId('convert-done').waitFor()
      expect(await page.getByTestId('convert-done-track').textContent()).toBe('Voice MIDI')
      const notes = trackNamed('Voice MIDI').midi_clips[0].notes.map((n: { pitch: number }) => n.pitch)
      expect(notes).toEqual([57, 60, 64, 69])
    }))

  it('normalising a quiet clip to a given level sets its target; delete removes the clicked clip', () =>
    withPage(browser, 'menus normalise freeze', async (page) => {
      await openSong(page)
      await page.getByTestId('audio-clip').nth(1).click({ button: 'right', position: { x: 10, y: 30 } })
      await item(page, 'normalize-clip').click()
      await page.getByTestId('normalize-dialog').waitFor()
      await page.getByTestId('normalize-ref-level').check()
      await page.getByTestId('normalize-level').fill('-20')
      await expect.poll(() => page.getByTestId('normalize-gain').textContent()).toMatch(/^\+\d+,\d dB$/)
      await page.getByTestId('normalize-apply').click()
      await expect.poll(() => trackNamed('Voice').clips[1].normalization_lufs).toBe(-20)

      // Delete from the menu takes the clicked clip alone.
      await page.getByTestId('audio-clip').nth(1).click({ button: 'right', position: { x: 10, y: 30 } })
      await item(page, 'remove').click()
      await expect.poll(() => trackNamed('Voice').clips.length).toBe(1)
      expect(trackNamed('Voice').clips[0].position_s).toBe(0)

    }))

  it('a report is shown, exported as a zip, and sending says what is missing; the shortcuts are listed', () =>
    withPage(browser, 'menus diagnostics', async (page) => {
      await openSong(page)
      await page.getByTestId('menu-help').click()
      await page.getByTestId('menu-item-report-problem').click()
      await expect.poll(() => page.getByTestId('diagnostics-preview').textContent(), { timeout: 10000 }).toContain('corvane diagnostic report')
      const preview = (await page.getByTestId('diagnostics-preview').textContent()) ?? ''
      expect(preview).toContain('track 1: audio')
      expect(preview).not.toContain('Voice')
      expect(await page.getByTestId('diagnostics-github').isDisabled()).toBe(true)
      const download = page.waitForEvent('download')
      await page.getByTestId('diagnostics-export').click()
      const file = await download
      expect(file.suggestedFilename()).toBe('corvane-diagnostic.zip')
      const saved = join(studio.dir, 'report.zip')
      await file.saveAs(saved)
      expect(execFileSync('unzip', ['-l', saved]).toString()).toContain('report.txt')
      await expect.poll(() => page.getByTestId('diagnostics-status').textContent()).toBe('.zip archive downloaded.')
      await page.getByTestId('diagnostics-send').click()
      await expect.poll(() => page.getByTestId('diagnostics-error').textContent()).toContain('No issue tracker credential is set')
      await page.keyboard.press('Escape')

      await page.getByTestId('menu-help').click()
      await page.getByTestId('menu-item-shortcuts').click()
      await expect.poll(() => page.getByTestId('shortcuts-list').textContent()).toContain('Space')
    }))
})
