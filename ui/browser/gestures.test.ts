// Clip gestures of the timeline on MIDI and audio clips, clip settings, the scissors and automation
// written while the song plays: each is an edit the engine writes to session.json, and Ctrl+Z
// gives the document back.
import { join } from 'node:path'
import { beforeEach, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong as openStudioSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite, undoAt } from './suite'

let studio: Studio
let browser: Browser
let fixture: Record<string, unknown>
const SONG = 'gestures'
const session = () => readSession(studio, SONG)
const track = (name: string) => session().tracks.find((t: { name: string }) => t.name === name)
const midiSpans = (name: string) => (track(name)?.midi_clips ?? []).map((c: { position_bar: number; length_bars: number }) => [c.position_bar, c.length_bars])
const audioStarts = () => track('Guitar').clips.map((c: { position_s: number }) => c.position_s)
// 120 bpm in 4/4 at the timeline's 12 px/s: a bar is 24 px.
const BAR = 24

const instrument = (name: string, clips: unknown[]) => ({
  name, kind: 'instrument', channels: 1, input: 0, mute: false, solo: false, gain_db: 0, pan: 0, instrument: 'builtin', clips: [], takes: [], midi_clips: clips,
})
const midiClip = (at: number, length: number) => ({
  position_bar: at, length_bars: length, name: '', played: [], controllers: [],
  notes: [{ start_beat: 0, duration_beats: 1, pitch: 60, velocity: 100, channel: 0 }, { start_beat: 4, duration_beats: 2, pitch: 64, velocity: 90, channel: 0 }],
})

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  synthTake(join(songFolder(studio, SONG), 'takes', 'tone.wav'), ['synth', '30', 'sine', '220', 'vol', '0.5'])
  doc.tracks = [
    audioTrack('Guitar', ['takes/tone.wav'], [audioClip(0, 0, 4), audioClip(0, 8, 4)]),
    instrument('Keys', [midiClip(0, 2)]),
    instrument('Pads', []),
  ]
  fixture = doc
  await backendPreferences(studio, { language: 'en' })
})

// Every test starts from the same document.
beforeEach(() => {
  writeSession(studio, SONG, fixture)
})

async function openSong(page: Page): Promise<void> {
  await openStudioSong(page, studio, SONG, { width: 1400, height: 850 })
  await page.getByTestId('midi-clip').first().waitFor()
  await page.getByTestId('audio-clip').nth(1).waitFor()
}
const undo = (page: Page) => undoAt(page, 820)
const lane = (page: Page, name: string) => page.locator(`[data-testid=track-lane][data-track="${name}"]`)

/** Presses at (x, y), moves in steps to (x + dx, y + dy), lets go. */
async function dragBy(page: Page, x: number, y: number, dx: number, dy = 0): Promise<void> {
  await page.mouse.move(x, y)
  await page.mouse.down()
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 4 })
  await page.mouse.move(x + dx, y + dy, { steps: 4 })
  await page.mouse.up()
}

