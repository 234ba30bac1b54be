// The timeline's editors at 1600 × 1000: each focused editor keeps to its own row, the piano
// roll's header keys lie on its note rows at every scroll and row height, the view follows the
// playhead and the cursor, and a stereo clip says so.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'editors'
const MANY = 'many tracks'

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  const takes = join(songFolder(studio, SONG), 'takes')
  const dry = { options: ['-D'] }
  synthTake(join(takes, 'a.wav'), ['synth', '1', 'sine', '220', 'vol', '0.5'], dry)
  synthTake(join(takes, 'gap.wav'), ['trim', '0', '0.5'], dry)
  synthTake(join(takes, 'b.wav'), ['synth', '1', 'sine', '262', 'vol', '0.5'], dry)
  execFileSync('sox', ['-D', join(takes, 'a.wav'), join(takes, 'gap.wav'), join(takes, 'b.wav'), join(takes, 'voice.wav')])
  execFileSync('sox', ['-D', '-n', '-r', '48000', '-c', '2', '-b', '16', join(takes, 'wide.wav'), 'synth', '2', 'sine', '330', 'sine', '440', 'vol', '0.4'])
  doc.bpm = 120
  doc.tracks = [
    audioTrack('Voice', ['takes/voice.wav'], [audioClip(0, 0, 2.5)]),
    {
      name: 'Keys', kind: 'instrument', channels: 1, input: 0, mute: false, solo: false, gain_db: 0, pan: 0, instrument: 'builtin', clips: [], takes: [],
      midi_clips: [{
        position_bar: 0, length_bars: 2, name: '', played: [], controllers: [],
        notes: [[0, 60], [1, 67], [2, 64]].map(([start_beat, pitch]) => ({ start_beat, duration_beats: 1, pitch, velocity: 100, channel: 0 })),
      }],
    },
    audioTrack('Wide', ['takes/wide.wav'], [audioClip(0, 0, 2)], { channels: 2, input: 0 }),
    audioTrack('Bass', [], []),
  ]
  writeSession(studio, SONG, doc)
  // A song of more tracks than the view holds, and a file to import into it.
  const many = await createSong(studio, MANY)
  many.tracks = Array.from({ length: 14 }, (_, i) => audioTrack(`T${i + 1}`, [], []))
  writeSession(studio, MANY, many)
  synthTake(join(studio.dir, 'late.wav'), ['synth', '1', 'sine', '220', 'vol', '0.4'])
  await backendPreferences(studio, { language: 'en' })
})

async function open(page: Page): Promise<void> {
  await openSong(page, studio, SONG, { width: 1600, height: 1000 })
  await page.getByTestId('audio-clip').first().waitFor()
}
const lane = (page: Page, track: string) => page.locator(`[data-testid=track-lane][data-track="${track}"]`)

/** The elements a pointer meets along a line just under the focused row, inside `root`. */
async function spillUnder(page: Page, track: string, root: string): Promise<string[]> {
  return page.evaluate(({ track, root }) => {
    const row = document.querySelector(`[data-testid=track-lane][data-track="${track}"]`)!.getBoundingClientRect()
    const header = [...document.querySelectorAll('[data-testid=track-header]')].find((h) => h.textContent?.includes(track))!.getBoundingClientRect()
    const canvas = document.querySelector('[data-testid=timeline-canvas]')!.getBoundingClientRect()
    const hits: string[] = []
    for (const dy of [3, 20, 60, 120]) {
      for (let x = Math.max(row.left, canvas.left) + 5; x < Math.min(row.right, canvas.right); x += 40) {
        const under = document.elementFromPoint(x, row.bottom + dy)
        if (under?.closest(root)) hits.push(`lane ${Math.round(x)},+${dy}`)
      }
      for (let x = header.left + 2; x < header.right; x += 8) {
        const under = document.elementFromPoint(x, header.bottom + dy)
        if (under?.closest('[data-testid=piano-keys]')) hits.push(`header ${Math.round(x)},+${dy}`)
      }
    }
    return hits
  }, { track, root })
}

