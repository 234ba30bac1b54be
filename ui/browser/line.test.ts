// The line wizard on a sox-made clip (from the clip's context menu to the new track in session.json) and the
// voice window (listen, threshold, close) against the engine's voice state.
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, openPage, openSong as openStudioSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'lines'
const folder = () => songFolder(studio, SONG)
const session = () => readSession(studio, SONG)

async function engine(path: string, body?: unknown): Promise<Record<string, unknown>> {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}${path}`, body === undefined
    ? { headers: { 'X-Engine-Token': studio.token } }
    : { method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  expect(r.status, path).toBe(200)
  const text = await r.text()
  return text ? JSON.parse(text) : {}
}

studioSuite(async (s, b) => {
  studio = s
  browser = b
  await engine('/sessions', { name: SONG })
  synthTake(join(folder(), 'takes', 'line.wav'), ['synth', '4', 'sine', '300-600', 'vol', '0.5'])
  const doc = session()
  doc.tracks = [
    audioTrack('Voix', ['takes/line.wav'], [audioClip(0, 0, 4)]),
    { name: 'Lead', kind: 'instrument', instrument: '', channels: 2, input: null, mute: false, solo: false, gain_db: 0, pan: 0, takes: [], clips: [], midi_clips: [] },
  ]
  writeSession(studio, SONG, doc)
  await backendPreferences(studio, { language: 'en' })
})

async function openSong(page: Page): Promise<void> {
  await openStudioSong(page, studio, SONG, { width: 1400, height: 900 })
  await page.getByTestId('audio-clip').first().waitFor()
}

describe('line wizard', () => {
  it('walks a clip from separation to a new instrument track', () =>
    withPage(browser, 'line wizard', async (page) => {
      const sent: string[] = []
      page.on('request', (r) => { const m = /\/line\/([a-z]+)$/.exec(new URL(r.url()).pathname); if (m) sent.push(m[1]!) })
      await openSong(page)
      await page.getByTestId('audio-clip').first().click({ button: 'right' })
      await page.getByRole('menuitem', { name: /Isolate a line/ }).click()
      const dialog = page.getByTestId('isolate-line-dialog')
      await expect.poll(() => dialog.getAttribute('data-step')).toBe('separate')
      await expect.poll(() => page.getByTestId('line-separation-status').textContent()).toMatch(/no separation/)
      await page.locator('[data-testid=line-stem][data-stem=original]').click()
      await expect.poll(() => dialog.getAttribute('data-step')).toBe('line')
      await page.getByTestId('line-present').waitFor({ timeout: 30000 })
      const spectrogram = page.getByRole('img', { name: 'Spectrogram of the separated stem with the followed melody' })
      await expect.poll(() => spectrogram.getAttribute('data-draws')).not.toBeNull()

      // A high end below the low end is refused and the range stays.
      const range = page.getByTestId('line-range')
      const before = await range.textContent()
      await page.getByTestId('line-high').fill('C1')
      await page.getByTestId('line-high').press('Enter')
      await expect.poll(() => page.getByTestId('line-error').textContent()).toMatch(/Invalid range/)
      expect(await range.textContent()).toBe(before)
      await page.getByTestId('line-low').fill('250')
      await page.getByTestId('line-low').press('Enter')
      await page.getByTestId('line-high').fill('D5')
      await page.getByTestId('line-high').press('Enter')
      await expect.poll(() => range.textContent()).toBe('250–587 Hz')
      await expect.poll(() => page.getByTestId('line-high').inputValue()).toBe('D5')
      await expect.poll(() => dialog.getAttribute('data-busy'), { timeout: 30000 }).toBeNull()

      await page.getByTestId('line-next').click()
      await expect.poll(() => dialog.getAttribute('data-step')).toBe('transcribe')
      const notes = page.locator('[data-stat="line.stats.notes"]')
      await expect.poll(() => notes.textContent(), { timeout: 30000 }).toMatch(/^[1-9]\d*$/)
      await expect.poll(() => page.getByRole('img', { name: 'Transcribed notes over the followed curve' }).getAttribute('data-draws')).not.toBeNull()
      await expect.poll(() => dialog.getAttribute('data-busy'), { timeout: 30000 }).toBeNull()
      const count = Number(await notes.textContent())

      // While the preview plays the roll shows its playhead; once stopped it shows, pixel for pixel, what it
      // showed before.
      const roll = page.getByTestId('line-roll')
      const pixelsApart = (keep: boolean) => roll.evaluate((c: HTMLCanvasElement, keep: boolean) => new Promise<number>((resolve) => requestAnimationFrame(() => {
        const now = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data
        const held = c as HTMLCanvasElement & { shownBefore?: Uint8ClampedArray }
        if (keep) held.shownBefore = now
        const before = held.shownBefore!
        let apart = before.length === now.length ? 0 : Infinity
        for (let i = 0; i < now.length && apart !== Infinity; i += 4) {
          if (now[i] !== before[i] || now[i + 1] !== before[i + 1] || now[i + 2] !== before[i + 2] || now[i + 3] !== before[i + 3]) apart++
        }
        resolve(apart)
      })), keep)
      expect(await pixelsApart(true)).toBe(0)
      const drawsBefore = Number(await roll.getAttribute('data-draws'))
      const play = page.getByTestId('line-preview-play')
      await play.click()
      await expect.poll(() => play.textContent(), { timeout: 10000 }).toMatch(/Stop/)
      await expect.poll(() => pixelsApart(false)).toBeGreaterThan(0)
      expect(Number(await roll.getAttribute('data-draws'))).toBeGreaterThan(drawsBefore)
      await play.click()
      await expect.poll(() => play.textContent()).toMatch(/Play/)
      await expect.poll(() => pixelsApart(false)).toBe(0)
      // Showing the settings changes none of them: one transcription.
      expect(sent.filter((op) => op === 'transcribe')).toHaveLength(1)
      expect(sent.filter((op) => op === 'separate')).toHaveLength(1)

      await page.getByTestId('line-next').click()
      await expect.poll(() => dialog.getAttribute('data-step')).toBe('create')
      expect(await page.getByTestId('line-track-name').inputValue()).toMatch(/^Voix - (line|high line|low line)$/)
      await page.getByTestId('line-track-name').fill('Voix notes')
      await page.getByTestId('line-add-audio').click()
      await expect.poll(() => page.getByTestId('line-add-audio').getAttribute('data-state')).toBe('checked')
      await page.getByTestId('line-create').click()
      await expect.poll(() => page.getByTestId('line-done-text').textContent(), { timeout: 30000 }).toMatch(/“Voix notes”: \d+ notes laid on b1/)
      await expect.poll(() => dialog.count()).toBe(0)

      const tracks = session().tracks as { name: string; kind: string; midi_clips?: { notes?: unknown[] }[]; takes?: { file: string }[] }[]
      const made = tracks.find((t) => t.name === 'Voix notes')
      expect(made?.kind).toBe('instrument')
      expect(made?.midi_clips?.[0]?.notes).toHaveLength(count)
      const audio = tracks.find((t) => t.name === 'Voix ligne')
      expect(audio?.kind).toBe('audio')
      expect(existsSync(join(folder(), audio!.takes![0]!.file))).toBe(true)
      await page.getByTestId('line-done-close').click()
      await expect.poll(() => page.getByTestId('line-done').count()).toBe(0)
    }))
})

describe('voice window', () => {
  it('listens on the target, sends the threshold, stops on close', () =>
    withPage(browser, 'voice window', async (page) => {
      await page.setViewportSize({ width: 1060, height: 640 })
      await openPage(page, studio, `#/voice/${SONG}/Voix`)
      const main = page.getByTestId('voice-window')
      await main.waitFor()
      // Voix is no instrument track: the window takes Lead.
      await expect.poll(() => page.getByTestId('voice-target').getAttribute('data-value')).toBe('Lead')
      await expect.poll(async () => (await engine('/transport/voice_state')).active, { timeout: 10000 }).toBe(true)
      await expect.poll(() => main.getAttribute('data-state')).toBe('listening')
      const pill = page.getByTestId('voice-pill')
      expect(await pill.getAttribute('aria-live')).toBe('polite')
      expect(await pill.textContent()).toMatch(/Listening/)
      expect(await page.getByTestId('voice-instrument').textContent()).toMatch(/Synth|builtin|synth/i)
      expect(await page.getByTestId('voice-footer-input').textContent()).toMatch(/^Input 1 · 48\s000 Hz$/)
      expect(await page.title()).toBe('Voice → MIDI — Lead')

      const slider = page.getByTestId('voice-threshold')
      await slider.focus()
      for (let i = 0; i < 15; i++) await slider.press('ArrowRight')
      await expect.poll(() => page.getByTestId('voice-threshold-value').textContent()).toBe('-30 dBFS')
      await expect.poll(async () => (await engine('/transport/voice_state')).threshold_db, { timeout: 5000 }).toBe(-30)

      await page.getByTestId('voice-close').click()
      await expect.poll(async () => (await engine('/transport/voice_state')).active, { timeout: 5000 }).toBe(false)
    }))
})
