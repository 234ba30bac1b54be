import { describe, expect, it } from 'vitest'
import { barCount, buildPalette, cellIndices, frameScheduler, hasImage, noteHeight, paintRoll, paintSpectrogram, replayed, rollRange, rollX, rollY, SpectrogramCache, spectrogramLine } from './line_drawing'

describe('spectrogram', () => {
  it('builds the palette along the readable stops', () => {
    const p = buildPalette('#000000', [['#000000', 1], ['#ff0000', 1], ['nope', 1], ['#ffffff', 1]])
    expect([p[0], p[1], p[2]]).toEqual([0, 0, 0])
    expect([p[255 * 3], p[255 * 3 + 1], p[255 * 3 + 2]]).toEqual([255, 255, 255])
    // Halfway along two stops is the red stop.
    expect([p[127 * 3], p[127 * 3 + 1]]).toEqual([254, 0])
    expect(Array.from(buildPalette('#000000', [['#ffffff', 1]])).every((v) => v === 0)).toBe(true)
    expect(Array.from(buildPalette('bad', [['#ffffff', 1], ['#ff0000', 1]])).every((v) => v === 0)).toBe(true)
  })

  it('brightens cells by (v / max)^1.8', () => {
    expect(Array.from(cellIndices([0, 50, 100], 3))).toEqual([0, Math.floor(0.5 ** 1.8 * 255), 255])
    expect(Array.from(cellIndices([0, 0], 2))).toEqual([0, 0])
  })

  it.each([
    [{ rows: 2, cols: 2, spectrogram: [1, 2, 3, 4] }, true],
    [{ rows: 2, cols: 2, spectrogram: [1, 2, 3] }, false],
    [{ rows: 0, cols: 2, spectrogram: [] }, false],
    [null, false],
  ])('an analysis %j has an image: %s', (a, yes) => {
    expect(hasImage(a)).toBe(yes)
  })

  it('places the followed line on a log scale and breaks it where unvoiced', () => {
    const pts = spectrogramLine([100, 0, 400, 200], 0.5, 100, 400, 2, 200, 100)
    expect(pts[0]).toEqual({ x: 0, y: 82 })
    expect(pts[1]).toBeNull()
    expect(pts[2]).toEqual({ x: 100, y: 18 })
    expect(pts[3]!.y).toBeCloseTo(50)
    expect(pts[3]!.x).toBe(150)
  })
})

describe('note roll', () => {
  it.each([
    [[{ start_beat: 0, duration_beats: 1, pitch: 60 }], null, 0, { low: 53, high: 67, span: 1 }],
    [[], null, 2, { low: 47, high: 73, span: 8 }],
    [[{ start_beat: 0, duration_beats: 10, pitch: 40 }, { start_beat: 1, duration_beats: 1, pitch: 70 }], null, 1, { low: 39, high: 71, span: 10 }],
    [[], [0, 440, 220], 0, { low: 56, high: 70, span: 1 }],
    [[{ start_beat: 0, duration_beats: 1, pitch: 127 }], null, 0, { low: 120, high: 127, span: 1 }],
  ])('notes %j and curve %j over %i bars give %j', (notes, f0, bars, range) => {
    expect(rollRange(notes, f0, bars)).toEqual(range)
  })

  it('lays out beats and pitches', () => {
    const r = { low: 48, high: 72, span: 8 }
    expect(rollX(0, 8, 442)).toBe(42)
    expect(rollX(8, 8, 442)).toBe(442)
    expect(rollY(72, r, 124)).toBe(18)
    expect(rollY(48, r, 124)).toBe(118)
    expect(barCount(8)).toBe(3)
    expect(barCount(0.5)).toBe(2)
  })

  it('draws short notes 3 px high and marks replays', () => {
    // 2 s over 4 beats: 0.5 s a beat; 0.1 beat = 0.05 s.
    expect(noteHeight(0.1, 2, 4)).toBe(3)
    expect(noteHeight(1, 2, 4)).toBe(6)
    const n = (pitch: number, start: number) => ({ start_beat: start, duration_beats: 1, pitch })
    expect(replayed([n(60, 0), n(60, 1), n(62, 2), n(60, 3)])).toEqual([false, true, false, false])
  })
})

