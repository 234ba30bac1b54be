// The arithmetic of the line drawings: the spectrogram palette and cells, the followed line, the note roll's
// ranges and layout.

export interface Rgb { r: number; g: number; b: number }

export function parseHex(text: string): Rgb | null {
  const m = /^#([0-9a-f]{6})$/i.exec(text.trim())
  if (!m) return null
  const v = parseInt(m[1]!, 16)
  return { r: (v >> 16) & 255, g: (v >> 8) & 255, b: v & 255 }
}

export function mix(from: Rgb, to: Rgb, f: number): Rgb {
  return {
    r: Math.round(from.r + (to.r - from.r) * f),
    g: Math.round(from.g + (to.g - from.g) * f),
    b: Math.round(from.b + (to.b - from.b) * f),
  }
}

/** 256 RGB entries interpolated along the readable stops (each the background mixed towards a token); black with fewer than two. */
export function buildPalette(background: string, stops: [string, number][]): Uint8ClampedArray {
  const out = new Uint8ClampedArray(256 * 3)
  const bg = parseHex(background)
  const read: Rgb[] = []
  if (bg) for (const [token, f] of stops) {
    const c = parseHex(token)
    if (c) read.push(mix(bg, c, f))
  }
  if (read.length < 2) return out
  for (let n = 0; n < 256; n++) {
    const at = (n / 255) * (read.length - 1)
    const i = Math.min(read.length - 2, Math.floor(at))
    const c = mix(read[i]!, read[i + 1]!, at - i)
    out[n * 3] = c.r
    out[n * 3 + 1] = c.g
    out[n * 3 + 2] = c.b
  }
  return out
}

/** The brightness index of each cell: min(255, (v / m)^1.8 × 255), m the largest value (255 when none). */
export function cellIndices(values: ArrayLike<number>, count: number): Uint8Array {
  const out = new Uint8Array(count)
  const { m, table } = indexTable(values, count)
  if (table) {
    for (let i = 0; i < count; i++) out[i] = table[values[i]!]!
    return out
  }
  for (let i = 0; i < count; i++) out[i] = brightness(values[i]!, m)
  return out
}

function brightness(value: number, m: number): number {
  const v = Math.max(0, value / m)
  return Math.min(255, Math.max(0, v ** 1.8 * 255))
}

/** The largest value, and when every value is a whole number up to 65535 the index of each such value. */
function indexTable(values: ArrayLike<number>, count: number): { m: number; table: Uint8Array | null } {
  let m = 0
  let whole = true
  for (let i = 0; i < count; i++) {
    const v = values[i]!
    if (v > m) m = v
    if ((v >>> 0) !== v) whole = false
  }
  if (m <= 0) m = 255
  if (!whole || m > 65535) return { m, table: null }
  const table = new Uint8Array(m + 1)
  for (let v = 0; v <= m; v++) table[v] = brightness(v, m)
  return { m, table }
}

const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1

/** Writes each cell's palette colour, opaque, into `px` (4 bytes a cell, as image data holds them). */
export function paintCells(values: ArrayLike<number>, count: number, palette: Uint8ClampedArray, px: Uint8ClampedArray): void {
  const colours = new Uint32Array(256)
  for (let n = 0; n < 256; n++) {
    const r = palette[n * 3]!, g = palette[n * 3 + 1]!, b = palette[n * 3 + 2]!
    colours[n] = littleEndian ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0 : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0
  }
  const out = new Uint32Array(px.buffer, px.byteOffset, count)
  const { m, table } = indexTable(values, count)
  if (table) {
    // One colour per whole value, looked up once.
    const byValue = new Uint32Array(table.length)
    for (let v = 0; v < table.length; v++) byValue[v] = colours[table[v]!]!
    for (let i = 0; i < count; i++) out[i] = byValue[values[i]!]!
    return
  }
  for (let i = 0; i < count; i++) out[i] = colours[brightness(values[i]!, m) | 0]!
}

export function hasImage(a: { rows?: number; cols?: number; spectrogram?: ArrayLike<number> } | null | undefined): boolean {
  return !!a && (a.rows ?? 0) > 0 && (a.cols ?? 0) > 0 && (a.spectrogram?.length ?? 0) >= a.rows! * a.cols!
}

