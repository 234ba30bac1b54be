// The studio's export, calibration and render jobs on the real engine and backend: a WAV export lands
// in the song's export folder, a second one shows its conflict (found by the check, or only at write
// time), the latency calibration reports the loopback card's delay, and a second render job is refused.
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite } from './suite'

let studio: Studio
let browser: Browser

// The card's input hears its output 480 frames (10 ms at 48 kHz) late.
const LATE_LOOPBACK = {
  wasapi: [{ name: 'Loopback', id: 'loopback', output: { channels: 2 }, input: { channels: 2 }, loopback_frames: 480 }],
  default_output: 'loopback',
  default_input: 'loopback',
}

studioSuite(async (s, b) => {
  studio = s
  browser = b
  await createSong(studio, 'Mix')
  synthTake(join(songFolder(studio, 'Mix'), 'takes', 'tone.wav'), ['synth', '2', 'sine', '440', 'gain', '-6'])
  const doc = readSession(studio, 'Mix')
  doc.tracks = [audioTrack('Voix', ['takes/tone.wav'], [audioClip(0, 0, 2)])]
  writeSession(studio, 'Mix', doc)
  const jobs = await createSong(studio, 'Jobs')
  jobs.tracks = [instrument('Keys', 2), instrument('Long', 1000)]
  writeSession(studio, 'Jobs', jobs)
  await backendPreferences(studio, { language: 'en' })
}, { sound: LATE_LOOPBACK })

/** An instrument track holding one MIDI clip of `bars` bars with a note on each beat (at most 64). */
const instrument = (name: string, bars: number) => ({
  name, kind: 'instrument', channels: 1, input: null, mute: false, solo: false, gain_db: 0, pan: 0, midi_clips: [{
    position_bar: 0, length_bars: bars, name: '',
    notes: Array.from({ length: Math.min(bars * 4, 64) }, (_, i) => ({ start_beat: i, duration_beats: 0.5, pitch: 60 + (i % 12), velocity: 100, channel: 0 })),
  }],
})

const exports = () => join(studio.root, 'Mix', 'exports')
const toastTexts = (page: Page, kind: 'info' | 'error') => page.getByTestId(`toast-${kind}`).allTextContents()
const isWav = (file: string) => existsSync(file) && readFileSync(file).subarray(0, 4).toString('latin1') === 'RIFF'

async function openExport(page: Page): Promise<void> {
  await page.getByTestId('menu-file').click()
  await page.getByTestId('menu-item-export-wav').click()
  await page.getByTestId('export-dialog').waitFor()
}

