// The audio focus on a take made here (noise bursts off the eighth-note grid): a picked bar range
// is cut, erased or kept, and warp markers are added and dragged; each is an edit the engine
// writes to session.json, and Ctrl+Z gives it back.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong, readSession, songFolder, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite, undoAt } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'focus'
const RATE = 48000
const ATTACKS = [0.27, 0.8, 1.31, 1.77, 2.3, 2.81, 3.3]
const folder = () => songFolder(studio, SONG)
const session = () => readSession(studio, SONG)
const clips = () => session().tracks[0].clips as { position_s: number; duration_s: number; warp?: { markers?: number[][] }; warp_marks?: { added?: number[] } }[]

/** A mono 16-bit WAV of decaying noise bursts. */
function burstsWav(seconds: number): Buffer {
  const frames = seconds * RATE
  const data = Buffer.alloc(frames * 2)
  let seed = 12345
  for (const at of ATTACKS) {
    const first = Math.round(at * RATE)
    for (let i = 0; i < 2400; i++) {
      seed = (seed * 1664525 + 1013904223) >>> 0
      const v = 0.8 * ((seed / 2 ** 32) * 2 - 1) * Math.exp(-i / 400)
      data.writeInt16LE(Math.round(v * 32767), (first + i) * 2)
    }
  }
  const head = Buffer.alloc(44)
  head.write('RIFF', 0)
  head.writeUInt32LE(36 + data.length, 4)
  head.write('WAVEfmt ', 8)
  head.writeUInt32LE(16, 16)
  head.writeUInt16LE(1, 20)
  head.writeUInt16LE(1, 22)
  head.writeUInt32LE(RATE, 24)
  head.writeUInt32LE(RATE * 2, 28)
  head.writeUInt16LE(2, 32)
  head.writeUInt16LE(16, 34)
  head.write('data', 36)
  head.writeUInt32LE(data.length, 40)
  return Buffer.concat([head, data])
}

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  // Where the engine keeps a track's takes, and writes the warped ones.
  mkdirSync(join(folder(), 'pistes', 'Drums'), { recursive: true })
  writeFileSync(join(folder(), 'pistes', 'Drums', 'prise_1.wav'), burstsWav(4))
  doc.tracks = [audioTrack('Drums', ['pistes/Drums/prise_1.wav'], [audioClip(0, 0, 4)])]
  writeSession(studio, SONG, doc)
  await backendPreferences(studio, { language: 'en' })
})

const PPS = 12 * 1.5 ** 6

async function openFocus(page: Page): Promise<void> {
  page.setDefaultTimeout(8000)
  await openSong(page, studio, SONG, { width: 1400, height: 800 })
  await page.getByTestId('audio-clip').first().waitFor()
  for (let i = 0; i < 6; i++) await page.getByTestId('zoom-in').click()
  await page.getByTestId('audio-clip').first().dblclick({ position: { x: 40, y: 30 } })
  await page.getByTestId('focus-audio').waitFor()
  await expect.poll(() => page.getByTestId('focus-title').textContent()).toContain('Drums #1')
  await expect.poll(() => page.getByTestId('warp-marker').count()).toBe(ATTACKS.length)
}

const undo = (page: Page) => undoAt(page, 400)

/** Drags on the attack ribbon from one song time to another. */
async function pick(page: Page, from: number, to: number): Promise<void> {
  const box = (await page.getByTestId('clip-attacks').boundingBox())!
  await page.mouse.move(box.x + from * PPS, box.y + 10)
  await page.mouse.down()
  await page.mouse.move(box.x + ((from + to) / 2) * PPS, box.y + 10, { steps: 3 })
  await page.mouse.move(box.x + to * PPS, box.y + 10, { steps: 3 })
  await page.mouse.up()
}

/** Bars 1.5 → 2.5 at 120 bpm in 4/4 (1 s to 3 s) picked on the ribbon; `reopen` opens the focus on the clip first. */
async function pickMiddle(page: Page, reopen = false): Promise<void> {
  if (reopen) {
    await page.getByTestId('audio-clip').first().dblclick({ position: { x: 40, y: 30 } })
    await expect.poll(() => page.getByTestId('warp-marker').count()).toBe(ATTACKS.length)
  }
  await pick(page, 1, 3)
  await expect.poll(() => page.getByTestId('focus-range').textContent()).toBe('m1.50 → 2.50')
}

