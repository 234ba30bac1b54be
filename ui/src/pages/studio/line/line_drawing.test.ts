import { describe, expect, it } from 'vitest'
import { barCount, buildPalette, cellIndices, framePitches, frameScheduler, paintCells, hasImage, noteHeight, paintRoll, paintSpectrogram, RollCache, type RollInput, rollRange, rollSteps, rollX, rollY, sortedNotes, SpectrogramCache, spectrogramLine, stepRunner } from './line_drawing'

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

  // Whole values are looked up in a table, others computed one by one: both give the formula's index.
  const formula = (values: number[]) => {
    const m = Math.max(0, ...values.filter((v) => !Number.isNaN(v))) || 255
    return values.map((v) => { const i = Math.min(255, Math.max(0, Math.max(0, v / m) ** 1.8 * 255)); return Number.isNaN(i) ? 0 : Math.trunc(i) })
  }
  it.each([
    ['whole bytes', [0, 1, 7, 128, 200, 251, 13]],
    ['whole values up to 65535', [0, 300, 65535, 1024, 9]],
    ['whole values above 65535', [0, 65536, 70000, 12]],
    ['fractions', [0, 12.5, 100, 99.9]],
    ['negatives', [-3, 5, 10, 0]],
    ['a missing value', [NaN, 5, 10]],
    ['only zeros', [0, 0, 0]],
  ])('brightens %s as the formula says, and paints their palette colours', (_, values) => {
    const want = formula(values)
    expect(Array.from(cellIndices(values, values.length))).toEqual(want)
    const palette = buildPalette('#000000', [['#102030', 1], ['#f0e0d0', 1]])
    const px = new Uint8ClampedArray(values.length * 4 + 4).fill(7)
    paintCells(values, values.length, palette, px)
    expect(Array.from(px)).toEqual([...want.flatMap((i) => [palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2], 255]), 7, 7, 7, 7])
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
    expect([...sortedNotes([n(60, 0), n(60, 1), n(62, 2), n(60, 3)]).replays]).toEqual([1])
  })
})