/** A 2D context that records its drawing calls. */
function recorder() {
  const calls: { op: string; args: unknown[] }[] = []
  const ctx = new Proxy({} as Record<string | symbol, unknown>, {
    get(target, key) {
      if (key in target) return target[key]
      return (...args: unknown[]) => { calls.push({ op: String(key), args }) }
    },
    set(target, key, value) {
      target[key] = value
      return true
    },
  })
  return { ctx: ctx as unknown as CanvasRenderingContext2D, calls }
}

const rollColors = { background: '#000000', gridBeat: '#333333', gridBar: '#555555', muted: '#888888', note: '#00ff00', primary: '#0000ff', warning: '#ff0000', play: '#00ffff' }

describe('paints', () => {
  it('a short analysis draws no image, but the background, line and playhead', () => {
    const { ctx, calls } = recorder()
    const colors = { background: '#000000', muted: '#888888', primary: '#0000ff', play: '#00ffff', stops: [['#000000', 1], ['#ffffff', 1]] as [string, number][] }
    paintSpectrogram(ctx, 200, 100, {
      analysis: { rows: 2, cols: 2, spectrogram: [1, 2, 3] },
      isolation: { curve: { f0_hz: [200, 300], hop_s: 0.5 }, report: { low_hz: 100, high_hz: 400 } },
      duration: 2, playhead: 1,
    }, colors, new SpectrogramCache(), 'Analysing…')
    const ops = calls.map((c) => c.op)
    expect(ops).not.toContain('drawImage')
    expect(calls[0]).toEqual({ op: 'fillRect', args: [0, 0, 200, 100] })
    expect(ops).toContain('stroke')
    expect(calls.at(-1)).toEqual({ op: 'fillRect', args: [99, 0, 2, 100] })
  })

  it('without an analysis writes the waiting text', () => {
    const { ctx, calls } = recorder()
    paintSpectrogram(ctx, 200, 100, { analysis: null, isolation: null, duration: 0, playhead: null },
      { background: '#000000', muted: '#888888', primary: '#0000ff', play: '#00ffff', stops: [] }, new SpectrogramCache(), 'Analysing…')
    expect(calls.at(-1)).toEqual({ op: 'fillText', args: ['Analysing…', 100, 50] })
  })

  it('draws a 0.05 s note 3 px high and marks the replayed note', () => {
    const { ctx, calls } = recorder()
    // 4 beats over 2 s: 0.1 beat lasts 0.05 s.
    paintRoll(ctx, 442, 124, {
      notes: [{ start_beat: 0, duration_beats: 0.1, pitch: 60 }, { start_beat: 1, duration_beats: 1, pitch: 60 }, { start_beat: 2, duration_beats: 2, pitch: 62 }],
      curve: null, positionBar: 0, lengthBars: 1, duration: 2, playhead: null,
    }, rollColors, (p) => `n${p}`)
    const rects = calls.filter((c) => c.op === 'roundRect' || c.op === 'rect').map((c) => c.args[3])
    expect(rects).toEqual([3, 6, 6])
    const marks = calls.filter((c) => c.op === 'fillRect' && c.args[2] === 2)
    expect(marks).toHaveLength(1)
    expect(marks[0]!.args[3]).toBe(12)
    const labels = calls.filter((c) => c.op === 'fillText').map((c) => c.args[0])
    expect(labels).toEqual(expect.arrayContaining(['n60', 'n55', 'n67', '1', '2']))
  })

  it('asks one paint a frame however often it is asked', () => {
    const frames: (() => void)[] = []
    let paints = 0
    const s = frameScheduler(() => { paints++ }, (cb) => { frames.push(cb); return frames.length })
    for (let i = 0; i < 10; i++) s.ask()
    expect(frames).toHaveLength(1)
    frames.shift()!()
    s.ask()
    expect(frames).toHaveLength(1)
    s.cancel()
    frames.shift()!()
    expect(paints).toBe(1)
  })
})
