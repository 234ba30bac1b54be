// Drawing of the pitch lane's canvas: rows, bar lines, the curves of the visible frames and the note boxes.
import { curveStrokes, noteBox, noteName, rowDegree, signedCents, type PitchAnalysis, type PitchNote } from './pitch_rules'

export interface LaneColours {
  background: string; primary: string; warning: string; foreground: string; muted: string; field: string; barGrid: string; beatGrid: string
}

export interface LaneClipDrawing {
  n: number
  start: number
  analysis: PitchAnalysis
  correction: (note: PitchNote) => number
  selected: (note: PitchNote) => boolean
}

export interface LaneDrawing {
  width: number
  height: number
  from: number
  to: number
  pps: number
  low: number
  high: number
  root: number
  scale: string
  bypass: boolean
  ticks: number[]
  barX: (bar: number) => number
  clips: LaneClipDrawing[]
  colours: LaneColours
  t: (key: string) => string
}

/** The theme's named colours, read now so that a theme change shows at the next redraw. */
export function laneColours(element: Element): LaneColours {
  const style = getComputedStyle(element)
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback
  return {
    background: read('--background', '#111'), primary: read('--primary', '#6cf'), warning: read('--warning', '#fa3'),
    foreground: read('--foreground', '#eee'), muted: read('--muted-foreground', '#999'), field: read('--field', '#222'),
    barGrid: read('--grid-bar', '#444'), beatGrid: read('--grid-beat', '#333'),
  }
}

/**
 * Adds a polyline through the frames to the path, with at most the lowest and the highest point of
 * each pixel column (in the order they come), so that a dense curve costs its width, not its frames.
 */
function columnPath(g: CanvasRenderingContext2D, frames: Iterable<number>, x: (f: number) => number, y: (f: number) => number): number {
  let count = 0
  let col = Number.NaN
  let lo = 0
  let hi = 0
  let loFirst = true
  let open = false
  const flush = () => {
    if (Number.isNaN(col)) return
    const [a, b] = loFirst ? [lo, hi] : [hi, lo]
    if (open) g.lineTo(col, a)
    else g.moveTo(col, a)
    open = true
    if (b !== a) g.lineTo(col, b)
  }
  for (const f of frames) {
    count++
    const px = Math.round(x(f))
    const py = y(f)
    if (px !== col) {
      flush()
      col = px
      lo = hi = py
      loFirst = true
    } else if (py < lo) {
      lo = py
      loFirst = false
    } else if (py > hi) {
      hi = py
    }
  }
  flush()
  return count
}