/** A 2D context that records its drawing calls; its transform scales by `ratio`. */
function recorder(ratio = 1) {
  const calls: { op: string; args: unknown[] }[] = []
  const transform = () => ({ a: ratio, b: 0, c: 0, d: ratio, e: 0, f: 0 })
  const ctx = new Proxy({ getTransform: transform } as Record<string | symbol, unknown>, {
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

  it.each([
    ['1', { a: 1, b: 0, c: 0, d: 1, e: 0, f: 0 }, false],
    ['1.5', { a: 1.5, b: 0, c: 0, d: 1.5, e: 0, f: 0 }, false],
    ['2 with a half-pixel offset', { a: 2, b: 0, c: 0, d: 2, e: 0.5, f: 0 }, false],
    ['2', { a: 2, b: 0, c: 0, d: 2, e: 0, f: 0 }, true],
    ['3', { a: 3, b: 0, c: 0, d: 3, e: 0, f: 0 }, true],
  ])('at a scale of %s draws the grid as fills of the lines\' own pixels: %s', (_, m, fills) => {
    const { ctx, calls } = recorder()
    const c = ctx as unknown as Record<string, unknown>
    c.getTransform = () => m
    // Text is recorded with the fill style it is written in.
    c.fillText = (...args: unknown[]) => { calls.push({ op: 'fillText', args: [...args, c.fillStyle] }) }
    // 2000 beats over 858 px: many beat lines fall on the same pixel column.
    paintRoll(ctx, 900, 300, { notes: [{ start_beat: 0, duration_beats: 1, pitch: 60 }], curve: null, positionBar: 0, lengthBars: 500, duration: 1000, playhead: null }, rollColors, (p) => `n${p}`)
    const r = rollRange([{ start_beat: 0, duration_beats: 1, pitch: 60 }], null, 500)
    const beats = [...new Set(Array.from({ length: r.span - 1 }, (_, i) => i + 1).filter((b) => b % 4 !== 0).map((b) => Math.round(rollX(b, r.span, 900)) + 0.5))]
    const beatFills = calls.filter((c) => c.op === 'fillRect' && c.args[1] === 18 && c.args[3] === 276)
    const beatLines = calls.filter((c) => c.op === 'moveTo' && c.args[1] === 18)
    if (fills) {
      expect(beatLines).toEqual([])
      expect(beatFills.map((c) => c.args)).toEqual(beats.map((x) => [x - 0.5, 18, 1, 276]))
      const pitchFills = calls.filter((c) => c.op === 'fillRect' && c.args[0] === 42 && c.args[3] === 1)
      expect(pitchFills).toHaveLength(r.high - r.low + 1)
      expect(calls.filter((c) => c.op === 'fillRect' && c.args[1] === 6)).toHaveLength(barCount(r.span))
    } else {
      expect(beatFills).toEqual([])
      expect(beatLines).toHaveLength(r.span - 1 - Math.floor((r.span - 1) / 4))
    }
    expect(beats.length).toBeLessThan(r.span - 1 - Math.floor((r.span - 1) / 4))
    // Whichever way the lines go, the text after them is written in its own colour.
    expect(calls.filter((c) => c.op === 'stroke')).toHaveLength(fills ? 1 : 4)
    expect(new Set(calls.filter((c) => c.op === 'fillText').map((c) => c.args[3]))).toEqual(new Set([rollColors.muted]))
  })

  it('draws the roll as steps that, run one by one, make the one paint', () => {
    const input = {
      notes: Array.from({ length: 1200 }, (_, i) => ({ start_beat: i * 0.5, duration_beats: 0.4, pitch: 55 + ((i * 7) % 17) })),
      curve: { f0_hz: [200, 0, 300, 310], hop_s: 0.5 }, positionBar: 2, lengthBars: 160, duration: 300, playhead: 12,
    }
    const whole = recorder()
    paintRoll(whole.ctx, 900, 300, input, rollColors, (p) => `n${p}`)
    const stepped = recorder()
    const steps = rollSteps(stepped.ctx, 900, 300, input, rollColors, (p) => `n${p}`)
    // Bar numbers and notes come in several steps each.
    expect(steps.length).toBeGreaterThan(10)
    for (const step of steps) step()
    expect(stepped.calls).toEqual(whole.calls)
    // The numbers are written before the bar lines, which are drawn over them.
    const ops = whole.calls.map((c) => c.op)
    const firstBarLine = whole.calls.findIndex((c) => c.op === 'moveTo' && c.args[1] === 6)
    expect(ops.lastIndexOf('fillText')).toBeLessThan(firstBarLine)
    expect(firstBarLine).toBeLessThan(ops.findIndex((o) => o === 'rect' || o === 'roundRect'))
  })

  it.each([
    // steps (cost in ms, or [cost, true] for a step that ends its frame), budget, steps run in each frame
    // (the first without waiting for one)
    [[3, 3, 3, 3], 4, [2, 2]],
    [[9, 1, 9, 1], 4, [1, 2, 1]],
    [[1, 1, 1], 10, [3]],
    [[20], 4, [1]],
    [[1, [1, true], 1, 1, [1, true], 1], 10, [2, 3, 1]],
    [[[1, true], [1, true]], 10, [1, 1]],
    [[1, 1, [1, true]], 10, [3]],
    [[1, 1, 1, 1], 1.5, [2, 2]],
  ] as [(number | [number, boolean])[], number, number[]][])('steps %j with a %i ms budget run %j a frame, then say done once', (steps, budget, perFrame) => {
    let clock = 0
    const frames: (() => void)[] = []
    const ran: number[] = []
    let done = 0
    const runner = stepRunner(() => done++, budget, (cb) => { frames.push(cb); return frames.length }, () => clock)
    let count = 0
    runner.start(steps.map((step) => () => {
      const [cost, ends] = typeof step === 'number' ? [step, false] : step
      clock += cost
      count++
      return ends
    }))
    ran.push(count)
    while (frames.length) {
      count = 0
      frames.shift()!()
      ran.push(count)
    }
    expect(ran).toEqual(perFrame)
    expect(done).toBe(1)
    expect(runner.busy()).toBe(false)
  })

  it('a roll ends a frame after working out new notes or frames, and after filling its notes', () => {
    const notes = Array.from({ length: 30 }, (_, i) => ({ start_beat: i, duration_beats: 0.5, pitch: 60 + (i % 3) }))
    const curve = { f0_hz: [200, 0, 300, 310], hop_s: 0.5 }
    const input: RollInput = { notes, curve, positionBar: 0, lengthBars: 8, duration: 16, playhead: 2 }
    // Per step ending its frame: its place and what it drew.
    const endings = (i: typeof input) => {
      const { ctx, calls } = recorder()
      const out: [number, string[]][] = []
      rollSteps(ctx, 900, 300, i, rollColors, (p) => `n${p}`).forEach((step, k) => {
        const from = calls.length
        if (step() === true) out.push([k, calls.slice(from).map((c) => c.op)])
      })
      return out
    }
    const filled = expect.arrayContaining(['fill', 'stroke'])
    expect(endings(input)).toEqual([[0, []], [expect.any(Number), filled]])
    expect(endings(input)).toEqual([[expect.any(Number), filled]])
    expect(endings({ ...input, curve: { ...curve, f0_hz: [...curve.f0_hz] } })).toEqual([[0, []], [expect.any(Number), filled]])
    expect(endings({ ...input, notes: [...notes] })).toEqual([[0, []], [expect.any(Number), filled]])
    expect(endings({ ...input, notes: [...notes], curve: null })).toEqual([[0, []], [expect.any(Number), filled]])
  })

  it('a new paint drops what the last one left; dropping says nothing is done', () => {
    let clock = 0
    const frames: (() => void)[] = []
    const ran: string[] = []
    let done = 0
    const runner = stepRunner(() => done++, 4, (cb) => { frames.push(cb); return frames.length }, () => clock)
    const step = (name: string) => () => { clock += 5; ran.push(name) }
    runner.start([step('a1'), step('a2'), step('a3')])
    expect(runner.busy()).toBe(true)
    runner.start([step('b1'), step('b2')])
    while (frames.length) frames.shift()!()
    expect(ran).toEqual(['a1', 'b1', 'b2'])
    expect(done).toBe(1)
    runner.start([step('c1'), step('c2')])
    runner.drop()
    while (frames.length) frames.shift()!()
    expect(ran).toEqual(['a1', 'b1', 'b2', 'c1'])
    expect(done).toBe(1)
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

describe('kept roll picture', () => {
  const notes = Array.from({ length: 300 }, (_, i) => ({ start_beat: i * 0.5, duration_beats: 0.4, pitch: 55 + ((i * 7) % 17) }))
  const base = { notes, curve: { f0_hz: [200, 0, 300, 310], hop_s: 0.5 }, positionBar: 2, lengthBars: 40, duration: 80, playhead: 12 as number | null }
  const name = (p: number) => `n${p}`
  /** A recording context on a canvas of its own, as the page's canvas box sets it up. */
  function canvasContext(width = 900, height = 300, ratio = 1) {
    const r = recorder()
    const ctx = r.ctx as unknown as Record<string, unknown>
    ctx.canvas = { width, height }
    ctx.getTransform = () => ({ a: ratio, b: 0, c: 0, d: ratio, e: 0, f: 0 })
    // The composite mode in force when an image is drawn.
    ctx.drawImage = (...args: unknown[]) => { r.calls.push({ op: 'drawImage', args: [...args, ctx.globalCompositeOperation] }) }
    return r
  }
  function keeper(lost = () => false) {
    const layer = canvasContext(1, 1)
    ;(layer.ctx as unknown as Record<string, unknown>).isContextLost = lost
    const made = { count: 0 }
    const kept = new RollCache(() => { made.count++; return { canvas: (layer.ctx as unknown as { canvas: { width: number; height: number } }).canvas, ctx: layer.ctx } })
    return { kept, layer, made }
  }
  const whole = (input: typeof base, w = 900, h = 300, colors = rollColors, names = name, ratio = 1) => {
    const r = recorder(ratio)
    paintRoll(r.ctx, w, h, input, colors, names)
    return r.calls
  }

  it('draws the first picture whole and keeps it; a paint moving only the playhead copies it back and draws the playhead over it', () => {
    const { kept, layer, made } = keeper()
    const shown = canvasContext()
    paintRoll(shown.ctx, 900, 300, base, rollColors, name, kept)
    expect(shown.calls).toEqual(whole(base))
    // The layer takes the canvas's pixels as they are, before the playhead.
    const canvas = (shown.ctx as unknown as { canvas: unknown }).canvas
    expect(layer.calls).toEqual([{ op: 'setTransform', args: [1, 0, 0, 1, 0, 0] }, { op: 'drawImage', args: [canvas, 0, 0, 'copy'] }])
    expect((layer.ctx as unknown as { canvas: unknown }).canvas).toEqual({ width: 900, height: 300 })

    for (const playhead of [20, 35, null]) {
      const next = canvasContext()
      paintRoll(next.ctx, 900, 300, { ...base, playhead }, rollColors, (p) => `n${p}`, kept)
      const moved = whole({ ...base, playhead })
      const copy = [
        { op: 'save', args: [] }, { op: 'setTransform', args: [1, 0, 0, 1, 0, 0] },
        { op: 'drawImage', args: [(layer.ctx as unknown as { canvas: unknown }).canvas, 0, 0, 'copy'] }, { op: 'restore', args: [] },
      ]
      expect(next.calls).toEqual(playhead === null ? copy : [...copy, moved.at(-1)])
    }
    expect(layer.calls).toHaveLength(2)
    expect(made.count).toBe(1)
  })

  const changes: [string, (i: typeof base) => typeof base, { w?: number; h?: number; width?: number; ratio?: number; colors?: typeof rollColors; names?: (p: number) => string }][] = [
    ['the width', (i) => i, { w: 890 }],
    ['the height', (i) => i, { h: 290 }],
    ['the canvas size', (i) => i, { width: 1800 }],
    ['the pixel ratio', (i) => i, { ratio: 2 }],
    ['new notes alike', (i) => ({ ...i, notes: i.notes.map((n) => ({ ...n })) }), {}],
    ['a note more in the same list', (i) => { i.notes.push({ start_beat: 200, duration_beats: 1, pitch: 60 }); return i }, {}],
    ['a new curve', (i) => ({ ...i, curve: { ...i.curve! } }), {}],
    ['the first bar', (i) => ({ ...i, positionBar: 3 }), {}],
    ['the length', (i) => ({ ...i, lengthBars: 41 }), {}],
    ['the duration', (i) => ({ ...i, duration: 81 }), {}],
    ['a colour', (i) => i, { colors: { ...rollColors, note: '#00ff01' } }],
    ['the pitch names', (i) => i, { names: (p) => `m${p}` }],
  ]
  it.each(changes)('draws whole again when %s changes, and keeps that picture', (_, change, o) => {
    const { kept, layer } = keeper()
    const input = { ...base, notes: [...notes] }
    paintRoll(canvasContext().ctx, 900, 300, input, rollColors, name, kept)
    const changed = change({ ...input, playhead: 30 })
    const shown = canvasContext(o.width ?? 900, 300, o.ratio ?? 1)
    paintRoll(shown.ctx, o.w ?? 900, o.h ?? 300, changed, o.colors ?? rollColors, o.names ?? name, kept)
    expect(shown.calls).toEqual(whole(changed, o.w ?? 900, o.h ?? 300, o.colors ?? rollColors, o.names ?? name, o.ratio ?? 1))
    expect(layer.calls.filter((c) => c.op === 'drawImage')).toHaveLength(2)
    const again = canvasContext(o.width ?? 900, 300, o.ratio ?? 1)
    paintRoll(again.ctx, o.w ?? 900, o.h ?? 300, { ...changed, playhead: 31 }, o.colors ?? rollColors, o.names ?? name, kept)
    expect(again.calls.map((c) => c.op)).toEqual(['save', 'setTransform', 'drawImage', 'restore', 'fillRect'])
  })

  it('keeps nothing from a paint dropped before its end, nor without a layer, nor from a lost one', () => {
    const { kept } = keeper()
    paintRoll(canvasContext().ctx, 900, 300, base, rollColors, name, kept)
    const other = { ...base, notes: notes.slice(0, 100) }
    const steps = rollSteps(canvasContext().ctx, 900, 300, other, rollColors, name, kept)
    for (const step of steps.slice(0, 4)) step()
    // The kept picture is still the first one's; the dropped one draws whole when asked again.
    const first = canvasContext()
    paintRoll(first.ctx, 900, 300, { ...base, playhead: 40 }, rollColors, name, kept)
    expect(first.calls.map((c) => c.op)).toEqual(['save', 'setTransform', 'drawImage', 'restore', 'fillRect'])
    const dropped = canvasContext()
    paintRoll(dropped.ctx, 900, 300, { ...other, playhead: 40 }, rollColors, name, kept)
    expect(dropped.calls).toEqual(whole({ ...other, playhead: 40 }))

    const none = new RollCache(() => null)
    for (const playhead of [1, 2]) {
      const shown = canvasContext()
      paintRoll(shown.ctx, 900, 300, { ...base, playhead }, rollColors, name, none)
      expect(shown.calls).toEqual(whole({ ...base, playhead }))
    }
    let lost = false
    const fragile = keeper(() => lost)
    paintRoll(canvasContext().ctx, 900, 300, base, rollColors, name, fragile.kept)
    lost = true
    const shown = canvasContext()
    paintRoll(shown.ctx, 900, 300, { ...base, playhead: 3 }, rollColors, name, fragile.kept)
    expect(shown.calls).toEqual(whole({ ...base, playhead: 3 }))
  })
})

describe('notes and frames worked out once a list', () => {
  type Note = { start_beat: number; duration_beats: number; pitch: number }
  const made = () => ({
    notes: Array.from({ length: 40 }, (_, i) => ({ start_beat: i * 0.5, duration_beats: i % 5 === 0 ? 0.05 : 0.4, pitch: 55 + ((i * 7) % 5) })),
    f0: Array.from({ length: 60 }, (_, i) => (i % 9 === 0 ? 0 : 200 + 3 * i)),
  })
  /** What the roll draws of a list, worked out from scratch: the stable sort by start, and the range. */
  function expected(notes: Note[]) {
    const sorted = [...notes].sort((a, b) => a.start_beat - b.start_beat)
    return {
      starts: sorted.map((n) => n.start_beat), ends: sorted.map((n) => n.start_beat + n.duration_beats), beats: sorted.map((n) => n.duration_beats),
      pitches: sorted.map((n) => n.pitch), replays: sorted.flatMap((n, i) => (i > 0 && sorted[i - 1]!.pitch === n.pitch ? [i] : [])),
      low: Math.min(...notes.map((n) => n.pitch)), high: Math.max(...notes.map((n) => n.pitch)), end: Math.max(0, ...notes.map((n) => n.start_beat + n.duration_beats)),
    }
  }
  function seen(notes: Note[]) {
    const s = sortedNotes(notes)
    return { starts: [...s.starts], ends: [...s.ends], beats: [...s.beats], pitches: [...s.pitches], replays: [...s.replays], low: s.low, high: s.high, end: s.end }
  }
  const pitchesOf = (f0: number[]) => f0.map((f) => (f > 0 ? 69 + 12 * Math.log2(f / 440) : NaN))
  const whole = (notes: Note[], f0: number[]) => {
    const r = recorder()
    paintRoll(r.ctx, 900, 300, { notes, curve: { f0_hz: f0, hop_s: 0.05 }, positionBar: 1, lengthBars: 4, duration: 8, playhead: 3 }, rollColors, (p) => `n${p}`)
    return r.calls
  }

  it.each([
    // a change to the lists drawn before; whether the notes and the frames are those worked out before
    ['nothing', true, true, (l: ReturnType<typeof made>) => l],
    ['a note pushed onto the same list', false, true, (l: ReturnType<typeof made>) => { l.notes.push({ start_beat: 3, duration_beats: 2, pitch: 80 }); return l }],
    ['a note taken off the same list', false, true, (l: ReturnType<typeof made>) => { l.notes.shift(); return l }],
    ['a new list alike', false, true, (l: ReturnType<typeof made>) => ({ ...l, notes: l.notes.map((n) => ({ ...n })) })],
    ['a new list out of order', false, true, (l: ReturnType<typeof made>) => ({ ...l, notes: [...l.notes].reverse() })],
    ['a frame pushed onto the same curve', true, false, (l: ReturnType<typeof made>) => { l.f0.push(900); return l }],
    ['a new curve alike', true, false, (l: ReturnType<typeof made>) => ({ ...l, f0: [...l.f0] })],
  ])('after %s: notes kept %s, frames kept %s, and the paint is that of lists never drawn', (_, notesKept, framesKept, change) => {
    const before = made()
    const notesBefore = sortedNotes(before.notes)
    const framesBefore = framePitches(before.f0)
    whole(before.notes, before.f0)
    const after = change(before)
    expect(sortedNotes(after.notes) === notesBefore).toBe(notesKept)
    expect(framePitches(after.f0) === framesBefore).toBe(framesKept)
    expect(seen(after.notes)).toEqual(expected(after.notes))
    expect([...framePitches(after.f0).pitch]).toEqual(pitchesOf(after.f0))
    expect(whole(after.notes, after.f0)).toEqual(whole(after.notes.map((n) => ({ ...n })), [...after.f0]))
  })

  it.each([
    ['in start order', [[0, 60], [1, 60], [1, 62], [2, 62]]],
    ['out of order, equal starts in list order', [[2, 60], [1, 61], [0, 62], [1, 63], [1, 61]]],
    ['with a start that is not a number', [[1, 60], [NaN, 61], [0, 62]]],
    ['with endless starts', [[0, 60], [Infinity, 61], [Infinity, 61], [-Infinity, 62]]],
  ])('orders notes %s as a stable sort by start does', (_, pairs) => {
    const notes = (pairs as number[][]).map(([start, pitch]) => ({ start_beat: start!, duration_beats: 1, pitch: pitch! }))
    expect(seen(notes)).toEqual(expected(notes))
  })

  it('takes the range of the rounded voiced frames', () => {
    const c = framePitches([0, 440, -3, 220, NaN, 466])
    expect([c.low, c.high]).toEqual([57, 70])
    expect(Number.isNaN(c.pitch[0]) && Number.isNaN(c.pitch[2]) && Number.isNaN(c.pitch[4])).toBe(true)
    expect(c.pitch[1]).toBe(69)
    expect(framePitches([]).low).toBe(Infinity)
  })
})
