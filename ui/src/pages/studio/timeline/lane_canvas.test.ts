import { describe, expect, it } from 'vitest'
import { canvasTiles, drawLane, noteSketch, TILE_WIDTH, tileOffset, tileTimes, type CanvasClip, type CanvasMidiClip, type CanvasTile } from './lane_canvas'
import { clipIndex, inWindow, steppedScroll } from './culling'
import { visibleWindow } from './geometry'
import { waveformHeight } from './waveform'
import { mount } from '@vue/test-utils'
import { h, nextTick } from 'vue'
import Waveform from './Waveform.vue'

// A 2D context that keeps the rectangles filled, with the transform in force, for checking places.
function recordingContext() {
  const fills: { x: number; y: number; w: number; h: number; style: unknown }[] = []
  let dx = 0
  const saved: number[] = []
  const ctx = {
    fills, fillStyle: '' as unknown, strokeStyle: '', globalAlpha: 1, lineWidth: 1,
    setTransform: () => undefined, clearRect: () => undefined, beginPath: () => undefined, rect: () => undefined, clip: () => undefined,
    moveTo: () => undefined, lineTo: () => undefined, stroke: () => undefined, fill: () => undefined,
    save: () => { saved.push(dx) }, restore: () => { dx = saved.pop() ?? 0 }, translate: (x: number) => { dx += x },
    fillRect(x: number, y: number, w: number, h: number) { fills.push({ x: x + dx, y, w, h, style: ctx.fillStyle }) },
    texts: [] as { text: string; x: number; y: number; style: unknown }[], font: '',
    fillText(text: string, x: number, y: number) { ctx.texts.push({ text, x: x + dx, y, style: ctx.fillStyle }) },
    frames: [] as { x: number; y: number; w: number; h: number; style: unknown }[],
    roundRect(x: number, y: number, w: number, h: number) { ctx.frames.push({ x: x + dx, y, w, h, style: ctx.strokeStyle }) },
    createLinearGradient: (_x0: number, y0: number, _x1: number, y1: number) => ({ y0, y1, addColorStop: () => undefined }),
  }
  return ctx
}

describe('note sketch', () => {
  it.each([
    // 2 bars of 3/4: 6 beats over 60 px, pitches 60 and 62 widened to 58..64 (7 rows of 10 px).
    [[{ start_beat: 0, duration_beats: 1, pitch: 60 }, { start_beat: 3, duration_beats: 3, pitch: 62 }], 6, 60, 70,
      [{ x: 0, y: 40, w: 10, h: 10 }, { x: 30, y: 20, w: 30, h: 10 }]],
    // Very short notes stay 1 px wide; many rows keep notes 2 px high.
    [[{ start_beat: 1, duration_beats: 0.001, pitch: 0 }, { start_beat: 2, duration_beats: 1, pitch: 127 }], 4, 40, 24,
      [{ x: 10, y: (129 / 132) * 24, w: 1, h: 2 }, { x: 20, y: (2 / 132) * 24, w: 10, h: 2 }]],
    [[], 4, 100, 24, []],
  ])('notes %j over %d beats in %d x %d px', (notes, beats, width, height, rects) => {
    const out = noteSketch(notes, beats, width, height)
    expect(out.length).toBe(rects.length)
    out.forEach((r, i) => {
      for (const key of ['x', 'y', 'w', 'h'] as const) expect(r[key]).toBeCloseTo(rects[i]![key], 6)
    })
  })
})

describe('lane canvas drawing', () => {
  const picture = { left: 100, width: 400, height: 40, pps: 10, color: 'rgb(1, 2, 3)', card: 'rgb(9, 9, 9)' }
  it('shades the fades inside the clip border at their widths', () => {
    const ctx = recordingContext()
    drawLane(ctx as never, { ...picture, clips: [{ n: 1, left: 150, width: 100, peaks: [], duration: 10, gainDb: 0, fadeIn: 12, fadeOut: 20 }] })
    const shades = ctx.fills.filter((f) => f.style === 'rgba(0, 0, 0, 0.25)')
    // The clip starts 50 px into the canvas; its inner box 1 px further.
    expect(shades).toEqual([
      { x: 51, y: 0, w: 12, h: 38, style: 'rgba(0, 0, 0, 0.25)' },
      { x: 51 + 98 - 20, y: 0, w: 20, h: 38, style: 'rgba(0, 0, 0, 0.25)' },
    ])
  })
  it('draws a MIDI clip body and its notes bottom-aligned, shifted by a left trim', () => {
    const ctx = recordingContext()
    const clip: CanvasMidiClip = {
      n: 1, left: 200, width: 60, noteShift: 20, fullWidth: 80, total: 8, areaHeight: 24,
      notes: [{ start_beat: 2, duration_beats: 1, pitch: 60 }],
    }
    drawLane(ctx as never, { ...picture, clips: [], midi: [clip] })
    expect(ctx.fills[0]).toMatchObject({ x: 100, y: 0, w: 60, h: 40, style: 'rgb(1, 2, 3)' })
    // One pitch: rows 58..62, the note in the third; the area's top is 40 - 1 - 24.
    const note = ctx.fills[1]!
    expect(note).toMatchObject({ x: 100 + 1 - 20 + 20, w: 10 })
    expect(note.y).toBeCloseTo(15 + (2 / 5) * 24, 6)
    expect(note.h).toBeCloseTo(24 / 5, 6)
    expect(note.style).toMatchObject({ y0: note.y, y1: note.y + note.h })
  })
})