describe('editors', () => {
  it.each([
    ['the piano roll', 'Keys', '[data-testid=piano-roll]', async (page: Page) => {
      await page.getByTestId('midi-clip').first().dblclick()
      await page.getByTestId('piano-roll').waitFor()
    }],
    ['the audio focus with its warp rail', 'Voice', '[data-testid=focus-audio]', async (page: Page) => {
      await page.getByTestId('audio-clip').first().dblclick({ position: { x: 20, y: 30 } })
      await page.getByTestId('focus-audio').waitFor()
    }],
    ['the pitch editor', 'Voice', '[data-testid=focus-audio]', async (page: Page) => {
      await page.getByTestId('audio-clip').first().dblclick({ position: { x: 20, y: 30 } })
      await page.getByTestId('focus-mode-pitch').click()
      await page.getByTestId('focus-pitch').waitFor()
      await expect.poll(() => page.getByTestId('pitch-note').count(), { timeout: 20000 }).toBe(2)
    }],
  ])('%s stays inside its row', (_name, track, root, focus) =>
    withPage(browser, `editors inside ${_name}`, async (page) => {
      await open(page)
      await focus(page)
      // The header keys have settled level with the editor's rows.
      await page.waitForTimeout(400)
      expect(await spillUnder(page, track, root)).toEqual([])
    }))

  it('the piano keys in the header lie on the note rows at every scroll and row height', () =>
    withPage(browser, 'editors piano keys', async (page) => {
      await open(page)
      await page.getByTestId('midi-clip').first().dblclick()
      const rows = page.getByTestId('piano-rows')
      await rows.waitFor()
      const keys = page.locator('[data-testid=track-header] [data-testid=piano-keys]')
      await keys.waitFor()
      const offsets = async () => {
        const box = (await rows.boundingBox())!
        const scroll = Number(await rows.getAttribute('data-scroll'))
        return keys.evaluate((column, { top, scroll }) => [...column.querySelectorAll<HTMLElement>('[data-pitch]')].map((key) => {
          const r = key.getBoundingClientRect()
          const pitch = Number(key.dataset.pitch)
          // Key height is the row height; row p starts (127 − p) rows below the rows' top, less the scroll.
          return Math.round(r.top - (top + (127 - pitch) * r.height - scroll))
        }), { top: box.y, scroll })
      }
      const level = async () => {
        const all = await offsets()
        expect(all.length).toBeGreaterThan(5)
        expect(all.filter((d) => Math.abs(d) > 1)).toEqual([])
      }
      await level()
      const box = (await rows.boundingBox())!
      // C4 names the key of pitch 60.
      expect(await keys.locator('[data-pitch="60"]').textContent()).toBe('C4')
      await page.mouse.move(box.x + 200, box.y + 60)
      await page.mouse.wheel(0, 150)
      await expect.poll(() => rows.getAttribute('data-scroll')).not.toBe(null)
      await page.waitForTimeout(100)
      await level()
      await page.keyboard.down('Alt')
      await page.mouse.wheel(0, -100)
      await page.keyboard.up('Alt')
      await page.waitForTimeout(100)
      expect(await keys.locator('[data-pitch]').first().evaluate((k) => k.getBoundingClientRect().height)).not.toBe(14)
      await level()
    }))

  it('the view follows the playhead at 800 px per bar, and Home brings the cursor back into view', () =>
    withPage(browser, 'editors follow', async (page) => {
      await open(page)
      const canvas = page.getByTestId('timeline-canvas')
      // 120 BPM in 4/4: a bar is 2 s, so 800 px per bar is 400 px/s.
      await page.getByRole('slider', { name: 'Horizontal zoom' }).evaluate((el) => {
        const input = el as HTMLInputElement
        input.value = String(Math.log(400))
        input.dispatchEvent(new Event('input', { bubbles: true }))
      })
      const width = await canvas.evaluate((el) => el.clientWidth)
      await page.getByTestId('transport-play').click()
      await expect.poll(() => page.getByTestId('transport-play').getAttribute('data-state'), { timeout: 15000 }).toBe('playing')
      // Past the view's right edge the view moves on; the playhead stays in it.
      await expect.poll(() => canvas.evaluate((el) => el.scrollLeft), { timeout: 15000, interval: 200 }).toBeGreaterThan(width / 2)
      const inView = await page.evaluate(() => {
        const c = document.querySelector('[data-testid=timeline-canvas]')!.getBoundingClientRect()
        const p = document.querySelector('[data-testid=playhead]')!.getBoundingClientRect()
        return p.left >= c.left && p.left <= c.right
      })
      expect(inView).toBe(true)
      await page.getByTestId('transport-stop').click()
      await expect.poll(() => page.getByTestId('transport-play').getAttribute('data-state'), { timeout: 15000 }).toBe('stopped')
      await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur())
      await page.keyboard.press('Home')
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-start-bar')).toBe('1')
      await expect.poll(() => canvas.evaluate((el) => el.scrollLeft)).toBe(0)
    }))

  it('a stereo clip carries an L / R label, a mono clip none', () =>
    withPage(browser, 'editors stereo', async (page) => {
      await open(page)
      await expect.poll(() => lane(page, 'Wide').getByTestId('clip-stereo').textContent()).toBe('L / R')
      expect(await lane(page, 'Voice').getByTestId('clip-stereo').count()).toBe(0)
    }))

  it('the track of an imported file is scrolled into view', () =>
    withPage(browser, 'editors import', async (page) => {
      await openSong(page, studio, MANY, { width: 1600, height: 1000 })
      await lane(page, 'T1').waitFor()
      await page.getByTestId('menu-file').click()
      const chooser = page.waitForEvent('filechooser')
      await page.getByTestId('menu-item-import').click()
      await (await chooser).setFiles(join(studio.dir, 'late.wav'))
      await lane(page, 'late').waitFor()
      await expect.poll(() => page.evaluate(() => {
        const view = document.querySelector('[data-testid=timeline-canvas]')!.getBoundingClientRect()
        const row = document.querySelector('[data-testid=track-lane][data-track="late"]')!.getBoundingClientRect()
        return row.top >= view.top && row.bottom <= view.bottom
      })).toBe(true)
    }))

  it('the vertical zoom makes the tracks taller and is kept when the page is loaded again', () =>
    withPage(browser, 'editors vertical zoom', async (page) => {
      await open(page)
      const height = () => lane(page, 'Bass').evaluate((el) => el.getBoundingClientRect().height)
      expect(await height()).toBe(88)
      await page.getByTestId('vertical-zoom-in').click()
      await page.getByTestId('vertical-zoom-in').click()
      // 88 × 1.25 × 1.25 = 137.5, kept to two decimals of zoom (1.56): 137 px.
      await expect.poll(height).toBe(137)
      await page.reload()
      await page.getByTestId('audio-clip').first().waitFor()
      await expect.poll(height).toBe(137)
      await page.getByRole('slider', { name: 'Vertical zoom (track height)' }).dblclick()
      await expect.poll(height).toBe(88)
    }))
})