/** The followed line on the spectrogram: points, null where the line breaks. */
export function spectrogramLine(f0: readonly number[], hop: number, lowHz: number, highHz: number, duration: number, w: number, h: number): ({ x: number; y: number } | null)[] {
  const s = Math.max(1, lowHz)
  const t = Math.max(1.01 * s, highHz)
  const span = Math.log2(t / s)
  return f0.map((f, i) => {
    if (!(f > 0)) return null
    const x = Math.min(w, (i * hop * w) / duration)
    const k = Math.min(1, Math.max(0, Math.log2(f / s) / span))
    return { x, y: 0.18 * h + (1 - k) * 0.64 * h }
  })
}

export interface RollNote { start_beat: number; duration_beats: number; pitch: number }

export interface RollRange { low: number; high: number; span: number }

export function rollRange(notes: readonly RollNote[], f0: readonly number[] | null, lengthBars: number): RollRange {
  return rangeOf(sortedNotes(notes), f0 ? framePitches(f0) : NO_FRAMES, lengthBars)
}

const NO_FRAMES = { low: Infinity, high: -Infinity }

export interface Extent { low: number; high: number; end: number }

function notesExtent(notes: readonly RollNote[]): Extent {
  let lo = Infinity
  let hi = -Infinity
  let end = 0
  for (const n of notes) {
    lo = Math.min(lo, n.pitch)
    hi = Math.max(hi, n.pitch)
    end = Math.max(end, n.start_beat + n.duration_beats)
  }
  return { low: lo, high: hi, end }
}

/** A curve's frames as pitches (NaN where unvoiced) and the range of their rounded pitches. */
export interface CurvePitches { length: number; pitch: Float64Array; low: number; high: number }

function curvePitches(f0: readonly number[]): CurvePitches {
  const pitch = new Float64Array(f0.length)
  let lo = Infinity
  let hi = -Infinity
  for (let i = 0; i < f0.length; i++) {
    const f = f0[i]!
    if (!(f > 0)) {
      pitch[i] = NaN
      continue
    }
    const p = 69 + 12 * Math.log2(f / 440)
    pitch[i] = p
    const q = Math.round(p)
    lo = Math.min(lo, q)
    hi = Math.max(hi, q)
  }
  return { length: f0.length, pitch, low: lo, high: hi }
}

function rangeOf(notes: Extent, curve: { low: number; high: number }, lengthBars: number): RollRange {
  let lo = Math.min(notes.low, curve.low)
  let hi = Math.max(notes.high, curve.high)
  if (lo === Infinity) {
    lo = 48
    hi = 72
  }
  if (hi - lo < 12) {
    const missing = 12 - (hi - lo)
    lo -= Math.floor(missing / 2)
    hi += missing - Math.floor(missing / 2)
  }
  lo = Math.max(0, lo - 1)
  hi = Math.min(127, hi + 1)
  return { low: lo, high: hi, span: Math.max(notes.end, lengthBars * 4, 1) }
}

/** The notes in start order as the roll draws them, with their extent: the same whatever the roll's size. */
export interface SortedNotes extends Extent { length: number; starts: Float64Array; ends: Float64Array; beats: Float64Array; pitches: Float64Array; replays: Int32Array }

function sortNotes(notes: readonly RollNote[]): SortedNotes {
  // A list already in start order is its own stable sort.
  let ordered = true
  for (let i = 1; i < notes.length && ordered; i++) ordered = notes[i - 1]!.start_beat <= notes[i]!.start_beat
  const sorted = ordered ? notes : [...notes].sort((a, b) => a.start_beat - b.start_beat)
  const count = sorted.length
  const starts = new Float64Array(count)
  const ends = new Float64Array(count)
  const beats = new Float64Array(count)
  const pitches = new Float64Array(count)
  const replays: number[] = []
  let lo = Infinity
  let hi = -Infinity
  let end = 0
  for (let i = 0; i < count; i++) {
    const n = sorted[i]!
    const pitch = n.pitch
    const e = n.start_beat + n.duration_beats
    starts[i] = n.start_beat
    ends[i] = e
    beats[i] = n.duration_beats
    pitches[i] = pitch
    if (i > 0 && sorted[i - 1]!.pitch === pitch) replays.push(i)
    lo = Math.min(lo, pitch)
    hi = Math.max(hi, pitch)
    end = Math.max(end, e)
  }
  return { low: lo, high: hi, end, length: count, starts, ends, beats, pitches, replays: Int32Array.from(replays) }
}