describe('lane canvas frames and tiles', () => {
  const peaks: number[][] = []
  const clip = (n: number, left: number, width: number, extra: Partial<CanvasClip> = {}): CanvasClip =>
    ({ n, left, width, peaks, duration: width / 10, gainDb: 0, ...extra })
  it('draws the border and title of a framed clip, and neither for another', () => {
    const ctx = recordingContext()
    const picture = { left: 100, width: 400, height: 40, pps: 10, color: 'rgb(1, 2, 3)', card: 'rgb(9, 9, 9)', text: 'rgb(7, 7, 7)', font: 'serif' }
    drawLane(ctx as never, { ...picture, clips: [clip(1, 150, 100, { framed: true, title: 'Verse' }), clip(2, 300, 100, { title: 'Chorus' })] })
    // The border half a pixel inside the clip's box, the title 5 px in on the 12 px baseline.
    expect(ctx.frames).toEqual([{ x: 50.5, y: 0.5, w: 99, h: 39, style: 'rgb(1, 2, 3)' }])
    expect(ctx.texts).toEqual([{ text: 'Verse', x: 55, y: 12, style: 'rgb(7, 7, 7)' }])
    expect(ctx.font).toBe('10px serif')
  })
  it.each([
    // clips (left, width), window [from, to], content width, tiles [index, left, width, clip numbers]
    [[[0, 100], [500, 100], [1100, 50]], 0, 900, 5000, [[0, 0, 512, [1, 2]], [1, 512, 512, [2]]]],
    [[[0, 100], [500, 100], [1100, 50]], 600, 1300, 5000, [[1, 512, 512, [2]], [2, 1024, 512, [3]]]],
    [[[0, 100], [1100, 50]], 0, 5000, 1200, [[0, 0, 512, [1]], [2, 1024, 176, [2]]]],
    [[], 0, 900, 5000, []],
  ])('clips %j over [%d, %d] of a %d px content give the tiles %j', (spans, from, to, content, tiles) => {
    const clips = (spans as number[][]).map(([left, width], i) => clip(i + 1, left!, width!))
    const out = canvasTiles(clips, [], from as number, to as number, content as number, new Map())
    expect(out.map((t) => [t.index, t.left, t.width, t.clips.map((c) => c.n)])).toEqual(tiles)
  })
  it.each([
    // clips (left, width), window [from, to], first edge, tiles [index, left, width, clip numbers]
    [[[0, 100], [500, 100]], 0, 900, 320, [[0, 0, 320, [1]], [1, 320, 512, [2]]]],
    [[[0, 100], [500, 100], [1100, 50]], 600, 1300, 64, [[2, 576, 512, [2]], [3, 1088, 512, [3]]]],
    [[[0, 100]], 0, 900, 512, [[1, 0, 512, [1]]]],
  ])('clips %j over [%d, %d] with the first edge at %d give the tiles %j', (spans, from, to, offset, tiles) => {
    const clips = (spans as number[][]).map(([left, width], i) => clip(i + 1, left!, width!))
    const out = canvasTiles(clips, [], from as number, to as number, 5000, new Map(), 512, offset as number)
    expect(out.map((t) => [t.index, t.left, t.width, t.clips.map((c) => c.n)])).toEqual(tiles)
  })
  it('gives the rows of the eight window phases eight different first edges, the same again every eight rows', () => {
    const edges = Array.from({ length: 16 }, (_, row) => tileOffset(row))
    expect(new Set(edges.slice(0, 8)).size).toBe(8)
    expect(edges.slice(8)).toEqual(edges.slice(0, 8))
    expect(edges.every((e) => e >= 0 && e < TILE_WIDTH && e % (TILE_WIDTH / 8) === 0)).toBe(true)
  })
  it('draws a tile again when its place moves, though its clips are the same', () => {
    const memo = new Map<number, CanvasTile>()
    const before = canvasTiles([clip(1, 700, 50)], [], 0, 900, 5000, memo, 512, 64)
    const moved = canvasTiles([clip(1, 700, 50)], [], 0, 900, 5000, memo, 512, 128)
    expect([before[0]!.left, moved[0]!.left]).toEqual([576, 640])
    expect(moved[0]!.index).toBe(before[0]!.index)
    expect(moved[0]).not.toBe(before[0])
  })
  it('hands back a tile as it was while its clips are the same, and a new one where a clip changed', () => {
    const memo = new Map<number, CanvasTile>()
    const first = canvasTiles([clip(1, 0, 100), clip(2, 600, 100)], [], 0, 900, 5000, memo)
    const again = canvasTiles([clip(1, 0, 100), clip(2, 600, 100)], [], 100, 1000, 5000, memo)
    expect(again[0]).toBe(first[0])
    expect(again[1]).toBe(first[1])
    const faded = canvasTiles([clip(1, 0, 100), clip(2, 600, 100, { fadeIn: 12 })], [], 100, 1000, 5000, memo)
    expect(faded[0]).toBe(first[0])
    expect(faded[1]).not.toBe(first[1])
    // Tiles out of the window leave the memo.
    canvasTiles([clip(1, 0, 100), clip(2, 600, 100)], [], 600, 900, 5000, memo)
    expect([...memo.keys()]).toEqual([1])
  })
  it.each([
    // zoom (px per second), window [from, to] in px, first edge, content width
    [24, 0, 1800, 0, 20000], [24, 4650, 6400, 320, 20000], [3, 0, 600, 448, 2400], [200, 100_000, 101_800, 64, 160_000],
  ])('at %d px/s over [%d, %d] (first edge %d, content %d) the clips found by time give the tiles all clips give', (pps, from, to, offset, content) => {
    // Clips of every length, down to none (a box is 4 px wide at least), some overlapping.
    const spans = Array.from({ length: 600 }, (_, i) => ({ n: i + 1, position_s: i * 1.37 + ((i * 7) % 5) * 0.11, duration_s: [0, 0.01, 0.5, 1.5, 4][i % 5]! }))
    const index = clipIndex(spans)
    const box = (c: { n: number; position_s: number; duration_s: number }) => clip(c.n, c.position_s * pps, Math.max(4, c.duration_s * pps))
    const times = tileTimes(from, to, content, pps, TILE_WIDTH, offset)
    const found = inWindow(index, times).map(box)
    const every = canvasTiles(index.items.map(box), [], from, to, content, new Map(), TILE_WIDTH, offset)
    expect(canvasTiles(found, [], from, to, content, new Map(), TILE_WIDTH, offset)).toEqual(every)
    expect(every.length).toBeGreaterThan(0)
    expect(found.length).toBeLessThan(spans.length / 2)
  })
})

