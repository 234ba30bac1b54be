// Drawing of a track lane's audio clip bodies and waveforms on one canvas, so that a lane costs
// the page one element however many clips it shows.
import { waveformLanes } from './waveform'

export interface CanvasClip {
  n: number; left: number; width: number; peaks: readonly (readonly number[])[]; duration: number; gainDb: number
  /** Widths in pixels of the shaded fade-in and fade-out areas. */
  fadeIn?: number; fadeOut?: number
  /** Spans relative to the clip's left edge left undrawn (another clip shows through). */
  holes?: readonly { left: number; right: number }[]
}

/** A MIDI clip's note sketch: its box in lane pixels, the left shift of its notes and the notes. */
export interface CanvasMidiClip { n: number; left: number; width: number; noteShift: number; fullWidth: number; notes: readonly MidiSketchNote[]; total: number; areaHeight: number }
export interface MidiSketchNote { start_beat: number; duration_beats: number; pitch: number }

/** What a lane canvas shows: clips in lane pixels, the canvas's own span and the body height. */
export interface LanePicture {
  clips: readonly CanvasClip[]; left: number; width: number; height: number; pps: number; color: string; card: string
  midi?: readonly CanvasMidiClip[]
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

interface Paths { key: string; lanes: { top: number; bottom: number; body: Path2D; upper: Path2D; lower: Path2D; centre: number }[] }
const cache = new WeakMap<object, Paths>()

function pathsOf(clip: CanvasClip, pps: number, height: number): Paths['lanes'] {
  const key = `${pps}|${height}|${clip.duration}|${clip.gainDb}`
  const hit = cache.get(clip.peaks)
  if (hit && hit.key === key) return hit.lanes
  const count = clip.peaks.length
  const lane = count >= 2 ? Math.floor(height / 2) : height
  const lanes = waveformLanes(clip.peaks, clip.duration, pps, height, clip.gainDb).map((l) => ({
    top: l.centre - lane / 2, bottom: l.centre + lane / 2, centre: l.centre,
    body: new Path2D(l.body), upper: new Path2D(l.upper), lower: new Path2D(l.lower),
  }))
  cache.set(clip.peaks, { key, lanes })
  return lanes
}

/** Draws the picture on a context whose origin is the canvas's left edge in the lane. */
export function drawLane(ctx: CanvasRenderingContext2D, picture: LanePicture, ratio = 1): void {
  const { clips, left, width, height, pps, color, card } = picture
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0)
  ctx.clearRect(0, 0, width, height)
  const waveHeight = Math.max(8, height - 2)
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
      const body = ctx.createLinearGradient(0, lane.top, 0, lane.bottom)
      body.addColorStop(0, withAlpha(color, 0.8))
      body.addColorStop(0.5, withAlpha(color, 0.27))
      body.addColorStop(1, withAlpha(color, 0.8))
      ctx.globalAlpha = 1
      ctx.fillStyle = body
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
  }
  for (const clip of picture.midi ?? []) drawNotes(ctx, clip, left, height, color)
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

/** An `rgb(…)`/`rgba(…)` colour with the given opacity; other forms are kept as they are. */
export function withAlpha(color: string, alpha: number): string {
  const m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/.exec(color)
  return m ? `rgba(${m[1]}, ${m[2]}, ${m[3]}, ${alpha})` : color
}