// Worked out once a list: a list that keeps its length is taken to hold the same notes (or frames), as the
// kept picture takes it.
const sortedOf = new WeakMap<readonly RollNote[], SortedNotes>()
const pitchesOf = new WeakMap<readonly number[], CurvePitches>()

export function sortedNotes(notes: readonly RollNote[]): SortedNotes {
  let s = sortedOf.get(notes)
  if (!s || s.length !== notes.length) sortedOf.set(notes, (s = sortNotes(notes)))
  return s
}

function framesKnown(f0: readonly number[]): boolean {
  return pitchesOf.get(f0)?.length === f0.length
}

export function framePitches(f0: readonly number[]): CurvePitches {
  let c = pitchesOf.get(f0)
  if (!c || c.length !== f0.length) pitchesOf.set(f0, (c = curvePitches(f0)))
  return c
}

export const GUTTER = 42

export function rollX(beat: number, span: number, w: number): number {
  return GUTTER + (beat / span) * (w - GUTTER)
}

export function rollY(pitch: number, r: RollRange, h: number): number {
  return 18 + ((r.high - pitch) / (r.high - r.low)) * (h - 24)
}

/** A note's height: 3 px under 0.08 s, else 6. */
export function noteHeight(durationBeats: number, duration: number, span: number): number {
  return durationBeats * (duration / span) < 0.08 ? 3 : 6
}

export function barCount(span: number): number {
  return Math.max(1, Math.ceil(span / 4) + 1)
}

// The paints themselves, on a 2D context in CSS pixels; colours are given as read from the tokens.
export interface SpectrogramColors { background: string; muted: string; primary: string; play: string; stops: [string, number][] }
export interface SpectrogramInput {
  analysis: { rows: number; cols: number; spectrogram: ArrayLike<number> } | null
  isolation: { curve?: { f0_hz: number[]; hop_s: number }; report?: { low_hz: number; high_hz: number } } | null
  duration: number
  playhead: number | null
}

/** Keeps the last palette and cell image, so that a redraw with the same analysis and colours only scales it. */
export class SpectrogramCache {
  private key = ''
  private palette: Uint8ClampedArray = new Uint8ClampedArray(256 * 3)
  private imageFor: unknown = null
  private image: HTMLCanvasElement | OffscreenCanvas | null = null

  imageOf(a: NonNullable<SpectrogramInput['analysis']>, colors: SpectrogramColors): HTMLCanvasElement | OffscreenCanvas | null {
    const key = colors.background + '|' + colors.stops.map((s) => s.join(':')).join('|')
    if (key !== this.key) {
      this.key = key
      this.palette = buildPalette(colors.background, colors.stops)
      this.imageFor = null
    }
    if (this.imageFor === a && this.image) return this.image
    const count = a.rows * a.cols
    const off = typeof document !== 'undefined' ? document.createElement('canvas') : new OffscreenCanvas(a.cols, a.rows)
    off.width = a.cols
    off.height = a.rows
    const octx = off.getContext('2d') as CanvasRenderingContext2D | null
    if (!octx) return null
    const data = octx.createImageData(a.cols, a.rows)
    paintCells(a.spectrogram, count, this.palette, data.data)
    octx.putImageData(data, 0, 0)
    this.imageFor = a
    this.image = off
    return off
  }
}

