// What the track lanes draw on their canvases: MIDI note sketches and fades, shown as images of the
// canvases; clips away from the pointer are light elements, whose edge handles come under the
// pointer; Delete acts on the clips inside a drawn range.
import { join } from 'node:path'
import { beforeEach, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong as openStudioSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite, undoAt } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'canvas'
const session = () => readSession(studio, SONG)
const track = (name: string) => session().tracks.find((t: { name: string }) => t.name === name)
// 120 bpm in 4/4 at 12 px/s: a bar is 24 px.
const BAR = 24

// Run in the page: how many of a lane canvas's pixels differ from the image shown in its place.
function pictureBesideCanvas(img: HTMLImageElement): { differing: number; opaque: number } {
  const canvas = img.parentElement!.querySelector<HTMLCanvasElement>('[data-testid=lane-canvas]')!
  const copy = document.createElement('canvas')
  copy.width = img.naturalWidth
  copy.height = img.naturalHeight
  const ctx = copy.getContext('2d')!
  ctx.drawImage(img, 0, 0)
  const shown = ctx.getImageData(0, 0, copy.width, copy.height).data
  const drawn = canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height).data
  let differing = 0
  let opaque = 0
  for (let i = 0; i < drawn.length; i += 4) {
    if (drawn[i + 3]! > 0) opaque++
    if (Math.abs(drawn[i + 3]! - shown[i + 3]!) > 2 || (drawn[i + 3]! > 0 && Math.abs(drawn[i]! - shown[i]!) > 2)) differing++
  }
  return { differing, opaque }
}

let fixture: Record<string, unknown>

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  synthTake(join(songFolder(studio, SONG), 'takes', 'tone.wav'), ['synth', '30', 'sine', '220', 'vol', '0.5'])
  const faded = { ...audioClip(0, 0, 4), fade_in_s: 1, fade_out_s: 0 }
  doc.tracks = [
    audioTrack('Guitar', ['takes/tone.wav'], [faded, audioClip(0, 8, 4), audioClip(0, 16, 4)]),
    {
      name: 'Keys', kind: 'instrument', channels: 1, input: 0, mute: false, solo: false, gain_db: 0, pan: 0, instrument: 'builtin', clips: [], takes: [],
      // One low note over the first beat of a two-bar clip, one high note over beats 5 and 6.
      midi_clips: [{
        position_bar: 0, length_bars: 2, name: '', played: [], controllers: [],
        notes: [{ start_beat: 0, duration_beats: 1, pitch: 60, velocity: 100, channel: 0 }, { start_beat: 4, duration_beats: 2, pitch: 64, velocity: 90, channel: 0 }],
      }],
    },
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
  await page.getByTestId('audio-clip').nth(2).waitFor()
}

/** The opacity of a lane canvas's pixel at (x, y) in CSS pixels from its top left. */
async function alphaAt(page: Page, name: string, x: number, y: number): Promise<number> {
  return page.evaluate(([lane, px, py]) => new Promise<number>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const canvas = document.querySelector<HTMLCanvasElement>(`[data-testid=track-lane][data-track="${lane}"] [data-testid=lane-canvas]`)!
    const ratio = canvas.width / canvas.getBoundingClientRect().width
    resolve(canvas.getContext('2d')!.getImageData(Math.floor(Number(px) * ratio), Math.floor(Number(py) * ratio), 1, 1).data[3]!)
  }))), [name, x, y] as const)
}

