// Comping, joining, normalisation and the lap picker through the real engine and backend: click-train takes
// made here, each gesture read back from session.json, and Ctrl+Z giving the document back.
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong as openStudioSong, readSession, songFolder, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite, undoAt } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'takes'
const RATE = 48000

/** A 16-bit mono WAV of `seconds`: a 1 kHz click at each time, or a steady 220 Hz tone of `tone` amplitude. */
function writeTake(file: string, seconds: number, clicks: number[], tone = 0): void {
  const frames = Math.round(seconds * RATE)
  const samples = new Float32Array(frames)
  if (tone) for (let i = 0; i < frames; i++) samples[i] = tone * Math.sin((2 * Math.PI * 220 * i) / RATE)
  for (const t of clicks) {
    for (let i = 0; i < 960; i++) {
      const k = Math.round(t * RATE) + i
      if (k < frames) samples[k] = 0.8 * Math.exp(-i / 200) * Math.sin((2 * Math.PI * 1000 * i) / RATE)
    }
  }
  const data = Buffer.alloc(frames * 2)
  samples.forEach((s, i) => data.writeInt16LE(Math.max(-32767, Math.min(32767, Math.round(s * 32767))), i * 2))
  const head = Buffer.alloc(44)
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8); head.write('fmt ', 12)
  head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22); head.writeUInt32LE(RATE, 24)
  head.writeUInt32LE(RATE * 2, 28); head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34); head.write('data', 36); head.writeUInt32LE(data.length, 40)
  const path = join(songFolder(studio, SONG), file)
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, Buffer.concat([head, data]))
}
/** A click on every eighth of [from, to) seconds at 120 bpm, late by `late` seconds. */
const eighths = (from: number, to: number, late: number) => Array.from({ length: Math.round((to - from) / 0.25) }, (_, i) => from + i * 0.25 + late)

const track = (name: string) => readSession(studio, SONG).tracks.find((t: { name: string }) => t.name === name)
const clipsOf = (name: string) => (track(name)?.clips ?? []) as { take: number; position_s: number; start_s: number; duration_s: number; normalization_lufs?: number | null }[]

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  // Voice: take 1 is tight over bars 1-2 and 70 ms late over bars 3-4, take 2 the other way round.
  writeTake('pistes/Voice/prise_01.wav', 8.2, [...eighths(0, 4, 0), ...eighths(4, 8, 0.07)])
  writeTake('pistes/Voice/prise_02.wav', 8.2, [...eighths(0, 4, 0.07), ...eighths(4, 8, 0)])
  // Join: two takes end to end; Norm: one take in two normalised clips.
  writeTake('pistes/Join/prise_01.wav', 2, [], 0.2)
  writeTake('pistes/Join/prise_02.wav', 2, [], 0.5)
  writeTake('pistes/Norm/prise_01.wav', 4, [], 0.3)
  const normalised = (at: number) => ({ ...audioClip(0, at, 2), normalization_lufs: -20 })
  doc.tracks = [
    audioTrack('Voice', ['pistes/Voice/prise_01.wav', 'pistes/Voice/prise_02.wav'], [audioClip(0, 0, 8), audioClip(1, 0, 8)]),
    audioTrack('Join', ['pistes/Join/prise_01.wav', 'pistes/Join/prise_02.wav'], [audioClip(0, 0, 1), { ...audioClip(1, 1, 1), start_s: 1 }]),
    audioTrack('Norm', ['pistes/Norm/prise_01.wav'], [normalised(0), { ...normalised(2), start_s: 2 }]),
    audioTrack('Loop', [], []),
  ]
  writeSession(studio, SONG, doc)
  await backendPreferences(studio, { language: 'en' })
})

/** Opens the song; `memory` seeds its transport memory (loop zone, arms, metronome) before the page loads. */
async function openSong(page: Page, memory?: Record<string, unknown>): Promise<void> {
  if (memory) await page.addInitScript((m) => localStorage.setItem('studio-transport-memory', JSON.stringify({ takes: m })), memory)
  await openStudioSong(page, studio, SONG, { width: 1400, height: 850 })
  await header(page, 'Voice').waitFor()
}
const header = (page: Page, name: string) => page.locator(`[data-testid=track-header][data-track="${name}"]`)
const clip = (page: Page, name: string, n: number) => page.locator(`[data-testid=track-lane][data-track="${name}"] [data-testid=audio-clip][data-clip="${n}"]`)
const item = (page: Page, action: string) => page.getByTestId('context-menu').getByTestId(`ctx-item-${action}`)
const toasts = (page: Page) => page.getByTestId('toast-info').allTextContents()
const undo = (page: Page) => undoAt(page, 400)

