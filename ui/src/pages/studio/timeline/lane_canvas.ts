// Drawing of a track lane's audio clip bodies and waveforms on one canvas, so that a lane costs
// the page one element however many clips it shows.
import { waveformShapes } from './waveform'

export interface CanvasClip {
  n: number; left: number; width: number; peaks: readonly (readonly number[])[]; duration: number; gainDb: number
  /** Widths in pixels of the shaded fade-in and fade-out areas. */
  fadeIn?: number; fadeOut?: number
  /** Spans relative to the clip's left edge left undrawn (another clip shows through). */
  holes?: readonly { left: number; right: number }[]
  /** The canvas draws the clip's border and title too (its element paints nothing). */
  framed?: boolean; title?: string
}

/** A MIDI clip's note sketch: its box in lane pixels, the left shift of its notes and the notes. */
export interface CanvasMidiClip { n: number; left: number; width: number; noteShift: number; fullWidth: number; notes: readonly MidiSketchNote[]; total: number; areaHeight: number }
export interface MidiSketchNote { start_beat: number; duration_beats: number; pitch: number }

/** What a lane canvas shows: clips in lane pixels, the canvas's own span and the body height. */
export interface LanePicture {
  clips: readonly CanvasClip[]; left: number; width: number; height: number; pps: number; color: string; card: string
  midi?: readonly CanvasMidiClip[]
  /** The title's colour and font family. */
  text?: string; font?: string
}

export interface NoteRect { x: number; y: number; w: number; h: number }

/**
 * The note rectangles of a MIDI clip `width` × `height` pixels spanning `totalBeats` beats: pitches
 * from the lowest − 2 to the highest + 2 (48 to 72 without notes), one row each.
 */
export function noteSketch(notes: readonly MidiSketchNote[], totalBeats: number, width: number, height: number): NoteRect[] {
  const total = Math.max(1e-6, totalBeats)
  let low = 48
  let high = 72
  if (notes.length) {
    low = Infinity
    high = -Infinity
    for (const n of notes) {
      low = Math.min(low, n.pitch)
      high = Math.max(high, n.pitch)
    }
    low -= 2
    high += 2
  }
  const rows = high - low + 1
  return notes.map((n) => ({
    x: (n.start_beat / total) * width, y: ((high - n.pitch) / rows) * height,
    w: Math.max(1, (n.duration_beats / total) * width), h: Math.max(2, height / rows),
  }))
}

/** The part of [left, left + width] outside every hole, as [from, to] spans in lane pixels. */
export function visibleSpans(left: number, width: number, holes: readonly { left: number; right: number }[] = []): [number, number][] {
  const cuts = holes.map((h) => [Math.max(0, h.left), Math.min(width, h.right)] as const).filter(([a, b]) => b > a).sort((a, b) => a[0] - b[0])
  const out: [number, number][] = []
  let x = 0
  for (const [a, b] of cuts) {
    if (a > x) out.push([left + x, left + a])
    x = Math.max(x, b)
  }
  if (x < width) out.push([left + x, left + width])
  return out
}

const fixed = (v: number) => Math.round(v * 10) / 10

interface Paths { key: string; lanes: { top: number; bottom: number; body: Path2D; upper: Path2D; lower: Path2D; centre: number }[] }
const cache = new WeakMap<object, Paths>()