describe('lane canvases', () => {
  it('a MIDI clip shows its notes on the lane canvas, the high note above the low one', () =>
    withPage(browser, 'midi sketch', async (page) => {
      await openSong(page)
      const clip = (await page.getByTestId('midi-clip').first().boundingBox())!
      const canvas = (await page.locator('[data-testid=track-lane][data-track="Keys"] [data-testid=lane-canvas]').boundingBox())!
      expect(await page.locator('[data-testid=midi-clip] svg').count()).toBe(0)
      // Pitches 58..66 in 9 rows over the note area at the clip's bottom: 64 is row 2, 60 row 6.
      const area = Math.max(24, (await page.locator('[data-testid=track-lane][data-track="Keys"]').boundingBox())!.height - 20)
      const bottom = clip.y + clip.height - 1 - canvas.y
      // One pixel into a row, where the note's gradient is near its 0.8 edge.
      const rowY = (row: number) => bottom - area + row * (area / 9) + 1
      const x = clip.x - canvas.x + 1
      // The low note spans beat 1 (6 px of the 48 px clip), the high one beats 5 and 6.
      expect(await alphaAt(page, 'Keys', x + 3, rowY(6))).toBeGreaterThan(150)
      expect(await alphaAt(page, 'Keys', x + 3, rowY(2))).toBeLessThan(100)
      expect(await alphaAt(page, 'Keys', x + 4 * (BAR / 4) + 3, rowY(2))).toBeGreaterThan(150)
      expect(await alphaAt(page, 'Keys', x + 4 * (BAR / 4) + 3, rowY(6))).toBeLessThan(100)
    }))

  it('a fade-in is shaded on the canvas over its length', () =>
    withPage(browser, 'fade shade', async (page) => {
      await openSong(page)
      const pixel = (x: number) => page.evaluate((px) => new Promise<number[]>((resolve) => requestAnimationFrame(() => {
        const canvas = document.querySelector<HTMLCanvasElement>('[data-testid=track-lane][data-track="Guitar"] [data-testid=lane-canvas]')!
        const ratio = canvas.width / canvas.getBoundingClientRect().width
        const left = canvas.getBoundingClientRect().left
        const clip = document.querySelector('[data-testid=track-lane][data-track="Guitar"] [data-testid=audio-clip]')!.getBoundingClientRect()
        // Near the top, above the waveform's loudest part.
        resolve([...canvas.getContext('2d')!.getImageData(Math.floor((clip.left - left + px) * ratio), Math.floor(3 * ratio), 1, 1).data].slice(0, 3))
      })), x)
      // One second at 12 px/s: 12 px of shade, darker than the body after it.
      const shaded = await pixel(6)
      const body = await pixel(30)
      expect(shaded.reduce((a, b) => a + b, 0)).toBeLessThan(body.reduce((a, b) => a + b, 0) - 20)
      expect(await page.locator('[data-testid=audio-clip] .bg-black\\/25').count()).toBe(0)
    }))

  it('a drawn tile is shown as an image of its canvas, pixel for pixel', () =>
    withPage(browser, 'tile image', async (page) => {
      await openSong(page)
      const picture = page.locator('[data-testid=track-lane][data-track="Guitar"] [data-testid=lane-picture]').first()
      await expect.poll(() => picture.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0 && getComputedStyle(img).visibility)).toBe('visible')
      const pixels = await picture.evaluate(pictureBesideCanvas)
      const compared = await picture.evaluate((img: HTMLImageElement) => {
        const canvas = img.parentElement!.querySelector<HTMLCanvasElement>('[data-testid=lane-canvas]')!
        const box = (el: Element) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height] }
        return { sameSize: img.naturalWidth === canvas.width && img.naturalHeight === canvas.height, canvasShown: getComputedStyle(canvas).visibility, sameBox: JSON.stringify(box(img)) === JSON.stringify(box(canvas)) }
      })
      // The canvas keeps its place and drawing but is not shown; the image shows the same pixels.
      expect(compared).toEqual({ sameSize: true, canvasShown: 'hidden', sameBox: true })
      expect(pixels.differing).toBe(0)
      expect(pixels.opaque).toBeGreaterThan(1000)
    }))

  it('light clips sit at their clips\' places; tiles a zoom asks for are drawn off the page, and at rest their canvases hold what their images show', () =>
    withPage(browser, 'tiles drawn elsewhere', async (page) => {
      // Counts the tiles handed to the worker to draw.
      await page.addInitScript(() => {
        const w = window as unknown as { __drawnElsewhere: number }
        w.__drawnElsewhere = 0
        const send = Worker.prototype.postMessage
        Worker.prototype.postMessage = function (this: Worker, message: unknown, ...rest: unknown[]) {
          if (message && typeof message === 'object' && 'picture' in message) w.__drawnElsewhere++
          return (send as (...a: unknown[]) => void).call(this, message, ...rest)
        }
      })
      await openSong(page)
      const boxes = await page.evaluate(() => {
        const lane = document.querySelector('[data-testid=track-lane][data-track="Guitar"]')!.getBoundingClientRect()
        // Clips sit as far below the lane's top as its tiles.
        const tile = document.querySelector('[data-testid=track-lane][data-track="Guitar"] [data-testid=lane-picture]')!.getBoundingClientRect()
        return [...document.querySelectorAll('[data-testid=track-lane][data-track="Guitar"] [data-testid=audio-clip]')].map((el) => {
          const r = el.getBoundingClientRect()
          return [r.left - lane.left, r.width, r.top - tile.top, el.hasAttribute('data-light-clip')]
        })
      })
      // At 12 px/s: clips of 4 s at 0, 8 and 16 s, light while nothing singles them out.
      expect(boxes.map(([left, width, top, light]) => [Math.round(Number(left) * 4) / 4, Math.round(Number(width) * 4) / 4, top, light]))
        .toEqual([[0, 48, 0, true], [96, 48, 0, true], [192, 48, 0, true]])
      // A still timeline draws its tiles on the page.
      expect(await page.evaluate(() => (window as unknown as { __drawnElsewhere: number }).__drawnElsewhere)).toBe(0)
      const canvasBox = (await page.getByTestId('timeline-canvas').boundingBox())!
      await page.mouse.move(canvasBox.x + 300, canvasBox.y + 200)
      await page.keyboard.down('Control')
      await page.mouse.wheel(0, -100)
      await page.keyboard.up('Control')
      await expect.poll(() => page.evaluate(() => (window as unknown as { __drawnElsewhere: number }).__drawnElsewhere)).toBeGreaterThan(0)
      const picture = page.locator('[data-testid=track-lane][data-track="Guitar"] [data-testid=lane-picture]').first()
      const compare = async () => {
        const shown = await picture.evaluate((img: HTMLImageElement) => {
          const canvas = img.parentElement!.querySelector<HTMLCanvasElement>('[data-testid=lane-canvas]')!
          if (!img.complete || !img.naturalWidth || getComputedStyle(img).visibility !== 'visible') return 'not shown'
          if (canvas.width !== img.naturalWidth || canvas.height !== img.naturalHeight) return 'canvas not filled'
          return 'filled'
        })
        if (shown !== 'filled') return shown
        const { differing, opaque } = await picture.evaluate(pictureBesideCanvas)
        return opaque > 1000 && differing === 0 ? 'same' : `${differing} of ${opaque} differ`
      }
      await expect.poll(compare, { timeout: 10000 }).toBe('same')
      // The zoomed clips are wider than 48 px: the tiles were drawn at the new zoom.
      const wider = await page.locator('[data-testid=track-lane][data-track="Guitar"] [data-testid=audio-clip]').first().boundingBox()
      expect(wider!.width).toBeGreaterThan(50)
    }))

  it('a clip away from the pointer is a light element the lane drives; under the pointer it is a full clip in the same place', () =>
    withPage(browser, 'light clips', async (page) => {
      await openSong(page)
      const third = page.getByTestId('audio-clip').nth(2)
      expect(await third.getAttribute('data-light-clip')).toBe('')
      // Under the pointer it becomes a full clip with its handles, in the same place among the clips.
      const body = (await third.boundingBox())!
      await page.mouse.move(body.x + body.width / 2, body.y + body.height / 2)
      await third.getByTestId('trim-end').waitFor()
      expect(await third.getAttribute('data-light-clip')).toBeNull()
      expect(await third.getAttribute('data-clip')).toBe('3')
      // Back to a light element once the pointer leaves the lane.
      await page.mouse.move(body.x + body.width / 2, body.y - 60)
      await expect.poll(() => third.getAttribute('data-light-clip')).toBe('')
      // A press on a light clip's title (the lane's handler, no hover first) moves it by the drag.
      const title = (await third.getByTestId('clip-title').boundingBox())!
      await page.evaluate(([x, y, bar]) => {
        const target = document.elementFromPoint(x!, y!)!
        const at = (type: string, dx: number) => new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x! + dx, clientY: y!, button: 0 })
        target.dispatchEvent(at('mousedown', 0))
        window.dispatchEvent(at('mousemove', bar!))
        window.dispatchEvent(at('mousemove', 2 * bar!))
        window.dispatchEvent(at('mouseup', 2 * bar!))
      }, [title.x + 20, title.y + 5, BAR])
      await expect.poll(() => track('Guitar').clips.map((c: { position_s: number }) => c.position_s)).toEqual([0, 8, 20])
      await undoAt(page, 820)
      await expect.poll(() => track('Guitar').clips.map((c: { position_s: number }) => c.position_s)).toEqual([0, 8, 16])
    }))

  it('the edge handles of a clip are there under the pointer and do their gesture', () =>
    withPage(browser, 'handles on hover', async (page) => {
      await openSong(page)
      const second = page.getByTestId('audio-clip').nth(1)
      expect(await second.getByTestId('trim-end').count()).toBe(0)
      const box = (await second.boundingBox())!
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
      for (const handle of ['fade-in', 'trim-start', 'fade-out', 'repeat', 'trim-end']) await second.getByTestId(handle).waitFor()
      // Away from the clip, its handles go.
      await page.mouse.move(box.x + box.width / 2, box.y - 40)
      await expect.poll(() => second.getByTestId('trim-end').count()).toBe(0)
      // A fade-out drag from its handle: 12 px at 12 px/s is one second.
      await page.mouse.move(box.x + box.width - 4, box.y + 3)
      await page.mouse.down()
      await page.mouse.move(box.x + box.width - 10, box.y + 3, { steps: 3 })
      await page.mouse.move(box.x + box.width - 16, box.y + 3, { steps: 3 })
      await page.mouse.up()
      await expect.poll(() => track('Guitar').clips[1].fade_out_s).toBeCloseTo(1, 2)
      await undoAt(page, 820)
      await expect.poll(() => track('Guitar').clips[1].fade_out_s).toBe(0)
    }))

  it('Delete removes the clips inside a drawn range; Ctrl+Z gives them back', () =>
    withPage(browser, 'range delete', async (page) => {
      await openSong(page)
      const lane = (await page.locator('[data-testid=track-lane][data-track="Guitar"]').boundingBox())!
      // Pressed in the gap after clip 2 (bars 5–7), dragged back over clip 1 (bars 1–3); clip 3 starts at bar 9.
      const y = lane.y + lane.height / 2
      await page.mouse.move(lane.x + 170, y)
      await page.mouse.down()
      await page.mouse.move(lane.x + 100, y, { steps: 4 })
      await page.mouse.move(lane.x + 20, y, { steps: 4 })
      await page.mouse.up()
      // 170 px is bar 8.08, on the beat grid 8; 20 px is bar 1.83, on the grid 1.75.
      expect(await page.getByTestId('studio').getAttribute('data-selection')).toBe('1.75-8')
      await page.keyboard.press('Delete')
      await expect.poll(() => track('Guitar').clips.map((c: { position_s: number }) => c.position_s)).toEqual([16])
      await undoAt(page, 820)
      await undoAt(page, 820)
      await expect.poll(() => track('Guitar').clips.length).toBe(3)
    }))
})