describe('MIDI clip gestures', () => {
  it('dragging a MIDI clip by its title moves it two bars; Ctrl+Z puts it back', () =>
    withPage(browser, 'midi move', async (page) => {
      await openSong(page)
      const title = (await page.getByTestId('midi-clip-title').boundingBox())!
      await dragBy(page, title.x + 20, title.y + 5, 2 * BAR)
      await expect.poll(() => midiSpans('Keys')).toEqual([[2, 2]])
      // The file is written before the page has drawn the answer: the clip's place is awaited too.
      await expect.poll(async () => {
        const box = (await page.getByTestId('midi-clip').boundingBox())!
        const laneBox = (await lane(page, 'Keys').boundingBox())!
        return Math.round(box.x - laneBox.x)
      }).toBe(2 * BAR)
      await undo(page)
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 2]])
    }))

  it('a MIDI clip dragged onto another instrument track moves there; a 2 px nudge sends nothing', () =>
    withPage(browser, 'midi move across', async (page) => {
      await openSong(page)
      const title = (await page.getByTestId('midi-clip-title').boundingBox())!
      // 2 px is a twelfth of a bar: on the beat grid the clip stays on its bar.
      await dragBy(page, title.x + 20, title.y + 5, 2)
      await page.waitForTimeout(300)
      expect(midiSpans('Keys')).toEqual([[0, 2]])

      const pads = (await lane(page, 'Pads').boundingBox())!
      await page.mouse.move(title.x + 20, title.y + 5)
      await page.mouse.down()
      await page.mouse.move(title.x + 30, pads.y + pads.height / 2, { steps: 5 })
      await expect.poll(() => lane(page, 'Pads').getAttribute('data-clip-target')).toBe('')
      await page.mouse.move(title.x + 20 + BAR, pads.y + pads.height / 2, { steps: 3 })
      await page.mouse.up()
      await expect.poll(() => midiSpans('Pads')).toEqual([[1, 2]])
      expect(midiSpans('Keys')).toEqual([])
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-selected-track')).toBe('Pads')
      await undo(page)
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 2]])
      expect(midiSpans('Pads')).toEqual([])
    }))

  it('the right trim handle shortens a MIDI clip and the repeat handle copies it; Ctrl+Z takes each back', () =>
    withPage(browser, 'midi trim repeat', async (page) => {
      await openSong(page)
      const end = (await page.getByTestId('midi-trim-end').boundingBox())!
      const keys = (await lane(page, 'Keys').boundingBox())!
      // The edge follows the pointer: let go at the start of bar 2.
      await dragBy(page, end.x + end.width / 2, end.y + end.height / 2, keys.x + BAR - (end.x + end.width / 2))
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 1]])
      await undo(page)
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 2]])
      // The page shows the clip two bars long again before its handle is taken.
      await expect.poll(async () => Math.round((await page.getByTestId('midi-clip').boundingBox())?.width ?? 0)).toBe(2 * BAR)

      const repeat = (await page.getByTestId('midi-repeat').boundingBox())!
      await page.mouse.move(repeat.x + repeat.width / 2, repeat.y + repeat.height / 2)
      await page.mouse.down()
      // Two clip widths (2 × 48 px): two ghosts, then two copies.
      await page.mouse.move(repeat.x + 50, repeat.y + 2, { steps: 4 })
      await page.mouse.move(repeat.x + repeat.width / 2 + 4 * BAR, repeat.y + 2, { steps: 4 })
      await expect.poll(() => page.getByTestId('midi-ghost').count()).toBe(2)
      await page.mouse.up()
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 2], [2, 2], [4, 2]])
      await expect.poll(() => page.getByTestId('midi-clip').count()).toBe(3)
      await undo(page)
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 2]])
    }))
})

describe('MIDI clips and the keyboard', () => {
  it('Ctrl+C and Ctrl+V paste a MIDI clip at the cursor; C cuts it there; Ctrl+Z takes each back', () =>
    withPage(browser, 'midi clipboard cut', async (page) => {
      await openSong(page)
      const bars = (await page.getByTestId('ruler-bars').boundingBox())!
      const clip = (await page.getByTestId('midi-clip').boundingBox())!
      await page.mouse.click(clip.x + 30, clip.y + clip.height - 10)
      await page.keyboard.press('Control+c')
      // Cursor at bar 5: the copy lands at zero-based bar 4.
      await page.mouse.click(bars.x + 4 * BAR, bars.y + 10)
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-start-bar')).toBe('5')
      await page.keyboard.press('Control+v')
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 2], [4, 2]])
      await undo(page)
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 2]])

      // Cursor at bar 2, inside the clip: C cuts it at zero-based bar 1.
      await page.mouse.click(bars.x + BAR, bars.y + 10)
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-start-bar')).toBe('2')
      await page.mouse.click(clip.x + 30, clip.y + clip.height - 10)
      await page.keyboard.press('c')
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 1], [1, 1]])
      await undo(page)
      await expect.poll(() => midiSpans('Keys')).toEqual([[0, 2]])
    }))
})

