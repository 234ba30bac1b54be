// The pitch face of the audio focus on a take of two detuned tones: tuning a note and snapping
// all are edits the engine writes to session.json, and Ctrl+Z gives each back.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite, undoAt } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'pitchsong'
const folder = () => songFolder(studio, SONG)
const session = () => readSession(studio, SONG)
type Edit = { start_s: number; duration_s: number; cents: number }
const edits = (): Edit[] => session().tracks[0].clips[0].pitch?.edits ?? []

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  const takes = join(folder(), 'takes')
  // Without dither, so that the pause is true silence.
  const dry = { options: ['-D'] }
  // A3 30 cents sharp, a pause, C4 35 cents flat.
  synthTake(join(takes, 'a.wav'), ['synth', '1', 'sine', '223.84', 'vol', '0.5'], dry)
  synthTake(join(takes, 'gap.wav'), ['trim', '0', '0.5'], dry)
  synthTake(join(takes, 'b.wav'), ['synth', '1', 'sine', '256.40', 'vol', '0.5'], dry)
  execFileSync('sox', ['-D', join(takes, 'a.wav'), join(takes, 'gap.wav'), join(takes, 'b.wav'), join(takes, 'voice.wav')])
  doc.tracks = [audioTrack('Voice', ['takes/voice.wav'], [audioClip(0, 0, 2.5)])]
  writeSession(studio, SONG, doc)
  await backendPreferences(studio, { language: 'en' })
})

async function openPitch(page: Page): Promise<void> {
  await openSong(page, studio, SONG, { width: 1400, height: 900 })
  await page.getByTestId('audio-clip').first().waitFor()
  await page.getByTestId('audio-clip').first().dblclick({ position: { x: 20, y: 30 } })
  await page.getByTestId('focus-audio').waitFor()
  await page.getByTestId('focus-mode-pitch').click()
  await page.getByTestId('focus-pitch').waitFor()
  await expect.poll(() => page.getByTestId('pitch-note').count(), { timeout: 20000 }).toBe(2)
}

const undo = (page: Page) => undoAt(page, 880)

const labels = (page: Page) => page.getByTestId('pitch-note').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')))

describe('pitch editor', () => {
  it('labels the notes, reaches them by Tab, tunes one and Ctrl+Z gives it back', () =>
    withPage(browser, 'pitch tune', async (page) => {
      await openPitch(page)
      const [first, second] = await labels(page)
      expect(first).toMatch(/^A3, (2[2-9]|3[0-8]) cents deviation$/)
      expect(second).toMatch(/^C4, -(2[7-9]|3\d|4[0-3]) cents deviation$/)

      const notes = page.getByTestId('pitch-note')
      await notes.first().focus()
      await page.keyboard.press('Tab')
      expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(second)
      await page.keyboard.press('Enter')
      await expect.poll(() => page.getByTestId('pitch-note-name').textContent()).toBe('C4')

      await notes.first().click()
      await expect.poll(() => page.getByTestId('pitch-note-name').textContent()).toBe('A3')
      await expect.poll(() => page.getByTestId('pitch-deviation').textContent()).toMatch(/ct sharp$/)
      await page.getByTestId('pitch-tune').click()
      await expect.poll(() => edits().length).toBe(1)
      expect(edits()[0]!.cents).toBeLessThan(-22)
      expect(edits()[0]!.start_s).toBeLessThan(0.1)
      await expect.poll(() => page.getByTestId('pitch-deviation').textContent()).toBe('In tune')
      await expect.poll(async () => (await labels(page))[0]).toBe('A3, 0 cents deviation')

      await undo(page)
      await expect.poll(() => edits().length).toBe(0)
    }))

  it('snaps all the notes in one edit, and Ctrl+Z gives the take back uncorrected', () =>
    withPage(browser, 'pitch snap all', async (page) => {
      await openPitch(page)
      await page.getByTestId('pitch-snap-all').click()
      await expect.poll(() => edits().length).toBe(2)
      const [a, c] = edits()
      expect(a!.cents).toBeLessThan(-22)
      expect(c!.cents).toBeGreaterThan(27)
      await expect.poll(() => labels(page)).toEqual(['A3, 0 cents deviation', 'C4, 0 cents deviation'])
      expect(Number(await page.getByTestId('pitch-canvas').getAttribute('data-frames'))).toBeGreaterThan(150)

      await undo(page)
      await expect.poll(() => edits().length).toBe(0)
    }))
})