describe('phased window steps', () => {
  it.each([0, 1, 37, 149, 150, 151, 1234.5, 99999])('every phase covers the viewport at scroll %d', (scroll) => {
    for (let phase = 0; phase < 8; phase++) {
      const at = steppedScroll(scroll, phase, 8)
      expect(at).toBeLessThanOrEqual(scroll)
      expect(scroll - at).toBeLessThan(150)
      const window = visibleWindow(at, 1000, 10)
      expect(window.from * 10).toBeLessThanOrEqual(Math.max(0, scroll))
      expect(window.to * 10).toBeGreaterThanOrEqual(scroll + 1000)
    }
  })
  it('spreads the steps: a 20 px frame moves at most two of eight phases', () => {
    for (let scroll = 0; scroll < 3000; scroll += 20) {
      let moved = 0
      for (let phase = 0; phase < 8; phase++) if (steppedScroll(scroll + 20, phase, 8) !== steppedScroll(scroll, phase, 8)) moved++
      expect(moved).toBeLessThanOrEqual(2)
    }
  })
})

describe('waveform height', () => {
  it.each([
    [60, 0, 42, 60], [60, 10, 42, 50], [5, 10, 42, 1], [0, 0, 42, 42], [null, 0, 30, 30],
  ])('a parent %s px high, the waveform %d px into it, given %d: %d px', (parent, offset, given, height) => {
    expect(waveformHeight(parent, offset, given)).toBe(height)
  })
  it.each([[30, 2], [6, 0], [0, 2]])('in a parent %d px high a stereo clip draws %d channel lanes (42 px given)', async (parent, lanes) => {
    // No layout here: the parent element tells its height.
    const told = (v: { el: unknown }) => Object.defineProperty(v.el, 'clientHeight', { value: parent })
    const shown = mount({ render: () => h('div', { onVnodeBeforeMount: told }, [h(Waveform, { peaks: [[0.5, 0.2], [0.4, 0.1]], duration: 2, pps: 10, color: 'red' })]) })
    await nextTick()
    expect(shown.findAll('[data-testid=waveform-lane]').length).toBe(lanes)
    expect(shown.find('svg').attributes('height')).toBe(String(parent || 42))
    shown.unmount()
  })
})