function pathsOf(clip: CanvasClip, pps: number, height: number): Paths['lanes'] {
  const key = `${pps}|${height}|${clip.duration}|${clip.gainDb}`
  const hit = cache.get(clip.peaks)
  if (hit && hit.key === key) return hit.lanes
  const count = clip.peaks.length
  const lane = count >= 2 ? Math.floor(height / 2) : height
  // The same outlines as the SVG waveform's paths, built point by point.
  const lanes = waveformShapes(clip.peaks, clip.duration, pps, height, clip.gainDb).map(({ centre, xs, ys }) => {
    const body = new Path2D()
    const upper = new Path2D()
    const lower = new Path2D()
    const n = xs.length
    for (let k = 0; k < n; k++) {
      const up = fixed(centre - ys[k]!)
      const down = fixed(centre + ys[k]!)
      if (k) {
        body.lineTo(xs[k]!, up)
        upper.lineTo(xs[k]!, up)
        lower.lineTo(xs[k]!, down)
      } else {
        body.moveTo(xs[k]!, up)
        upper.moveTo(xs[k]!, up)
        lower.moveTo(xs[k]!, down)
      }
    }
    for (let k = n - 1; k >= 0; k--) body.lineTo(xs[k]!, fixed(centre + ys[k]!))
    body.closePath()
    return { top: centre - lane / 2, bottom: centre + lane / 2, centre, body, upper, lower }
  })
  cache.set(clip.peaks, { key, lanes })
  return lanes
}

/** Draws the picture on a context whose origin is the canvas's left edge in the lane. */
export function drawLane(ctx: CanvasRenderingContext2D, picture: LanePicture, ratio = 1): void {
  const { clips, left, width, height, pps, color, card } = picture
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0)
  ctx.clearRect(0, 0, width, height)
  const waveHeight = Math.max(8, height - 2)
  // Lanes of one place share their gradient.
  const edge = withAlpha(color, 0.8)
  const middle = withAlpha(color, 0.27)
  const gradients = new Map<string, CanvasGradient>()
  const gradient = (top: number, bottom: number) => {
    const key = `${top}|${bottom}`
    let hit = gradients.get(key)
    if (!hit) {
      hit = ctx.createLinearGradient(0, top, 0, bottom)
      hit.addColorStop(0, edge)
      hit.addColorStop(0.5, middle)
      hit.addColorStop(1, edge)
      gradients.set(key, hit)
    }
    return hit
  }
  for (const clip of clips) {
    const spans = visibleSpans(clip.left - left, clip.width, clip.holes)
    if (!spans.length) continue
    ctx.save()
    ctx.beginPath()
    for (const [a, b] of spans) ctx.rect(a, 0, b - a, height)
    ctx.clip()
    ctx.globalAlpha = 1
    ctx.fillStyle = card
    ctx.fillRect(clip.left - left, 0, clip.width, height)
    ctx.globalAlpha = 0.18
    ctx.fillStyle = color
    ctx.fillRect(clip.left - left, 0, clip.width, height)
    ctx.globalAlpha = 1
    // The waveform sits inside the clip's 1 px border.
    ctx.beginPath()
    ctx.rect(clip.left - left + 1, 1, Math.max(0, clip.width - 2), Math.max(0, height - 2))
    ctx.clip()
    ctx.translate(clip.left - left + 1, 1)
    for (const lane of pathsOf(clip, pps, waveHeight)) {
      ctx.globalAlpha = 0.4
      ctx.strokeStyle = color
      ctx.lineWidth = 1
      ctx.beginPath()
      ctx.moveTo(0, lane.centre)
      ctx.lineTo(clip.duration * pps, lane.centre)
      ctx.stroke()
      // Opacity 0.8 at the edges and 0.27 in the middle, as the drawn waveform's gradient.
      ctx.globalAlpha = 1
      ctx.fillStyle = gradient(lane.top, lane.bottom)
      ctx.fill(lane.body)
      ctx.lineWidth = 1.2
      ctx.stroke(lane.upper)
      ctx.stroke(lane.lower)
    }
    // Fades: shaded areas inside the border.
    ctx.fillStyle = 'rgba(0, 0, 0, 0.25)'
    if (clip.fadeIn && clip.fadeIn > 0) ctx.fillRect(0, 0, clip.fadeIn, height - 2)
    if (clip.fadeOut && clip.fadeOut > 0) ctx.fillRect(clip.width - 2 - clip.fadeOut, 0, clip.fadeOut, height - 2)
    ctx.restore()
    if (clip.framed) drawFrame(ctx, clip, spans, clip.left - left, height, picture)
  }
  for (const clip of picture.midi ?? []) drawNotes(ctx, clip, left, height, color)
}