export function paintSpectrogram(ctx: CanvasRenderingContext2D, w: number, h: number, input: SpectrogramInput, colors: SpectrogramColors, cache: SpectrogramCache, noAnalysis: string): void {
  ctx.shadowBlur = 0
  ctx.fillStyle = colors.background || '#000'
  ctx.fillRect(0, 0, w, h)
  const a = input.analysis
  if (!a) {
    ctx.fillStyle = colors.muted
    ctx.font = '11px monospace'
    ctx.textAlign = 'center'
    ctx.textBaseline = 'middle'
    ctx.fillText(noAnalysis, w / 2, h / 2)
    return
  }
  if (hasImage(a)) {
    const img = cache.imageOf(a, colors)
    if (img) {
      ctx.imageSmoothingEnabled = true
      ctx.drawImage(img as CanvasImageSource, 0, 0, w, h)
    }
  }
  const iso = input.isolation
  if (iso?.curve && iso.report && input.duration > 0) {
    const pts = spectrogramLine(iso.curve.f0_hz, iso.curve.hop_s, iso.report.low_hz, iso.report.high_hz, input.duration, w, h)
    ctx.strokeStyle = colors.primary
    ctx.lineWidth = 1.8
    ctx.lineJoin = 'round'
    ctx.shadowColor = colors.primary
    ctx.shadowBlur = 9
    ctx.beginPath()
    let open = false
    for (const p of pts) {
      if (!p) { open = false; continue }
      if (open) ctx.lineTo(p.x, p.y)
      else ctx.moveTo(p.x, p.y)
      open = true
    }
    ctx.stroke()
    ctx.shadowBlur = 0
  }
  if (input.playhead !== null && input.duration > 0) {
    const x = (input.playhead / input.duration) * w
    ctx.fillStyle = colors.play
    ctx.shadowColor = colors.play
    ctx.shadowBlur = 8
    ctx.fillRect(x - 1, 0, 2, h)
    ctx.shadowBlur = 0
  }
}

export interface RollColors { background: string; gridBeat: string; gridBar: string; muted: string; note: string; primary: string; warning: string; play: string }
export interface RollInput {
  notes: RollNote[]
  curve: { f0_hz: number[]; hop_s: number } | null
  positionBar: number
  lengthBars: number
  duration: number
  playhead: number | null
}

function withAlpha(color: string, a: number): string {
  const c = parseHex(color)
  return c ? `rgba(${c.r}, ${c.g}, ${c.b}, ${a})` : color
}

export function paintRoll(ctx: CanvasRenderingContext2D, w: number, h: number, input: RollInput, colors: RollColors, name: (pitch: number) => string, kept?: RollCache): void {
  for (const step of rollSteps(ctx, w, h, input, colors, name, kept)) step()
}

/** The pitches whose names are written in the roll's gutter. */
function labelPitches(r: RollRange): number[] {
  const out: number[] = []
  for (let p = r.low; p <= r.high; p++) if (p % 12 === 0 || p % 12 === 7) out.push(p)
  return out
}

export interface RollLayer { canvas: { width: number; height: number }; ctx: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D }

function newLayer(): RollLayer | null {
  const canvas = typeof document !== 'undefined' ? document.createElement('canvas') : typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(1, 1) : null
  const ctx = canvas?.getContext('2d') as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null | undefined
  return canvas && ctx ? { canvas, ctx } : null
}

/** Everything but the playhead that the roll's picture depends on; null when the picture cannot be kept. */
function pictureKey(ctx: CanvasRenderingContext2D, w: number, h: number, input: RollInput, colors: RollColors): unknown[] | null {
  const canvas = ctx.canvas as { width: number; height: number } | undefined
  const m = typeof ctx.getTransform === 'function' ? ctx.getTransform() : undefined
  if (!canvas || !m) return null
  const c = input.curve
  return [canvas.width, canvas.height, m.a, m.b, m.c, m.d, m.e, m.f, w, h, input.notes, input.notes.length, c, c?.f0_hz, c?.f0_hz.length, c?.hop_s,
    input.positionBar, input.lengthBars, input.duration, colors.background, colors.gridBeat, colors.gridBar, colors.muted, colors.note, colors.primary,
    colors.warning, colors.play]
}

/**
 * The roll's last picture without its playhead, kept beside the canvas: a paint that changes only the playhead
 * copies it back, pixel for pixel, and draws the playhead over it.
 */
export class RollCache {
  private layer: RollLayer | null | undefined
  private key: unknown[] = []
  private range: RollRange | null = null
  private labels: string[] = []

  constructor(private readonly makeLayer: () => RollLayer | null = newLayer) {}