describe('audio clip gestures', () => {
  const audioSpans = () => track('Guitar').clips.map((c: { position_s: number; start_s: number; duration_s: number }) => [c.position_s, c.start_s, c.duration_s])
  // [edge, clip index, handle, where it is let go in seconds, [position_s, start_s, duration_s] of the clips after]
  const trims: [string, number, string, number, number[][]][] = [
    // The second clip (8 to 12 s) ends a bar earlier, at bar 6 (10 s).
    ['end', 1, 'trim-end', 10, [[0, 0, 4], [8, 0, 2]]],
    // The first clip (0 to 4 s) starts a bar later, at bar 2 (2 s), 2 s into its take.
    ['start', 0, 'trim-start', 2, [[2, 2, 2], [8, 0, 4]]],
  ]
  it.each(trims)('dragging the %s of an audio clip by a bar trims it there; Ctrl+Z gives it back', (_, n, handle, seconds, spans) =>
    withPage(browser, `audio trim ${handle}`, async (page) => {
      await openSong(page)
      const clip = page.getByTestId('audio-clip').nth(n)
      const body = (await clip.boundingBox())!
      await page.mouse.move(body.x + body.width / 2, body.y + body.height / 2)
      const edge = (await clip.getByTestId(handle).boundingBox())!
      const guitar = (await lane(page, 'Guitar').boundingBox())!
      const x = edge.x + edge.width / 2
      // The edge follows the pointer: let go on the bar line, 12 px per second from the lane's left.
      await dragBy(page, x, edge.y + edge.height / 2, guitar.x + seconds * 12 - x)
      await expect.poll(() => audioSpans()).toEqual(spans)
      await undo(page)
      await expect.poll(() => audioSpans()).toEqual([[0, 0, 4], [8, 0, 4]])
    }))

  it('a trim let go while a wheel zoom still scales the view stores the edge the pointer showed', () =>
    withPage(browser, 'audio trim zooming', async (page) => {
      await openSong(page)
      const clip = page.getByTestId('audio-clip').nth(1)
      const body = (await clip.boundingBox())!
      await page.mouse.move(body.x + body.width / 2, body.y + body.height / 2)
      await clip.getByTestId('trim-end').waitFor()
      // Press, zoom in two notches, move and let go before the zoom rests (140 ms after its last notch).
      const shown = await page.evaluate(async () => {
        const handle = document.querySelectorAll('[data-testid=audio-clip]')[1]!.querySelector('[data-testid=trim-end]')!
        const h = handle.getBoundingClientRect()
        const y = h.top + h.height / 2
        const started = performance.now()
        handle.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, clientX: h.left + h.width / 2, clientY: y }))
        const canvas = document.querySelector('[data-testid=timeline-canvas]')!
        for (let i = 0; i < 2; i++) canvas.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, ctrlKey: true, deltaY: -100, clientX: h.left, clientY: y }))
        await new Promise((resolve) => requestAnimationFrame(resolve))
        const lane = document.querySelector('[data-testid=track-lane][data-track="Guitar"]')!.getBoundingClientRect()
        const content = document.querySelector<HTMLElement>('[data-testid=track-lane]')!.parentElement!.closest<HTMLElement>('[style*="scaleX"]')
        const scale = Number(/scaleX\(([\d.]+)\)/.exec(content?.style.transform ?? '')?.[1] ?? 1)
        // 10 s at 12 px/s, as the scaled view shows it.
        const x = lane.left + 10 * 12 * scale
        window.dispatchEvent(new MouseEvent('mousemove', { clientX: x - 20, clientY: y }))
        window.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y }))
        window.dispatchEvent(new MouseEvent('mouseup', { clientX: x, clientY: y }))
        return { scale, ms: performance.now() - started }
      })
      expect(shown.scale).toBeCloseTo(1.5625, 3)
      expect(shown.ms).toBeLessThan(140)
      await expect.poll(() => audioSpans()).toEqual([[0, 0, 4], [8, 0, 2]])
      await undo(page)
      await expect.poll(() => audioSpans()).toEqual([[0, 0, 4], [8, 0, 4]])
    }))

  it('two Shift-selected clips move together by their shared delta in one edit', () =>
    withPage(browser, 'group move', async (page) => {
      await openSong(page)
      const clips = page.getByTestId('audio-clip')
      const first = (await clips.nth(0).boundingBox())!
      const second = (await clips.nth(1).boundingBox())!
      await page.mouse.click(first.x + 30, first.y + 40)
      await page.keyboard.down('Shift')
      await page.mouse.click(second.x + 30, second.y + 40)
      await page.keyboard.up('Shift')
      const title = (await page.getByTestId('clip-title').first().boundingBox())!
      await dragBy(page, title.x + 20, title.y + 5, 2 * BAR)
      // Two bars at 120 bpm are 4 s.
      await expect.poll(() => audioStarts()).toEqual([4, 12])
      await undo(page)
      await expect.poll(() => audioStarts()).toEqual([0, 8])
    }))

  it('a clip moved over half of its neighbour opens the comparison of the two', () =>
    withPage(browser, 'move compare', async (page) => {
      await openSong(page)
      const titles = page.getByTestId('clip-title')
      const second = (await titles.nth(1).boundingBox())!
      // From 8 s to 2 s: it covers half of the first clip (0 to 4 s).
      await dragBy(page, second.x + 20, second.y + 5, -6 * 12)
      await expect.poll(() => audioStarts().sort((a: number, b: number) => a - b)).toEqual([0, 2])
      await page.getByTestId('comping-overlay').waitFor()
      await page.getByTestId('compare-cancel').click()
      await undo(page)
      await expect.poll(() => audioStarts()).toEqual([0, 8])
    }))

  it('the clip settings dialog sets the gain and fades of the active clip', () =>
    withPage(browser, 'clip settings', async (page) => {
      await openSong(page)
      await page.getByTestId('audio-clip').nth(1).click({ button: 'right', position: { x: 30, y: 40 } })
      await page.getByTestId('context-menu').getByTestId('ctx-item-clip-settings').click()
      await expect.poll(() => page.getByTestId('audio-clip').nth(1).getAttribute('data-active')).toBe('')
      await page.getByTestId('clip-gain').fill('-6')
      await page.getByTestId('clip-gain').press('Tab')
      await expect.poll(() => track('Guitar').clips[1].gain_db).toBe(-6)
      await page.getByTestId('clip-fade-out').fill('500')
      await page.getByTestId('clip-fade-out').press('Tab')
      await expect.poll(() => track('Guitar').clips[1].fade_out_s).toBeCloseTo(0.5, 3)
      expect(track('Guitar').clips[0].gain_db).toBe(0)
      await page.keyboard.press('Escape')
      await undo(page)
      await expect.poll(() => track('Guitar').clips[1].fade_out_s).toBe(0)
      await undo(page)
      await expect.poll(() => track('Guitar').clips[1].gain_db).toBe(0)
    }))

  it('with the scissors a click cuts the clip at the bar under the pointer', () =>
    withPage(browser, 'scissors', async (page) => {
      await openSong(page)
      await page.getByRole('button', { name: 'Scissors' }).click()
      const clip = (await page.getByTestId('audio-clip').first().boundingBox())!
      await page.mouse.move(clip.x + BAR + 10, clip.y + 40)
      await page.mouse.move(clip.x + BAR, clip.y + 40, { steps: 2 })
      await expect.poll(() => page.getByTestId('cut-guide').count()).toBe(1)
      await page.mouse.click(clip.x + BAR, clip.y + 40)
      // Bar 2 is 2 s in.
      await expect.poll(() => audioStarts()).toEqual([0, 2, 8])
      await page.getByRole('button', { name: 'Scissors' }).click()
      await undo(page)
      await expect.poll(() => audioStarts()).toEqual([0, 8])
    }))
})