/** A clip's 1 px rounded border in the track colour and its title in the top 16 px, as its element drew them. */
function drawFrame(ctx: CanvasRenderingContext2D, clip: CanvasClip, spans: readonly [number, number][], x: number, height: number, picture: LanePicture): void {
  ctx.save()
  ctx.beginPath()
  for (const [a, b] of spans) ctx.rect(a, 0, b - a, height)
  ctx.clip()
  ctx.globalAlpha = 1
  ctx.strokeStyle = picture.color
  ctx.lineWidth = 1
  ctx.beginPath()
  if (ctx.roundRect) ctx.roundRect(x + 0.5, 0.5, Math.max(0, clip.width - 1), Math.max(0, height - 1), 4)
  else ctx.rect(x + 0.5, 0.5, Math.max(0, clip.width - 1), Math.max(0, height - 1))
  ctx.stroke()
  if (clip.title && clip.width > 10) {
    ctx.beginPath()
    ctx.rect(x + 5, 1, clip.width - 10, 16)
    ctx.clip()
    ctx.fillStyle = picture.text ?? picture.color
    ctx.font = `10px ${picture.font || 'sans-serif'}`
    ctx.fillText(clip.title, x + 5, 12)
  }
  ctx.restore()
}

/** A MIDI clip's notes, bottom-aligned inside its 1 px border and clipped to its box. */
function drawNotes(ctx: CanvasRenderingContext2D, clip: CanvasMidiClip, left: number, height: number, color: string): void {
  const x0 = clip.left - left
  if (x0 + clip.width < 0) return
  const area = clip.areaHeight
  const top = height - 1 - area
  ctx.save()
  // The body: the track colour at a quarter.
  ctx.globalAlpha = 0.25
  ctx.fillStyle = color
  ctx.fillRect(x0, 0, clip.width, height)
  ctx.globalAlpha = 1
  ctx.beginPath()
  ctx.rect(x0 + 1, 1, Math.max(0, clip.width - 2), Math.max(0, height - 2))
  ctx.clip()
  // Each note is filled with the waveform's gradient over its own height; notes of one pitch share it.
  const fills = new Map<string, CanvasGradient>()
  for (const r of noteSketch(clip.notes, clip.total, clip.fullWidth, area)) {
    const y = top + r.y
    const key = `${y}|${r.h}`
    let fill = fills.get(key)
    if (!fill) {
      fill = ctx.createLinearGradient(0, y, 0, y + r.h)
      fill.addColorStop(0, withAlpha(color, 0.8))
      fill.addColorStop(0.5, withAlpha(color, 0.27))
      fill.addColorStop(1, withAlpha(color, 0.8))
      fills.set(key, fill)
    }
    ctx.fillStyle = fill
    ctx.fillRect(x0 + 1 - clip.noteShift + r.x, y, r.w, r.h)
  }
  ctx.restore()
}

/** A piece of a lane canvas at a fixed place: the clips over [left, left + width] in lane pixels. */
export interface CanvasTile { index: number; left: number; width: number; clips: readonly CanvasClip[]; midi: readonly CanvasMidiClip[] }

export const TILE_WIDTH = 512

const sameHoles = (a: CanvasClip['holes'], b: CanvasClip['holes']) =>
  a === b || (!!a && !!b && a.length === b.length && a.every((h, i) => h.left === b[i]!.left && h.right === b[i]!.right))
const sameClip = (a: CanvasClip, b: CanvasClip) =>
  a.n === b.n && a.left === b.left && a.width === b.width && a.peaks === b.peaks && a.duration === b.duration && a.gainDb === b.gainDb
  && a.fadeIn === b.fadeIn && a.fadeOut === b.fadeOut && sameHoles(a.holes, b.holes)