describe('audio focus', () => {
  it('a range picked on the ribbon is cut into three clips, then erased and kept; Ctrl+Z gives each back', () =>
    withPage(browser, 'focus range', async (page) => {
      await openFocus(page)
      await pickMiddle(page)
      await page.getByTestId('focus-cut').click()
      await expect.poll(() => clips().length).toBe(3)
      expect(clips().map((c) => [c.position_s, c.duration_s])).toEqual([[0, 1], [1, 2], [3, 1]])
      await expect.poll(() => page.getByTestId('audio-clip').count()).toBe(3)
      await undo(page)
      await undo(page)
      await expect.poll(() => clips().length).toBe(1)

      await pickMiddle(page, true)
      await page.getByTestId('focus-erase').click()
      await expect.poll(() => clips().map((c) => [c.position_s, c.duration_s])).toEqual([[0, 1], [3, 1]])
      await expect.poll(() => page.getByTestId('audio-clip').count()).toBe(2)
      await undo(page)
      await expect.poll(() => clips().length).toBe(1)

      await pickMiddle(page, true)
      await page.getByTestId('focus-keep').click()
      await expect.poll(() => clips().map((c) => [c.position_s, c.duration_s])).toEqual([[1, 2]])
      await undo(page)
      await expect.poll(() => clips().map((c) => [c.position_s, c.duration_s])).toEqual([[0, 4]])
    }))

  it('a double-click on the rail adds a marker and a drag snaps one to the grid; Ctrl+Z gives each back', () =>
    withPage(browser, 'focus markers', async (page) => {
      await openFocus(page)
      const rail = (await page.getByTestId('warp-rail').boundingBox())!
      // 3.55 s lies 0.25 s from the nearest attack.
      await page.mouse.dblclick(rail.x + 3.55 * PPS, rail.y + rail.height / 2)
      await expect.poll(() => clips()[0]?.warp_marks?.added?.[0] ?? 0).toBeCloseTo(3.55, 1)
      await expect.poll(() => page.locator('[data-testid=warp-marker][data-tone=added]').count()).toBe(1)
      await undo(page)
      await expect.poll(() => clips()[0]?.warp_marks?.added ?? []).toEqual([])

      await page.getByTestId('audio-clip').first().dblclick({ position: { x: 40, y: 30 } })
      await expect.poll(() => page.getByTestId('warp-marker').count()).toBe(ATTACKS.length)
      // The attack at 0.80 s (50 ms after an eighth) dragged 7 px (51 ms) left snaps to 0.75 s.
      const handle = page.getByTestId('warp-marker').nth(1)
      const box = (await handle.boundingBox())!
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
      await page.mouse.down()
      await page.mouse.move(box.x + box.width / 2 - 4, box.y + box.height / 2, { steps: 2 })
      await page.mouse.move(box.x + box.width / 2 - 7, box.y + box.height / 2, { steps: 2 })
      await expect.poll(() => page.getByTestId('warp-tip').textContent()).toContain('snapped to 1.2.2')
      await page.mouse.up()
      await expect.poll(() => clips()[0]?.warp?.markers?.find((m) => Math.abs(m[0]! - 0.8) < 0.01)?.[1], { timeout: 20000 }).toBe(0.75)
      await expect.poll(() => page.getByTestId('focus-message').textContent()).toContain('Markers applied')
      await undo(page)
      await expect.poll(() => clips()[0]?.warp).toBeUndefined()
    }))

  it('the stretch panel sends a factor and refuses one outside 0.25–4; Ctrl+Z gives the take back', () =>
    withPage(browser, 'focus stretch', async (page) => {
      await openFocus(page)
      await page.getByTestId('focus-stretch-open').click()
      await page.getByTestId('stretch-factor').fill('5')
      await expect.poll(() => page.getByTestId('stretch-submit').isDisabled()).toBe(true)
      await page.getByTestId('stretch-factor').fill('1.5')
      await page.getByTestId('stretch-submit').click()
      await expect.poll(() => clips()[0]?.duration_s, { timeout: 20000 }).toBeCloseTo(6, 2)
      await expect.poll(() => page.getByTestId('focus-message').textContent()).toContain('Stretched (new take, Ctrl+Z to undo)')
      await undo(page)
      await expect.poll(() => clips()[0]?.duration_s).toBe(4)

      // The mode switch shows the pitch face in the same lane, and back.
      await page.getByTestId('audio-clip').first().dblclick({ position: { x: 40, y: 30 } })
      await page.getByTestId('focus-mode-pitch').click()
      await page.getByTestId('focus-pitch').waitFor()
      expect(await page.getByTestId('focus-audio').getAttribute('data-face')).toBe('pitch')
      await page.getByTestId('focus-mode-rhythm').click()
      await expect.poll(() => page.getByTestId('warp-marker').count()).toBe(ATTACKS.length)
    }))
})