describe('takes', () => {
  it('comping a clip proposes the tightest take per phrase, lays it on top, and Ctrl+Z takes it back', () =>
    withPage(browser, 'takes comping', async (page) => {
      await openSong(page)
      // The second clip lies over the first: its menu compares the same takes over the same span.
      await clip(page, 'Voice', 2).click({ button: 'right', position: { x: 30, y: 20 } })
      await item(page, 'comping-clip').click()
      const dialog = page.getByTestId('comping-dialog')
      await dialog.waitFor()
      await expect.poll(() => page.getByTestId('comping-phrases').locator('li').allTextContents()).toEqual([
        expect.stringMatching(/^\s*m1–3 :\s*take 1 \(\d+(\.\d)? ms\)\s*$/),
        expect.stringMatching(/^\s*m3–5 :\s*take 2 \(\d+(\.\d)? ms\)\s*$/),
      ])
      expect(clipsOf('Voice')).toHaveLength(2)
      await page.getByTestId('comping-apply').click()
      await expect.poll(() => clipsOf('Voice').length).toBe(4)
      const [, , first, second] = clipsOf('Voice')
      expect([first!.take, first!.position_s, first!.duration_s]).toEqual([0, 0, 4])
      expect([second!.take, second!.position_s, second!.start_s, second!.duration_s]).toEqual([1, 4, 4, 4])
      await undo(page)
      await expect.poll(() => clipsOf('Voice').length).toBe(2)
    }), 60000)

  it('the glue tool joins two clips of two takes into a new mixed take; Ctrl+Z gives both back', () =>
    withPage(browser, 'takes join', async (page) => {
      await openSong(page)
      await page.getByRole('button', { name: 'Glue' }).click()
      await page.locator('[data-testid=track-lane][data-track="Join"] [data-testid=audio-clip][data-clip="1"] [data-testid=clip-tool-layer]').click()
      await expect.poll(() => clipsOf('Join').length).toBe(1)
      expect(track('Join').takes.map((t: { file: string }) => t.file)).toEqual(['pistes/Join/prise_01.wav', 'pistes/Join/prise_02.wav', 'pistes/Join/prise_03.wav'])
      expect(clipsOf('Join')[0]!.take).toBe(2)
      expect(clipsOf('Join')[0]!.duration_s).toBeCloseTo(2, 3)
      await page.getByRole('button', { name: 'Glue' }).click()
      await undo(page)
      await expect.poll(() => clipsOf('Join').length).toBe(2)
    }), 60000)

  it('removing the normalisation of a track reports it and Ctrl+Z restores the targets', () =>
    withPage(browser, 'takes normalisation', async (page) => {
      await openSong(page)
      await header(page, 'Norm').click({ button: 'right' })
      await item(page, 'denormalize').click()
      await expect.poll(() => clipsOf('Norm').map((c) => c.normalization_lufs)).toEqual([null, null])
      await expect.poll(() => toasts(page)).toContain('Normalization removed from 2 clip(s) of Norm')
      await undo(page)
      await expect.poll(() => clipsOf('Norm').map((c) => c.normalization_lufs)).toEqual([-20, -20])
    }), 60000)

  it('comping from the Analysis menu without a zone asks for one and sends nothing', () =>
    withPage(browser, 'takes comping no zone', async (page) => {
      await openSong(page)
      const before = JSON.stringify(readSession(studio, SONG))
      await page.getByTestId('menu-analysis').click()
      await page.getByTestId('menu-item-comping').click()
      await expect.poll(() => toasts(page)).toContain('Choose a zone to compare (loop or selection)')
      expect(JSON.stringify(readSession(studio, SONG))).toBe(before)
    }), 60000)

  it('a looped recording opens the lap picker; the chosen lap goes on top and Ctrl+Z brings the last one back', () =>
    withPage(browser, 'takes laps', async (page) => {
      await openSong(page, {
        startBar: 1, loopStart: 1, loopEnd: 2, loop: true, metronome: true, countIn: true, armedTracks: ['Loop'],
        hearPrevious: false, snapping: 'beat', takes: 1,
      })
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-armed-tracks')).toBe('Loop')
      await page.getByTestId('transport-record').click()
      // A bar of count-in, then three laps and a bit of a 2 s loop.
      await page.waitForTimeout(8000)
      await page.getByTestId('transport-stop').click()
      await expect.poll(() => track('Loop').takes?.length ?? 0, { timeout: 20000 }).toBe(1)
      expect(track('Loop').takes[0].analysis?.loop?.laps?.length ?? 0, JSON.stringify(track('Loop'))).toBeGreaterThanOrEqual(3)
      const picker = page.getByTestId('lap-picker')
      await picker.waitFor({ timeout: 20000 }).catch(async (e) => {
        throw new Error(`${e}\ntoasts: ${JSON.stringify(await page.locator('[data-testid^=toast]').allTextContents())}`)
      })
      expect(await picker.getAttribute('data-track')).toBe('Loop')
      const take = track('Loop').takes.length
      expect(take).toBe(1)
      const laps = track('Loop').takes[0].analysis.loop.laps as { lap: number; start_s: number }[]
      const rows = page.getByTestId('lap-row')
      await expect.poll(() => rows.count()).toBe(laps.length)
      expect(await picker.getByRole('heading').textContent()).toBe(`Loop bars 1 → 2 · ${laps.length} laps`)
      // The lap the recording left on top is marked; the preselected one is checked.
      expect(await picker.getByTestId('lap-on-top').count()).toBe(1)
      expect(await picker.locator('input[type=radio]:checked').count()).toBe(1)
      const before = clipsOf('Loop')
      expect(before).toHaveLength(1)
      // Another lap than the one on top goes on top.
      const onTop = Number(await rows.filter({ has: page.getByTestId('lap-on-top') }).getAttribute('data-lap'))
      const other = laps.find((l) => l.lap !== onTop)!
      await rows.filter({ hasText: `Lap ${other.lap}` }).locator('input').check()
      await picker.getByTestId('lap-use').click()
      await picker.waitFor({ state: 'detached' })
      await expect.poll(() => clipsOf('Loop')[0]?.start_s).toBeCloseTo(other.start_s, 6)
      await undo(page)
      await expect.poll(() => clipsOf('Loop')[0]?.start_s).toBeCloseTo(before[0]!.start_s, 6)
    }), 90000)

})
