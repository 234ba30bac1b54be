// Audio files imported from the File menu and dropped on the timeline, MIDI files dropped on
// an audio and an instrument track: each checked on screen and in the song's folder, then undone.
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong as openStudioSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite, undoAt } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'imports'
const folder = () => songFolder(studio, SONG)
const trackNamed = (name: string) => readSession(studio, SONG).tracks.find((t: { name: string }) => t.name === name)
const trackNames = () => readSession(studio, SONG).tracks.map((t: { name: string }) => t.name)
// One note (C4, a beat long) in a format-0 file at 96 pulses a beat.
const NOTE_MID = Buffer.from([
  ...Buffer.from('MThd'), 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
  ...Buffer.from('MTrk'), 0, 0, 0, 12, 0, 0x90, 60, 100, 96, 0x80, 60, 0, 0, 0xff, 0x2f, 0,
])

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  synthTake(join(folder(), 'takes', 'voice.wav'), ['synth', '2', 'sine', '220', 'vol', '0.4'])
  synthTake(join(studio.dir, 'menu take.wav'), ['synth', '1.5', 'sine', '330', 'vol', '0.4'])
  synthTake(join(studio.dir, 'loop.wav'), ['synth', '0.5', 'sine', '440', 'vol', '0.4'])
  doc.tracks = [
    audioTrack('Voice', ['takes/voice.wav'], [audioClip(0, 0, 2)]),
    { name: 'Keys', kind: 'instrument', channels: 1, input: null, mute: false, solo: false, gain_db: 0, pan: 0, midi_clips: [] },
  ]
  writeSession(studio, SONG, doc)
  await backendPreferences(studio, { language: 'en' })
})

async function openSong(page: Page): Promise<void> {
  await openStudioSong(page, studio, SONG, { width: 1400, height: 850 })
  await lane(page, 'Voice').waitFor()
}
const lane = (page: Page, track: string) => page.locator(`[data-testid=track-lane][data-track="${track}"]`)
const toasts = (page: Page, kind: 'info' | 'error') => page.getByTestId(`toast-${kind}`).allTextContents()

/** Drops files (name → bytes) on the lane of `track`, `dx` px right of its left edge. */
async function dropOn(page: Page, track: string, files: Record<string, Buffer>, dx = 10): Promise<void> {
  const box = (await lane(page, track).boundingBox())!
  const sent = Object.entries(files).map(([name, bytes]) => [name, bytes.toString('base64')])
  await lane(page, track).evaluate((el, { sent, x, y }) => {
    const data = new DataTransfer()
    for (const [name, b64] of sent) data.items.add(new File([Uint8Array.from(atob(b64!), (c) => c.charCodeAt(0))], name!))
    el.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true, clientX: x, clientY: y }))
    el.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true, clientX: x, clientY: y }))
  }, { sent, x: box.x + dx, y: box.y + box.height / 2 })
}

describe('audio file imports', () => {
  it('the File menu imports a chosen file onto a new track; Ctrl+Z takes it back', () =>
    withPage(browser, 'imports menu', async (page) => {
      await openSong(page)
      await page.getByTestId('menu-file').click()
      const chooser = page.waitForEvent('filechooser')
      await page.getByTestId('menu-item-import').click()
      await (await chooser).setFiles(join(studio.dir, 'menu take.wav'))

      await lane(page, 'menu take').waitFor()
      await expect.poll(() => toasts(page, 'info')).toContain('“menu take.wav” imported (48000 Hz)')
      const track = trackNamed('menu take')
      expect(track.kind).toBe('audio')
      expect(track.takes[0].file).toBe('imports/menu take.wav')
      expect(track.clips).toHaveLength(1)
      expect(track.clips[0].duration_s).toBeCloseTo(1.5, 6)
      expect(readFileSync(join(folder(), 'imports', 'menu take.wav'))).toEqual(readFileSync(join(studio.dir, 'menu take.wav')))
      await expect.poll(() => lane(page, 'menu take').getByTestId('audio-clip').count()).toBe(1)

      await undoAt(page, 820)
      await expect.poll(() => trackNames()).toEqual(['Voice', 'Keys'])
      await expect.poll(() => lane(page, 'menu take').count()).toBe(0)
    }))

  it('audio dropped on a lane is imported, its MIDI file skipped; MIDI on an instrument lane lands at the bar there', () =>
    withPage(browser, 'imports drop', async (page) => {
      await openSong(page)
      await dropOn(page, 'Voice', { 'riff.mid': NOTE_MID, 'loop.wav': readFileSync(join(studio.dir, 'loop.wav')) })
      await lane(page, 'loop').waitFor()
      await expect.poll(() => toasts(page, 'info')).toContain('“riff.mid” skipped: drop MIDI files onto an instrument track')
      expect(trackNamed('loop').takes[0].file).toBe('imports/loop.wav')
      expect(trackNamed('loop').clips[0].duration_s).toBeCloseTo(0.5, 6)
      expect(existsSync(join(folder(), 'midi'))).toBe(false)
      expect(trackNamed('Voice').clips).toHaveLength(1)

      // At 12 px a second and 120 bpm in 4/4 a bar is 24 px: 50 px in is bar 3.
      await dropOn(page, 'Keys', { 'riff.mid': NOTE_MID }, 50)
      await expect.poll(() => trackNamed('Keys').midi_clips?.length ?? 0).toBe(1)
      expect(trackNamed('Keys').midi_clips[0].position_bar).toBeCloseTo(2, 6)
      expect(trackNamed('Keys').midi_clips[0].notes.map((n: { pitch: number }) => n.pitch)).toEqual([60])
      await expect.poll(() => lane(page, 'Keys').getByTestId('midi-clip').count()).toBe(1)

      await undoAt(page, 820)
      await expect.poll(() => trackNamed('Keys').midi_clips?.length ?? 0).toBe(0)
      await undoAt(page, 820)
      await expect.poll(() => trackNames()).toEqual(['Voice', 'Keys'])
      await expect.poll(() => lane(page, 'loop').count()).toBe(0)
    }))

  it('a file that is no audio is an error toast and changes nothing', () =>
    withPage(browser, 'imports refused', async (page) => {
      await openSong(page)
      const before = readFileSync(join(folder(), 'session.json'), 'utf8')
      await dropOn(page, 'Voice', { 'notes.wav': Buffer.from('these are words, not samples') })
      await expect.poll(() => toasts(page, 'error')).toContainEqual(expect.stringContaining('is not a readable audio file'))
      expect(readFileSync(join(folder(), 'session.json'), 'utf8')).toBe(before)
    }))
})