  /** The range of the kept picture when it is the one `key` and `name` would draw, else null. */
  holds(key: unknown[], name: (pitch: number) => string): RollRange | null {
    const r = this.range
    if (!r || !this.layer || key.length !== this.key.length) return null
    for (let i = 0; i < key.length; i++) if (key[i] !== this.key[i]) return null
    const ctx = this.layer.ctx as { isContextLost?: () => boolean }
    if (ctx.isContextLost?.()) return null
    const pitches = labelPitches(r)
    for (let i = 0; i < pitches.length; i++) if (name(pitches[i]!) !== this.labels[i]) return null
    return r
  }

  /** Puts the kept picture back onto `ctx`'s canvas, replacing every pixel. */
  copyTo(ctx: CanvasRenderingContext2D): void {
    ctx.save()
    ctx.setTransform(1, 0, 0, 1, 0, 0)
    ctx.globalAlpha = 1
    ctx.globalCompositeOperation = 'copy'
    ctx.drawImage(this.layer!.canvas as CanvasImageSource, 0, 0)
    ctx.restore()
  }

  /** Keeps what `ctx`'s canvas shows as the picture of `key`. */
  keep(ctx: CanvasRenderingContext2D, key: unknown[], range: RollRange, labels: string[]): void {
    if (this.layer === undefined) this.layer = this.makeLayer()
    this.range = null
    const layer = this.layer
    const source = ctx.canvas as { width: number; height: number } | undefined
    if (!layer || !source) return
    if (layer.canvas.width !== source.width) layer.canvas.width = source.width
    if (layer.canvas.height !== source.height) layer.canvas.height = source.height
    const l = layer.ctx
    l.setTransform(1, 0, 0, 1, 0, 0)
    l.globalAlpha = 1
    l.globalCompositeOperation = 'copy'
    l.drawImage(source as CanvasImageSource, 0, 0)
    this.key = key
    this.range = range
    this.labels = labels
  }
}

/** Whether a 1 px line at a half pixel covers whole device pixels: an integer scale of 2 or more, whole offsets. */
function wholeDeviceLines(ctx: CanvasRenderingContext2D): boolean {
  const m = typeof ctx.getTransform === 'function' ? ctx.getTransform() : undefined
  return !!m && m.b === 0 && m.c === 0 && m.a === m.d && m.a >= 2 && Number.isInteger(m.a) && Number.isInteger(m.e) && Number.isInteger(m.f)
}

/**
 * 1 px lines in the stroke style at the half-pixel positions `at` (sorted), from `from` to `to` across: one
 * stroked path, or where each covers whole device pixels the same pixels as fills, those at one position once.
 */
function gridLines(ctx: CanvasRenderingContext2D, at: number[], from: number, to: number, vertical: boolean): void {
  if (wholeDeviceLines(ctx) && ctx.lineWidth === 1) {
    const fill = ctx.fillStyle
    ctx.fillStyle = ctx.strokeStyle
    for (let i = 0; i < at.length; i++) {
      const v = at[i]!
      if (i > 0 && v === at[i - 1]) continue
      if (vertical) ctx.fillRect(v - 0.5, from, 1, to - from)
      else ctx.fillRect(from, v - 0.5, to - from, 1)
    }
    ctx.fillStyle = fill
    return
  }
  ctx.beginPath()
  for (const v of at) {
    if (vertical) {
      ctx.moveTo(v, from)
      ctx.lineTo(v, to)
    } else {
      ctx.moveTo(from, v)
      ctx.lineTo(to, v)
    }
  }
  ctx.stroke()
}

const LABELS_A_STEP = 64
const NOTES_A_STEP = 500

/**
 * The roll's paint as steps in drawing order, each leaving the context for the next; run in one go they are
 * `paintRoll`. With `kept`, the picture without the playhead is kept once drawn, and a paint that changes
 * nothing else copies it back and draws the playhead.
 */