const sameMidi = (a: CanvasMidiClip, b: CanvasMidiClip) =>
  a.n === b.n && a.left === b.left && a.width === b.width && a.noteShift === b.noteShift && a.fullWidth === b.fullWidth
  && a.notes === b.notes && a.total === b.total && a.areaHeight === b.areaHeight
const sameList = <T>(a: readonly T[], b: readonly T[], same: (x: T, y: T) => boolean) => a.length === b.length && a.every((x, i) => same(x, b[i]!))

/**
 * Where a lane's tiles start, by its row: rows of the eight window phases have their tile edges
 * at different places, so that a scroll brings new tiles to a few lanes at a time rather than to
 * every lane within the same few frames.
 */
export const tileOffset = (row: number) => (((row % 8) * 5) % 8) * (TILE_WIDTH / 8)

function tileRange(from: number, to: number, contentWidth: number, width: number, offset: number): { shift: number; first: number; last: number } {
  const shift = offset > 0 ? (offset % width) - width : 0
  return { shift, first: Math.max(0, Math.floor((from - shift) / width)), last: Math.floor((Math.min(to, contentWidth) - shift) / width) }
}

/** The span [left, right] in lane pixels of the tiles `canvasTiles` lays over [from, to] (right ≤ left when none). */
export function tileSpan(from: number, to: number, contentWidth: number, width = TILE_WIDTH, offset = 0): { left: number; right: number } {
  const { shift, first, last } = tileRange(from, to, contentWidth, width, offset)
  return { left: Math.max(0, shift + first * width), right: Math.min(shift + (last + 1) * width, contentWidth) }
}

/**
 * The times (seconds at `pps`) of the clips that can reach the tiles over [from, to] in lane pixels:
 * a clip box is at least 4 px wide, so the window starts a little before the tiles.
 */
export function tileTimes(from: number, to: number, contentWidth: number, pps: number, width = TILE_WIDTH, offset = 0): { from: number; to: number } {
  const span = tileSpan(from, to, contentWidth, width, offset)
  return { from: (span.left - 8) / pps, to: (span.right + 1) / pps }
}

/**
 * The tiles of `width` pixels covering [from, to] (lane pixels, cut at the content's width), the
 * first edge at `offset` (a narrower first tile before it), each with the clips over it in drawing
 * order; tiles without clips are left out. `memo` keeps each index's last tile, handed back as it
 * was while its place and clips are the same, so that it is not drawn again.
 */
export function canvasTiles(clips: readonly CanvasClip[], midi: readonly CanvasMidiClip[], from: number, to: number, contentWidth: number,
  memo: Map<number, CanvasTile>, width = TILE_WIDTH, offset = 0): CanvasTile[] {
  const out: CanvasTile[] = []
  const { shift, first, last } = tileRange(from, to, contentWidth, width, offset)
  for (let index = first; index <= last; index++) {
    const left = Math.max(0, shift + index * width)
    const right = Math.min(shift + (index + 1) * width, contentWidth)
    if (right <= left) break
    const over = <T extends { left: number; width: number }>(c: T) => c.left < right && c.left + c.width > left
    const tile: CanvasTile = { index, left, width: right - left, clips: clips.filter(over), midi: midi.filter(over) }
    const old = memo.get(index)
    const kept = old && old.left === tile.left && old.width === tile.width && sameList(old.clips, tile.clips, sameClip) && sameList(old.midi, tile.midi, sameMidi) ? old : tile
    memo.set(index, kept)
    if (kept.clips.length || kept.midi.length) out.push(kept)
  }
  for (const index of [...memo.keys()]) if (index < first || index > last) memo.delete(index)
  return out
}

/** An `rgb(…)`/`rgba(…)` colour with the given opacity; other forms are kept as they are. */
export function withAlpha(color: string, alpha: number): string {
  const m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/.exec(color)
  return m ? `rgba(${m[1]}, ${m[2]}, ${m[3]}, ${alpha})` : color
}