/** Draws the lane; gives the number of curve frames drawn. */
export function drawLane(g: CanvasRenderingContext2D, d: LaneDrawing): number {
  const { width: w, height: h, low, high } = d
  const range = Math.max(1, high - low)
  const yOf = (p: number) => ((high - p) / range) * h
  const xOf = (s: number) => (s - d.from) * d.pps
  g.clearRect(0, 0, w, h)
  g.fillStyle = d.colours.background
  g.fillRect(0, 0, w, h)
  const u = h / range
  // Row bands first, then the row lines in two paths (in scale, not), then the bar lines in one.
  const inScale: number[] = []
  const outside: number[] = []
  for (let p = high; p >= low; p--) {
    const degree = rowDegree(p, d.root, d.scale)
    const y = yOf(p)
    if (degree) {
      g.globalAlpha = degree === 'tonic' ? 0.1 : 0.055
      g.fillStyle = degree === 'tonic' ? d.colours.warning : d.colours.primary
      g.fillRect(0, y - u / 2, w, u)
    }
    ;(degree ? inScale : outside).push(Math.round(y) + 0.5)
  }
  g.lineWidth = 1
  for (const [ys, alpha, colour] of [[inScale, 0.55, d.colours.barGrid], [outside, 0.35, d.colours.beatGrid]] as const) {
    if (!ys.length) continue
    g.globalAlpha = alpha
    g.strokeStyle = colour
    g.beginPath()
    for (const y of ys) {
      g.moveTo(0, y)
      g.lineTo(w, y)
    }
    g.stroke()
  }
  g.globalAlpha = 1
  g.strokeStyle = d.colours.barGrid
  g.beginPath()
  for (const bar of d.ticks) {
    const x = Math.round(d.barX(bar)) + 0.5
    g.moveTo(x, 0)
    g.lineTo(x, h)
  }
  g.stroke()

  let frames = 0
  g.lineJoin = 'round'
  g.lineCap = 'round'
  for (const clip of d.clips) {
    const a = clip.analysis
    const fps = a.fps > 0 ? a.fps : 100
    const first = Math.max(0, (Math.max(d.from, clip.start) - clip.start) * fps)
    const last = Math.min(a.curve.length - 1, (Math.min(d.to, clip.start + a.duration_s) - clip.start) * fps)
    if (last < first) continue
    // The correction of the note holding each frame, found by walking the sorted notes.
    const notes = a.notes
    const shifts = notes.map((n) => (d.bypass ? 0 : clip.correction(n) / 100))
    let at = 0
    const shiftAt = (frame: number) => {
      const s = frame / fps
      while (at < notes.length && notes[at]!.start_s + notes[at]!.duration_s <= s) at++
      const n = notes[at]
      return n && n.start_s <= s ? shifts[at]! : 0
    }
    g.globalAlpha = 0.55
    g.strokeStyle = d.colours.muted
    g.lineWidth = 1.2
    for (const stroke of curveStrokes(a.curve, fps, first, last)) {
      g.beginPath()
      frames += columnPath(g, stroke, (f) => xOf(clip.start + f / fps), (f) => yOf(a.curve[f]! + shiftAt(f)))
      g.stroke()
      at = 0
    }
    g.globalAlpha = 1

    // Boxes of one look share one path, so that a dense lane costs a few fills, not one per note.
    type Box = ReturnType<typeof noteBox>
    const looks = new Map<string, { colour: string; selected: boolean; boxes: Box[] }>()
    const ghosts = new Map<string, [Box, Box][]>()
    const labels: { box: Box; text: string }[] = []
    const inner: { frames: number[]; shift: number }[] = []
    for (let i = 0; i < notes.length; i++) {
      const note = notes[i]!
      const start = clip.start + note.start_s
      const end = start + note.duration_s
      if (end < d.from || start > d.to) continue
      const c = shifts[i]! * 100
      const shown = note.midi + c / 100
      const box = noteBox(xOf(start), xOf(end), shown, h, low, high)
      const selected = clip.selected(note)
      const colour = note.out_of_scale ? d.colours.warning : d.colours.primary
      if (!d.bypass && Math.abs(shown - note.midi) > 0.03) {
        const list = ghosts.get(colour) ?? []
        list.push([noteBox(xOf(start), xOf(end), note.midi, h, low, high), box])
        ghosts.set(colour, list)
      }
      const look = `${colour}|${selected}`
      const entry = looks.get(look) ?? { colour, selected, boxes: [] }
      entry.boxes.push(box)
      looks.set(look, entry)
      // The corrected curve inside the note, broken at missing frames.
      const f0 = Math.max(0, Math.floor(note.start_s * fps), Math.floor(first))
      const f1 = Math.min(a.curve.length - 1, Math.ceil((note.start_s + note.duration_s) * fps), Math.ceil(last))
      let run: number[] = []
      const flush = () => {
        if (run.length) inner.push({ frames: run, shift: c / 100 })
        run = []
      }
      for (let f = f0; f <= f1; f++) {
        const v = a.curve[f]
        if (v === null || v === undefined) flush()
        else run.push(f)
      }
      flush()
      if (box.width > 42) labels.push({ box, text: `${noteName(shown, d.t)} ${signedCents(note.cents + c)}${d.t('pitch.cents_suffix')}` })
    }
    for (const [colour, pairs] of ghosts) {
      g.globalAlpha = 0.5
      g.setLineDash([3, 3])
      g.strokeStyle = colour
      g.lineWidth = 1
      g.beginPath()
      for (const [ghost, box] of pairs) {
        g.roundRect(ghost.left, ghost.top, ghost.width, ghost.height, Math.min(6, ghost.width / 2, ghost.height / 2))
        g.moveTo(ghost.left + ghost.width / 2, ghost.y)
        g.lineTo(box.left + box.width / 2, box.y)
      }
      g.stroke()
      g.setLineDash([])
    }
    for (const { colour, selected, boxes } of looks.values()) {
      g.beginPath()
      for (const b of boxes) g.roundRect(b.left, b.top, b.width, b.height, Math.min(6, b.width / 2, b.height / 2))
      g.globalAlpha = selected ? 0.34 : 0.2
      g.fillStyle = colour
      if (selected) {
        g.shadowColor = colour
        g.shadowBlur = 12
      }
      g.fill()
      g.shadowBlur = 0
      g.globalAlpha = 1
      g.lineWidth = selected ? 1.8 : 1.1
      g.strokeStyle = selected ? d.colours.foreground : colour
      g.stroke()
    }
    if (inner.length) {
      g.strokeStyle = d.colours.warning
      g.lineWidth = 1.6
      g.beginPath()
      for (const { frames: run, shift } of inner) columnPath(g, run, (f) => xOf(clip.start + f / fps), (f) => yOf(a.curve[f]! + shift))
      g.stroke()
    }
    g.font = '700 9px ui-monospace, monospace'
    for (const { box, text } of labels) {
      const tw = g.measureText(text).width + 6
      g.globalAlpha = 0.78
      g.fillStyle = d.colours.field
      g.fillRect(box.left + 3, box.top + 2, tw, 12)
      g.globalAlpha = 1
      g.fillStyle = d.colours.foreground
      g.fillText(text, box.left + 6, box.top + 11)
    }
  }
  return frames
}

/** The 28 px ruler: a line and "BAR n" for each tick, and the cursor and playhead. */
export function drawRuler(
  g: CanvasRenderingContext2D, width: number, ticks: number[], barX: (bar: number) => number, card: string, text: string,
  label: (bar: number) => string, marks: { x: number; colour: string }[],
): void {
  g.clearRect(0, 0, width, 28)
  g.fillStyle = card
  g.fillRect(0, 0, width, 28)
  g.strokeStyle = text
  g.fillStyle = text
  g.font = '600 9px ui-monospace, monospace'
  for (const bar of ticks) {
    const x = Math.round(barX(bar)) + 0.5
    g.beginPath()
    g.moveTo(x, 4)
    g.lineTo(x, 28)
    g.stroke()
    g.fillText(label(bar), x + 5, 13)
  }
  for (const m of marks) {
    g.strokeStyle = m.colour
    g.beginPath()
    g.moveTo(Math.round(m.x) + 0.5, 0)
    g.lineTo(Math.round(m.x) + 0.5, 28)
    g.stroke()
  }
}