export function rollSteps(ctx: CanvasRenderingContext2D, w: number, h: number, input: RollInput, colors: RollColors, name: (pitch: number) => string, kept?: RollCache): Step[] {
  const key = kept ? pictureKey(ctx, w, h, input, colors) : null
  const held = key ? kept!.holds(key, name) : null
  if (held) {
    const steps: Step[] = [() => kept!.copyTo(ctx)]
    if (input.playhead !== null && input.duration > 0) steps.push(playheadStep(ctx, w, h, held.span, input.playhead, input.duration, colors))
    return steps
  }
  // The bar count shapes the steps; the rest is worked out by the first step, a new list's costing a frame of
  // its own.
  const prior = sortedOf.get(input.notes)
  const known = prior && prior.length === input.notes.length ? prior : null
  const span = Math.max(known ? known.end : notesExtent(input.notes).end, input.lengthBars * 4, 1)
  const c = input.curve
  const steps: Step[] = []
  let notes!: SortedNotes
  let pitches: CurvePitches | null = null
  let r!: RollRange
  let low = 0
  let high = 0
  let labelled: number[] = []
  let labels: string[] = []
  // rollX and rollY, spelled out in the loops over every note and frame.
  const across = w - GUTTER
  const down = h - 24
  let rows = 0
  steps.push(() => {
    const fresh = !known || (c !== null && !framesKnown(c.f0_hz))
    notes = sortedNotes(input.notes)
    pitches = c ? framePitches(c.f0_hz) : null
    r = rollRange(input.notes, c?.f0_hz ?? null, input.lengthBars)
    low = r.low
    high = r.high
    rows = high - low
    labelled = labelPitches(r)
    labels = labelled.map(name)
    // A new list's working out is the frame's script.
    return fresh
  })
  steps.push(() => {
    ctx.shadowBlur = 0
    ctx.fillStyle = colors.background || '#000'
    ctx.fillRect(0, 0, w, h)
    ctx.strokeStyle = withAlpha(colors.gridBeat, 0.6)
    ctx.lineWidth = 1
    const ys: number[] = []
    for (let p = low; p <= high; p++) ys.push(Math.round(rollY(p, r, h)) + 0.5)
    gridLines(ctx, ys, GUTTER, w, false)
  })
  steps.push(() => {
    ctx.fillStyle = colors.muted
    ctx.font = 'bold 9px monospace'
    ctx.textAlign = 'right'
    ctx.textBaseline = 'middle'
    for (let i = 0; i < labelled.length; i++) ctx.fillText(labels[i]!, 37, rollY(labelled[i]!, r, h))
  })
  steps.push(() => {
    ctx.strokeStyle = withAlpha(colors.gridBeat, 0.5)
    const xs: number[] = []
    for (let b = 1; b < span; b++) if (b % 4 !== 0) xs.push(Math.round(rollX(b, span, w)) + 0.5)
    gridLines(ctx, xs, 18, h - 6, true)
  })
  const bars = barCount(span)
  const barX = (i: number) => Math.round(rollX(i * 4, span, w)) + 0.5
  const first = Math.floor(input.positionBar) + 1
  // Bar numbers first: the bar lines are drawn over them.
  for (let from = 0; from < bars; from += LABELS_A_STEP) {
    steps.push(() => {
      ctx.textAlign = 'left'
      ctx.textBaseline = 'top'
      for (let i = from; i < Math.min(bars, from + LABELS_A_STEP); i++) ctx.fillText(String(first + i), barX(i) + 4, 7)
    })
  }
  steps.push(() => {
    ctx.strokeStyle = colors.gridBar
    const xs: number[] = []
    for (let i = 0; i < bars; i++) xs.push(barX(i))
    gridLines(ctx, xs, 6, h - 6, true)
  })

  const perBeat = input.duration / span
  // The notes are one path, filled and then stroked once, whatever steps build it.
  steps.push(() => ctx.beginPath())
  for (let from = 0; from < input.notes.length; from += NOTES_A_STEP) {
    steps.push(() => {
      const { starts, ends, beats } = notes
      const to = Math.min(notes.length, from + NOTES_A_STEP)
      for (let i = from; i < to; i++) {
        // noteHeight, rollX and rollY.
        const nh = beats[i]! * perBeat < 0.08 ? 3 : 6
        const x0 = GUTTER + (starts[i]! / span) * across
        const x1 = Math.max(x0 + 1.5, GUTTER + (ends[i]! / span) * across)
        const top = 18 + ((high - notes.pitches[i]!) / rows) * down - nh / 2
        // Corners of 2 px need a note wider than 4 px; narrower ones are plain rectangles.
        if (x1 - x0 > 4) ctx.roundRect(x0, top, x1 - x0, nh, 2)
        else ctx.rect(x0, top, x1 - x0, nh)
      }
    })
  }
  steps.push(() => {
    ctx.fillStyle = colors.note
    ctx.fill()
    ctx.strokeStyle = withAlpha(colors.primary, 0.85)
    ctx.stroke()
    ctx.fillStyle = colors.warning
    const { starts, beats, pitches: at, replays } = notes
    for (let k = 0; k < replays.length; k++) {
      const i = replays[k]!
      const nh = noteHeight(beats[i]!, input.duration, span)
      ctx.fillRect(rollX(starts[i]!, span, w) - 1, rollY(at[i]!, r, h) - nh, 2, 2 * nh)
    }
    // The notes' fill and stroke are most of the picture's raster.
    return true
  })

  if (c && input.duration > 0) {
    steps.push(() => {
      ctx.strokeStyle = colors.primary
      ctx.lineWidth = 1.5
      ctx.shadowColor = colors.primary
      ctx.shadowBlur = 7
      ctx.beginPath()
      const f0 = c.f0_hz
      const hop = c.hop_s
      const duration = input.duration
      const pitch = pitches!.pitch
      const count = pitch.length
      let open = false
      let lastX = -Infinity
      for (let i = 0; i < count; i++) {
        const py = 18 + ((high - pitch[i]!) / rows) * down
        if (!(py >= 18 && py <= h - 6)) { open = false; continue }
        const px = GUTTER + ((((i * hop) / duration) * span) / span) * across
        // Frames closer than half a pixel add nothing to the line.
        if (open && px - lastX < 0.5 && i + 1 < count && f0[i + 1]! > 0) continue
        if (open) ctx.lineTo(px, py)
        else ctx.moveTo(px, py)
        lastX = px
        open = true
      }
      ctx.stroke()
      ctx.shadowBlur = 0
    })
  }
  if (key) steps.push(() => kept!.keep(ctx, key, r, labels))
  if (input.playhead !== null && input.duration > 0) steps.push(playheadStep(ctx, w, h, span, input.playhead, input.duration, colors))
  return steps
}

