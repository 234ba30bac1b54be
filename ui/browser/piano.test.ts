// The piano roll on a song made here: a double-click on a MIDI clip opens it; each gesture is an
// edit the engine writes to session.json, and Ctrl+Z gives the document back.
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong, readSession, withPage, writeSession, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'piano'
const session = () => readSession(studio, SONG)
const clip = () => session().tracks[0].midi_clips[0]
const notes = () => clip().notes.map((n: { start_beat: number; duration_beats: number; pitch: number; velocity: number; channel: number }) =>
  [n.start_beat, n.duration_beats, n.pitch, n.velocity, n.channel])
const NOTES = [[0, 1, 60, 100, 0], [1.3, 0.5, 67, 90, 0], [2, 1, 64, 100, 0]]
// 30 BPM at the timeline's 12 px/s: 24 px per beat.
const PPB = 24

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  doc.bpm = 30
  doc.tracks = [{
    name: 'Keys', kind: 'instrument', channels: 1, input: 0, mute: false, solo: false, gain_db: 0, pan: 0, instrument: 'builtin', clips: [], takes: [],
    midi_clips: [{
      position_bar: 0, length_bars: 2, name: '', played: [], controllers: [],
      notes: NOTES.map(([start_beat, duration_beats, pitch, velocity, channel]) => ({ start_beat, duration_beats, pitch, velocity, channel })),
    }],
  }]
  writeSession(studio, SONG, doc)
  await backendPreferences(studio, { language: 'en' })
})

async function openRoll(page: Page): Promise<void> {
  await openSong(page, studio, SONG, { width: 1400, height: 800 })
  await page.getByTestId('midi-clip').first().dblclick()
  await page.getByTestId('piano-roll').waitFor()
  await expect.poll(() => page.getByTestId('piano-count').textContent()).toBe('3 note(s)')
}

const note = (page: Page, pitch: number) => page.locator(`[data-testid=piano-note][data-pitch="${pitch}"]`)
async function rowsPoint(page: Page, beat: number, pitch: number): Promise<{ x: number; y: number }> {
  const rows = page.getByTestId('piano-rows')
  const box = (await rows.boundingBox())!
  const scroll = Number(await rows.getAttribute('data-scroll'))
  return { x: box.x + beat * PPB, y: box.y + (127 - pitch) * 14 - scroll + 7 }
}
async function clickNote(page: Page, beat: number, pitch: number): Promise<void> {
  const at = await rowsPoint(page, beat, pitch)
  await page.mouse.click(at.x, at.y)
}
async function undo(page: Page, times = 1): Promise<void> {
  for (let i = 0; i < times; i++) {
    await page.getByTestId('piano-roll').focus()
    await page.keyboard.press('Control+z')
    // Each undo answers before the next is asked for.
    await page.waitForTimeout(150)
  }
}
const statusText = (page: Page) => page.getByTestId('piano-status').textContent()