describe('automation written while playing', () => {
  async function volumeLane(page: Page): Promise<void> {
    await openSong(page)
    await page.locator('[data-testid=track-header][data-track=Guitar]').getByTestId('automation-badge').click()
    await page.getByTestId('automation-add').click()
    await page.getByTestId('automation-target-volume').click()
    await page.getByTestId('automation-lane').waitFor()
  }
  async function moveSlider(page: Page, toFraction: number): Promise<void> {
    const slider = (await page.getByTestId('automation-slider').boundingBox())!
    const thumb = (await page.getByTestId('automation-slider').getByRole('slider').boundingBox())!
    await page.mouse.move(thumb.x + thumb.width / 2, thumb.y + thumb.height / 2)
    await page.mouse.down()
    for (let i = 1; i <= 6; i++) {
      await page.mouse.move(slider.x + slider.width * (0.8 + (toFraction - 0.8) * (i / 6)), thumb.y + thumb.height / 2)
      await page.waitForTimeout(60)
    }
    await page.mouse.up()
  }
  const lanes = () => track('Guitar').automation ?? []

  it('Touch writes the pass on release and returns to the curve after it; Ctrl+Z takes it back', () =>
    withPage(browser, 'automation touch', async (page) => {
      await volumeLane(page)
      await page.getByTestId('automation-mode-touch').click()
      expect(await page.getByTestId('automation-mode-touch').getAttribute('aria-checked')).toBe('true')
      await page.getByTestId('transport-play').click()
      await expect.poll(() => page.getByTestId('transport-play').getAttribute('data-state'), { timeout: 15000 }).toBe('playing')
      await page.waitForTimeout(300)
      await moveSlider(page, 0.25)
      await expect.poll(() => lanes().length).toBe(1)
      const points = lanes()[0].points as [number, number][] | { position_s: number; value: number }[]
      const values = points.map((p) => (Array.isArray(p) ? p[1] : p.value))
      const times = points.map((p) => (Array.isArray(p) ? p[0] : p.position_s))
      expect(lanes()[0].target).toBe('volume')
      // The pass goes down towards a quarter of −60..12 dB, then back to 0 dB 50 ms after it.
      expect(Math.min(...values)).toBeLessThan(-30)
      expect(values[values.length - 1]).toBe(0)
      expect(times[0]).toBeGreaterThan(0)
      expect(times).toEqual([...times].sort((a, b) => a - b))
      await page.getByTestId('transport-stop').click()
      await expect.poll(() => page.getByTestId('automation-pass').count()).toBe(0)
      await undo(page)
      await expect.poll(() => lanes().length).toBe(0)
    }))

  it('Latch holds the last value from the release until playback stops', () =>
    withPage(browser, 'automation latch', async (page) => {
      await volumeLane(page)
      await page.getByTestId('automation-mode-latch').click()
      await page.getByTestId('transport-play').click()
      await expect.poll(() => page.getByTestId('transport-play').getAttribute('data-state'), { timeout: 15000 }).toBe('playing')
      await page.waitForTimeout(300)
      await moveSlider(page, 0.5)
      await page.getByTestId('automation-pass').waitFor()
      // Nothing is written before the stop.
      await page.waitForTimeout(800)
      expect(lanes().length).toBe(0)
      await page.getByTestId('transport-stop').click()
      await expect.poll(() => lanes().length).toBe(1)
      const points = lanes()[0].points as { position_s: number; value: number }[] | [number, number][]
      const pairs = points.map((p) => (Array.isArray(p) ? p : [p.position_s, p.value]))
      const [lastTime, lastValue] = pairs[pairs.length - 1]!
      const [beforeTime, beforeValue] = pairs[pairs.length - 2]!
      expect(lastValue).toBeCloseTo(beforeValue!, 6)
      expect(lastTime! - beforeTime!).toBeGreaterThan(0.3)
      await undo(page)
      await expect.poll(() => lanes().length).toBe(0)
    }))
})