function playheadStep(ctx: CanvasRenderingContext2D, w: number, h: number, span: number, playhead: number, duration: number, colors: RollColors): () => void {
  return () => {
    const px = rollX((playhead / duration) * span, span, w)
    ctx.fillStyle = colors.play
    ctx.shadowColor = colors.play
    ctx.shadowBlur = 7
    ctx.fillRect(px - 1, 18, 2, h - 24)
    ctx.shadowBlur = 0
  }
}

/** A frame's share of a spread paint: its steps' own time, leaving the frame room for their raster. */
export const STEP_BUDGET_MS = 4

/** A paint step; one that answers true ends its frame, the raster of what it drew taking the rest of it. */
export type Step = () => void | boolean

/**
 * Runs a paint's steps in order, as many a frame as fit in `budgetMs` (one at least) and the rest in the
 * frames after; `done` follows the last step. Starting another paint or dropping drops what is left.
 */
export function stepRunner(done: () => void, budgetMs = STEP_BUDGET_MS, raf: (cb: () => void) => number = (cb) => requestAnimationFrame(cb), now: () => number = () => performance.now()): { start: (steps: Step[]) => void; drop: () => void; busy: () => boolean } {
  let rest: Step[] = []
  let frame = 0
  function run(): void {
    frame = 0
    if (!rest.length) return
    const t0 = now()
    while (rest.length) {
      const ends = rest.shift()!()
      if (rest.length && (ends === true || now() - t0 >= budgetMs)) break
    }
    if (rest.length) frame = raf(run)
    else done()
  }
  return {
    start(steps) {
      rest = [...steps]
      if (frame === 0) run()
    },
    drop() { rest = [] },
    busy: () => rest.length > 0,
  }
}

/** Runs paint at most once an animation frame however often it is asked for. */
export function frameScheduler(paint: () => void, raf: (cb: () => void) => number = (cb) => requestAnimationFrame(cb)): { ask: () => void; cancel: () => void } {
  let frame = 0
  let cancelled = false
  return {
    ask() {
      if (frame !== 0 || cancelled) return
      frame = raf(() => {
        frame = 0
        if (!cancelled) paint()
      })
    },
    cancel() { cancelled = true },
  }
}
