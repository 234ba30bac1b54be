// Timeline gestures on a fixture song: each one is an edit the engine writes to session.json, and
// Ctrl+Z gives it back.
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong as openStudioSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite, undoAt } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'fixture'
const folder = () => songFolder(studio, SONG)
const session = () => readSession(studio, SONG)

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  synthTake(join(folder(), 'takes', 'tone.wav'), ['synth', '4', 'sine', '220', 'vol', '0.5'])
  doc.tracks = [audioTrack('Guitar', ['takes/tone.wav'], [audioClip(0, 0, 4)])]
  writeSession(studio, SONG, doc)
  await backendPreferences(studio, { language: 'en' })
})


async function openSong(page: Page): Promise<void> {
  await openStudioSong(page, studio, SONG, { width: 1400, height: 800 })
  await page.getByTestId('audio-clip').first().waitFor()
}

const undo = (page: Page) => undoAt(page, 400)

describe('timeline gestures', () => {
  it('a ruler click moves the cursor; a ruler drag sets the loop', () =>
    withPage(browser, 'ruler', async (page) => {
      await openSong(page)
      const bars = page.getByTestId('ruler-bars')
      const box = (await bars.boundingBox())!
      // 12 px per second at 120 bpm: a bar is 24 px; bar 5 starts at 96 px.
      await page.mouse.click(box.x + 96, box.y + 10)
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-start-bar')).toBe('5')
      await page.mouse.move(box.x + 48, box.y + 10)
      await page.mouse.down()
      await page.mouse.move(box.x + 100, box.y + 10, { steps: 4 })
      await page.mouse.move(box.x + 144, box.y + 10, { steps: 4 })
      await page.mouse.up()
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-loop-zone')).toBe('3-7')
      expect(await page.getByTestId('studio').getAttribute('data-start-bar')).toBe('5')
    }))

  it('dragging a clip moves it on the beat grid; Ctrl+Z puts it back', () =>
    withPage(browser, 'clip move', async (page) => {
      await openSong(page)
      const title = page.getByTestId('clip-title').first()
      const box = (await title.boundingBox())!
      // Away from the fade handle in the clip's top left corner.
      await page.mouse.move(box.x + 20, box.y + 5)
      await page.mouse.down()
      await page.mouse.move(box.x + 45, box.y + 5, { steps: 3 })
      // 50 px is 4.17 s: the nearest beat is 4.0 s (bar 3).
      await page.mouse.move(box.x + 70, box.y + 5, { steps: 3 })
      await page.mouse.up()
      await expect.poll(() => session().tracks[0].clips[0].position_s).toBe(4)
      await undo(page)
      await expect.poll(() => session().tracks[0].clips[0].position_s).toBe(0)
    }))

  it('a fade handle drag sets the fade; mute, rename and their undo', () =>
    withPage(browser, 'fade mute rename', async (page) => {
      await openSong(page)
      const clip = page.getByTestId('audio-clip').first()
      const box = (await clip.boundingBox())!
      await page.mouse.move(box.x + 1, box.y + 1)
      await page.mouse.down()
      await page.mouse.move(box.x + 13, box.y + 1, { steps: 4 })
      await page.mouse.up()
      // 12 px at 12 px/s: one second of fade in.
      await expect.poll(() => session().tracks[0].clips[0].fade_in_s).toBeCloseTo(1, 2)

      await page.getByTestId('track-mute').click()
      await expect.poll(() => session().tracks[0].mute).toBe(true)
      await expect.poll(() => page.getByTestId('track-mute').getAttribute('aria-pressed')).toBe('true')
      await undo(page)
      await expect.poll(() => session().tracks[0].mute).toBe(false)

      await page.getByTestId('track-name').dblclick()
      await page.getByTestId('track-rename').fill('Lead')
      await page.getByTestId('track-rename').press('Enter')
      await expect.poll(() => session().tracks[0].name).toBe('Lead')
      await expect.poll(() => page.getByTestId('track-name').textContent()).toBe('Lead')
      await undo(page)
      await expect.poll(() => session().tracks[0].name).toBe('Guitar')
    }))

  it('C cuts the active clip at the cursor, Delete removes a clip, Ctrl+Z brings it back', () =>
    withPage(browser, 'cut delete', async (page) => {
      await openSong(page)
      const bars = (await page.getByTestId('ruler-bars').boundingBox())!
      // Cursor at bar 2 (24 px), inside the 4 s clip.
      await page.mouse.click(bars.x + 24, bars.y + 10)
      const clip = page.getByTestId('audio-clip').first()
      const box = (await clip.boundingBox())!
      await page.mouse.click(box.x + 30, box.y + box.height / 2)
      await page.keyboard.press('c')
      await expect.poll(() => session().tracks[0].clips.length).toBe(2)
      expect(session().tracks[0].clips.map((c: { position_s: number }) => c.position_s)).toEqual([0, 2])
      await expect.poll(() => page.getByTestId('audio-clip').count()).toBe(2)

      // The lane may still be laying its clips out afresh after the cut: the click waits until the second stands still.
      const second = page.getByTestId('audio-clip').nth(1)
      await second.click({ position: { x: 10, y: box.height / 2 } })
      await page.keyboard.press('Delete')
      await expect.poll(() => session().tracks[0].clips.length).toBe(1)
      await undo(page)
      await expect.poll(() => session().tracks[0].clips.length).toBe(2)
      await undo(page)
      await expect.poll(() => session().tracks[0].clips.length).toBe(1)
    }))

  it('drawing a section on the sections lane creates it, then names it; Ctrl+Z takes both back', () =>
    withPage(browser, 'sections', async (page) => {
      await openSong(page)
      const lane = (await page.getByTestId('sections-lane').boundingBox())!
      // Bars are 24 px: from bar 3 (48 px) to bar 6 (120 px).
      await page.mouse.move(lane.x + 50, lane.y + 10)
      await page.mouse.down()
      await page.mouse.move(lane.x + 80, lane.y + 10, { steps: 3 })
      await page.mouse.move(lane.x + 118, lane.y + 10, { steps: 3 })
      await page.mouse.up()
      await expect.poll(() => session().markers).toEqual([expect.objectContaining({ name: 'Section 1', bar: 3, end: 6 })])
      await page.getByTestId('section-rename').waitFor()
      await page.getByTestId('section-rename').fill('Intro')
      await page.getByTestId('section-rename').press('Enter')
      await expect.poll(() => session().markers?.[0]?.name).toBe('Intro')
      await expect.poll(() => page.getByTestId('section').getAttribute('aria-label')).toBe('Section Intro, bars 3 to 5')
      await undo(page)
      await expect.poll(() => session().markers?.[0]?.name).toBe('Section 1')
      await undo(page)
      await expect.poll(() => session().markers ?? []).toEqual([])
    }))

  it('the tempo lane adds a point on double-click and takes a typed signature; Ctrl+Z takes them back', () =>
    withPage(browser, 'tempo lane', async (page) => {
      await openSong(page)
      await page.getByTestId('tempo-fold').click()
      const lane = (await page.getByTestId('tempo-lane').boundingBox())!
      // Bar 5 starts at 96 px.
      await page.mouse.dblclick(lane.x + 96, lane.y + 30)
      await expect.poll(() => session().tempo_changes).toEqual([expect.objectContaining({ bar: 5, bpm: 120 })])
      await page.getByTestId('tempo-bubble').waitFor()

      await page.getByTestId('signature-strip').dblclick({ position: { x: 192, y: 8 } })
      await page.getByTestId('signature-edit').fill(' 7 / 8 ')
      await page.getByTestId('signature-edit').press('Enter')
      await expect.poll(() => session().signature_changes).toEqual([expect.objectContaining({ bar: 9, numerator: 7, denominator: 8 })])

      await undo(page)
      await expect.poll(() => session().signature_changes ?? []).toEqual([])
      await undo(page)
      await expect.poll(() => session().tempo_changes ?? []).toEqual([])
    }))

  it('the automation badge shows the lanes; a click on a volume lane writes a point; Ctrl+Z takes it back', () =>
    withPage(browser, 'automation', async (page) => {
      await openSong(page)
      await page.getByTestId('automation-badge').click()
      await page.getByTestId('automation-add').click()
      await page.getByTestId('automation-target-volume').click()
      const lane = (await page.getByTestId('automation-lane').boundingBox())!
      // 2 s in (24 px) at the middle of the range (−24 dB).
      await page.mouse.click(lane.x + 24, lane.y + 38)
      await expect.poll(() => session().tracks[0].automation).toEqual([
        expect.objectContaining({ target: 'volume', points: [expect.objectContaining({ position_s: 2, value: -24 })] }),
      ])
      await page.getByTestId('automation-point').first().waitFor()
      await undo(page)
      await expect.poll(() => (session().tracks[0].automation ?? []).length).toBe(0)
    }))
})