describe('piano roll', () => {
  it('adds a note on the grid, drags and deletes notes; Ctrl+Z gives each back', () =>
    withPage(browser, 'piano notes', async (page) => {
      await openRoll(page)
      expect(await page.getByTestId('piano-title').textContent()).toBe('Keys #1')

      // A press at beat 2.9 on the beat grid: a note at beat 3 of the default length, half a beat.
      const at = await rowsPoint(page, 2.9, 62)
      await page.mouse.click(at.x, at.y)
      await expect.poll(notes).toEqual([...NOTES, [3, 0.5, 62, 100, 0]])
      await expect.poll(() => note(page, 62).count()).toBe(1)
      expect(await note(page, 62).getAttribute('aria-selected')).toBe('true')
      await expect.poll(() => statusText(page)).toBe('Saved')
      await undo(page)
      await expect.poll(notes).toEqual(NOTES)
      await expect.poll(() => note(page, 62).count()).toBe(0)

      // Dragging the note at pitch 60 two beats right and one row up.
      const from = await rowsPoint(page, 0.5, 60)
      await page.mouse.move(from.x, from.y)
      await page.mouse.down()
      await page.mouse.move(from.x + 20, from.y - 7, { steps: 3 })
      await page.mouse.move(from.x + 2 * PPB, from.y - 14, { steps: 3 })
      await page.mouse.up()
      await expect.poll(notes).toEqual([NOTES[1], [2, 1, 61, 100, 0], NOTES[2]])
      await expect.poll(() => note(page, 61).getAttribute('data-start')).toBe('2')
      await undo(page)
      await expect.poll(notes).toEqual(NOTES)

      // Double-click deletes a note.
      const on64 = await rowsPoint(page, 2.5, 64)
      await page.mouse.dblclick(on64.x, on64.y)
      await expect.poll(notes).toEqual(NOTES.slice(0, 2))
      await expect.poll(() => page.getByTestId('piano-count').textContent()).toBe('2 note(s)')
      await undo(page)
      await expect.poll(notes).toEqual(NOTES)
      await expect.poll(() => note(page, 64).count()).toBe(1)

      // The header shows keys matching the rows; Leave closes the roll and takes them away.
      const keys = page.locator('[data-testid=track-header] [data-testid=piano-keys]')
      await expect.poll(() => keys.locator('[data-pitch="60"]').textContent()).toBe('C4')
      await page.getByTestId('piano-leave').click()
      await expect.poll(() => page.getByTestId('piano-roll').count()).toBe(0)
      await expect.poll(() => keys.count()).toBe(0)
      await expect.poll(() => page.getByTestId('midi-clip').count()).toBe(1)
    }))

  it('the keyboard transposes, copies, pastes, clears and deletes; quantise snaps to the grid', () =>
    withPage(browser, 'piano keys', async (page) => {
      await openRoll(page)
      await clickNote(page, 0.5, 60)
      await page.keyboard.press('ArrowUp')
      await expect.poll(notes).toEqual([[0, 1, 61, 100, 0], NOTES[1], NOTES[2]])
      await page.keyboard.press('Shift+ArrowUp')
      await expect.poll(notes).toEqual([[0, 1, 73, 100, 0], NOTES[1], NOTES[2]])
      await undo(page, 2)
      await expect.poll(notes).toEqual(NOTES)

      // Copy the note at 67 and paste at the start cursor (bar 1, beat 0).
      await clickNote(page, 1.55, 67)
      await page.keyboard.press('Control+c')
      await expect.poll(() => statusText(page)).toBe('1 note(s) copied')
      await page.keyboard.press('Control+v')
      await expect.poll(notes).toEqual([NOTES[0], [0, 0.5, 67, 90, 0], NOTES[1], NOTES[2]])
      await expect.poll(() => note(page, 67).count()).toBe(2)
      await undo(page)
      await expect.poll(notes).toEqual(NOTES)

      await clickNote(page, 2.5, 64)
      await expect.poll(() => note(page, 64).getAttribute('aria-selected')).toBe('true')
      await page.keyboard.press('Escape')
      await expect.poll(() => note(page, 64).getAttribute('aria-selected')).toBe('false')
      await clickNote(page, 2.5, 64)
      await page.keyboard.press('Delete')
      await expect.poll(notes).toEqual(NOTES.slice(0, 2))
      await undo(page)
      await expect.poll(notes).toEqual(NOTES)

      await page.getByTestId('piano-quantize').click()
      await expect.poll(() => notes().map((n: number[]) => n[0])).toEqual([0, 1, 2])
      await expect.poll(() => statusText(page)).toBe('Notes quantized to the grid')
      await expect.poll(() => note(page, 67).getAttribute('data-start')).toBe('1')
      await undo(page)
      await expect.poll(notes).toEqual(NOTES)
    }))

  it('the velocity lane and a controller lane write their values', () =>
    withPage(browser, 'piano lanes', async (page) => {
      await openRoll(page)
      // The bar of the note at beat 0 (2 px in, 3 px wide), dragged to the lane's top.
      const lane = (await page.getByTestId('velocity-lane').boundingBox())!
      const barX = lane.x + 3
      await page.mouse.move(barX, lane.y + lane.height - 5)
      await page.mouse.down()
      await page.mouse.move(barX, lane.y + 20, { steps: 3 })
      await page.mouse.move(barX, lane.y - 10, { steps: 3 })
      await page.mouse.up()
      await expect.poll(notes).toEqual([[0, 1, 60, 127, 0], NOTES[1], NOTES[2]])
      await expect.poll(() => note(page, 60).getAttribute('data-velocity')).toBe('127')
      await undo(page)
      await expect.poll(notes).toEqual(NOTES)

      await page.getByTestId('piano-lane-choice').selectOption('volume')
      const ground = (await page.locator('[data-testid=controller-clip][data-clip="1"]').boundingBox())!
      // Beat 1.13 lands on 1.25; the lane's top edge is 127.
      await page.mouse.click(ground.x + 1.13 * PPB, ground.y + 1)
      await expect.poll(() => clip().controllers).toEqual([{ start_beat: 1.25, kind: 'cc', value: 127, number: 7, channel: 0 }])
      await expect.poll(() => page.getByTestId('controller-point').count()).toBe(1)
      expect(await page.getByTestId('controller-point').getAttribute('data-beat')).toBe('1.25')
      await undo(page)
      await expect.poll(() => clip().controllers).toEqual([])
      await expect.poll(() => page.getByTestId('controller-point').count()).toBe(0)
    }))

  it('the drum grid sets and clears cells', () =>
    withPage(browser, 'piano drums', async (page) => {
      await openRoll(page)
      await page.getByTestId('piano-drums').click()
      const kick = page.locator('[data-testid=drum-cell][data-clip="1"][data-sound="kick"][data-step="0"]')
      const snare = page.locator('[data-testid=drum-cell][data-clip="1"][data-sound="snare"][data-step="4"]')
      await kick.waitFor()
      await kick.click()
      await expect.poll(() => notes().filter((n: number[]) => n[4] === 9)).toEqual([[0, 0.125, 36, 100, 9]])
      await expect.poll(() => kick.getAttribute('aria-label')).toBe('Kick · step 1 · velocity 100')
      await snare.click({ modifiers: ['Shift'] })
      await expect.poll(() => notes().filter((n: number[]) => n[4] === 9).map((n: number[]) => [n[0], n[2], n[3]])).toEqual([[0, 36, 100], [1, 38, 127]])
      await expect.poll(() => snare.getAttribute('data-velocity')).toBe('127')
      // A filled cell is cleared whatever its velocity.
      await snare.click()
      await expect.poll(() => notes().filter((n: number[]) => n[4] === 9).length).toBe(1)
      await undo(page, 3)
      await expect.poll(notes).toEqual(NOTES)
      await expect.poll(() => kick.getAttribute('data-velocity')).toBe('0')
    }))
})