describe('export and calibration', () => {
  it('exports the mix as WAV, then shows the conflict of a second export and replaces the file when asked', () =>
    withPage(browser, 'studio export', async (page) => {
      await openSong(page, studio, 'Mix', { width: 1400, height: 900 })
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-song')).toBe('Mix')

      // The first export lands in the song's export folder.
      await openExport(page)
      expect(await page.getByTestId('export-name').inputValue()).toBe('Mix_mix')
      expect(await page.getByTestId('export-folder').textContent()).toBe(exports())
      await page.getByTestId('export-submit').click()
      await page.getByTestId('export-result').waitFor({ timeout: 30000 })
      const first = join(exports(), 'Mix_mix.wav')
      expect(isWav(first)).toBe(true)
      expect(await page.getByTestId('export-result').textContent()).toContain(first)
      await page.getByTestId('export-close').click()
      await page.getByTestId('export-result').waitFor({ state: 'detached' })

      // The second one: the check finds the file, and exporting waits for Replace.
      await openExport(page)
      await page.getByTestId('export-conflict').waitFor()
      expect(await page.getByTestId('export-conflict').textContent()).toContain('Mix_mix.wav')
      expect(await page.getByTestId('export-submit').isDisabled()).toBe(true)
      await page.getByTestId('export-replace').check()
      await expect.poll(() => page.getByTestId('export-submit').isEnabled()).toBe(true)

      // A file that appears between the check and the export: the engine's write.exists shows as the conflict.
      await page.getByTestId('export-name').fill('Second')
      await page.getByTestId('export-conflict').waitFor({ state: 'detached' })
      await page.waitForTimeout(500)  // the check of the new name has answered
      const second = join(exports(), 'Second.wav')
      writeFileSync(second, 'not yet a take')
      await page.getByTestId('export-submit').click()
      await page.getByTestId('export-conflict').waitFor()
      expect(await page.getByTestId('export-conflict').textContent()).toContain('Second.wav')
      expect(await page.getByTestId('export-replace').isChecked()).toBe(false)
      expect(await page.getByTestId('export-submit').isDisabled()).toBe(true)
      expect(await page.getByTestId('export-result').count()).toBe(0)
      expect(readFileSync(second, 'utf8')).toBe('not yet a take')
      expect(await toastTexts(page, 'error')).toEqual([])

      // Replacing writes the mix over it.
      await page.getByTestId('export-replace').check()
      await page.getByTestId('export-submit').click()
      await page.getByTestId('export-result').waitFor({ timeout: 30000 })
      expect(isWav(second)).toBe(true)
      expect(statSync(second).size).toBeGreaterThan(44 + 48000 * 2)
    }), 90000)

  it('calibration reports the loopback card latency', () =>
    withPage(browser, 'studio calibration', async (page) => {
      await openSong(page, studio, 'Mix', { width: 1400, height: 900 })
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-song')).toBe('Mix')
      await page.getByTestId('menu-audio').click()
      await page.getByTestId('audio-settings').waitFor()
      // The backend's status preselects the open card among the engine's devices.
      const selects = page.getByTestId('audio-settings').locator('select')
      await expect.poll(() => page.getByTestId('audio-driver').inputValue()).toBe('WASAPI')
      await expect.poll(() => selects.nth(1).inputValue()).toBe('loopback')
      expect(await selects.nth(2).inputValue()).toBe('loopback')
      expect(await selects.nth(1).locator('option').allTextContents()).toEqual(['WASAPI/Loopback'])
      expect(await page.getByTestId('audio-settings').textContent()).not.toContain('Latency measured with the loopback cable')
      await page.getByTestId('audio-advanced').click()
      await page.getByTestId('audio-calibrate').click()
      await expect.poll(() => toastTexts(page, 'info')).toContain('Measuring the latency… (loopback cable plugged in)')
      // Five click runs of 1.7 s each.
      await expect.poll(() => toastTexts(page, 'info'), { timeout: 30000 }).toContain('Latency: 10 ms (480 samples, 5/5)')
      expect(await page.getByTestId('audio-settings').textContent()).toContain('Latency measured with the loopback cable')
      expect(await toastTexts(page, 'error')).toEqual([])
    }), 60000)

  it('a second render job while one runs sends nothing and says so; the cancelled one says so too', () =>
    withPage(browser, 'studio render busy', async (page) => {
      await openSong(page, studio, 'Jobs', { width: 1400, height: 850 })
      const header = (track: string) => page.locator(`[data-testid=track-header][data-track="${track}"]`)
      const freeze = async (track: string) => {
        await header(track).click({ button: 'right' })
        await page.getByTestId('context-menu').getByTestId('ctx-item-freeze').click()
      }
      await header('Keys').waitFor()
      await freeze('Long')
      await expect.poll(() => page.getByTestId('render-badge').getAttribute('data-state')).toBe('running')
      await freeze('Keys')
      await expect.poll(() => toastTexts(page, 'info')).toContain('A render is already running: wait until it ends')
      // Still the first job, and no second one reached the backend.
      expect(await page.getByTestId('render-badge').textContent()).toContain('Long')
      expect(studio.logs()).toContain('POST /api/session/Jobs/track/Long/freeze')
      expect(studio.logs()).not.toContain('POST /api/session/Jobs/track/Keys/freeze')
      await page.getByTestId('render-cancel').click()
      await expect.poll(() => page.getByTestId('render-badge').count(), { timeout: 30000 }).toBe(0)
      await expect.poll(() => toastTexts(page, 'info')).toContain('Render cancelled')
      const tracks = readSession(studio, 'Jobs').tracks as { name: string; frozen?: boolean }[]
      expect(tracks.map((t) => [t.name, t.frozen ?? false])).toEqual([['Keys', false], ['Long', false]])
      expect(await toastTexts(page, 'error')).toEqual([])
    }), 60000)
})
