// The piano roll's note rules: working clips, adding, moving, resizing and transposing notes,
// clip growth, the clipboard and its paste target, the marquee and the vertical view.
import { clampNote, gridStep, newNote, resizeEnd, resizeStart, snapDeltaKeepingLength, sortNotes, FINEST_GRID, type MidiNote } from '@/shared/music/notes'

export const STRIP_PX = 26
export const BANDS_PX = 16
export const LANES_PX = 56
export const ROW_DEFAULT = 14
export const ROW_MIN = 8
export const ROW_MAX = 24
export const ROWS = 128
export const MARQUEE_PX = 4
export const NOTE_LENGTHS = [
  { beats: 1, label: 'piano.length_quarter' },
  { beats: 0.5, label: 'piano.length_eighth' },
  { beats: 0.25, label: 'piano.length_sixteenth' },
  { beats: 0.125, label: 'piano.length_thirty_second' },
] as const

/** A MIDI clip as the session info gives it. */
export interface RollClip { n: number; name?: string; from_bar: number; to_bar: number; notes?: readonly Partial<MidiNote>[] }
/** A note of a working clip: a note with an id that lives as long as the working copy. */
export interface RollNote extends MidiNote { id: number }
export interface WorkingClip { n: number; name: string; startBeat: number; beats: number; lengthBars: number; notes: RollNote[] }
/** What selects a note across rebuilds of the working clips. */
export interface NoteKey { clip: number; start_beat: number; pitch: number }
export interface ClipboardNote { offset: number; duration: number; pitch: number; velocity: number; channel: number }

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
const same = (a: number, b: number) => Math.abs(a - b) < 1e-6

let lastId = 0
export const withId = (note: MidiNote): RollNote => ({ ...note, id: ++lastId })
export const plainNote = ({ start_beat, duration_beats, pitch, velocity, channel }: MidiNote): MidiNote => ({ start_beat, duration_beats, pitch, velocity, channel })
export const beatsPerBarOf = (b: number) => Math.max(1, b)
export const pixelsPerBeat = (pps: number, bpm: number) => (pps * 60) / (bpm > 0 ? bpm : 120)

/** The note viewport: what the strip, the bands and (outside drum mode) the lanes leave of the lane. */
export function viewportHeight(height: number, drums: boolean): number {
  return Math.max(90, height - STRIP_PX - BANDS_PX - (drums ? 0 : LANES_PX))
}

/** The snap step in beats: `bar` one bar, `free` the finest grid, others their beat length. */
export function snapStep(grid: string, beatsPerBar: number): number {
  if (grid === 'free') return FINEST_GRID
  return gridStep(grid, beatsPerBar > 0 ? beatsPerBar : 4)
}

export function workingClip(clip: RollClip, track: string, beatsPerBar: number): WorkingClip {
  const b = beatsPerBarOf(beatsPerBar)
  const span = clip.to_bar - clip.from_bar
  return {
    n: clip.n,
    name: clip.name?.trim() ? clip.name : `${track} #${clip.n}`,
    startBeat: (clip.from_bar - 1) * b,
    beats: Math.max(0.25, span * b),
    lengthBars: Math.max(0.25, span),
    notes: (clip.notes ?? []).map((n) => withId({
      start_beat: num(n.start_beat, 0), duration_beats: num(n.duration_beats, 1), pitch: num(n.pitch, 60),
      velocity: num(n.velocity, 100), channel: num(n.channel, 0),
    })),
  }
}

export const keyOf = (clip: number, note: MidiNote): NoteKey => ({ clip, start_beat: note.start_beat, pitch: note.pitch })

/** The ids of the notes the keys name; keys that match nothing are left out. */
export function findKeys(clips: readonly WorkingClip[], keys: readonly NoteKey[]): Set<number> {
  const found = new Set<number>()
  for (const key of keys) {
    const clip = clips.find((c) => c.n === key.clip)
    const note = clip?.notes.find((n) => !found.has(n.id) && same(n.start_beat, key.start_beat) && n.pitch === key.pitch)
    if (note) found.add(note.id)
  }
  return found
}

/** A clip's notes clamped to its beats and in order, as they are saved. */
export function savedNotes(clip: WorkingClip): MidiNote[] {
  return sortNotes(clip.notes.map((n) => clampNote(n, clip.beats)))
}

/** The clip whose span holds the beat (start ≤ beat < end). */
export function clipAt(clips: readonly WorkingClip[], beat: number): WorkingClip | undefined {
  return clips.find((c) => c.startBeat <= beat && beat < c.startBeat + c.beats)
}

/** A new note under the pointer: the start snapped on the song's beat, then fitted into the clip. */
export function noteAt(clip: WorkingClip, beat: number, pitch: number, step: number, length: number): RollNote {
  const start = clamp(Math.round(beat / step) * step - clip.startBeat, 0, clip.beats)
  return withId(newNote(start, pitch, clip.beats, length))
}

export const pitchAt = (y: number, rowHeight: number) => clamp(127 - Math.floor(y / rowHeight), 0, 127)

/** A note's box in the roll's content (absolute beats, rows from pitch 127). */
export function noteBox(clipStart: number, note: MidiNote, ppb: number, rowHeight: number) {
  return {
    left: (clipStart + note.start_beat) * ppb,
    top: (127 - note.pitch) * rowHeight,
    width: Math.max(2, note.duration_beats * ppb),
    height: Math.max(4, rowHeight - 1),
  }
}

export interface Rect { left: number; top: number; right: number; bottom: number }

/** The ids of every note whose box meets the rectangle (content coordinates). */
export function marqueeHits(clips: readonly WorkingClip[], rect: Rect, ppb: number, rowHeight: number): Set<number> {
  const hits = new Set<number>()
  for (const clip of clips) {
    for (const note of clip.notes) {
      const box = noteBox(clip.startBeat, note, ppb, rowHeight)
      if (box.left <= rect.right && box.left + box.width >= rect.left && box.top <= rect.bottom && box.top + box.height >= rect.top) hits.add(note.id)
    }
  }
  return hits
}

// Drags of the selected notes.
export type DragKind = 'move' | 'start' | 'end'
interface Origin { clip: number; note: RollNote }
export interface NoteDrag {
  kind: DragKind
  pressed: { clip: number; note: RollNote; clipStart: number }
  origins: Origin[]
  clips: Map<number, { beats: number; lengthBars: number }>
}

export function beginDrag(kind: DragKind, clips: readonly WorkingClip[], selected: ReadonlySet<number>, pressedId: number): NoteDrag | null {
  let pressed: NoteDrag['pressed'] | null = null
  const origins: Origin[] = []
  const touched = new Map<number, { beats: number; lengthBars: number }>()
  for (const clip of clips) {
    for (const note of clip.notes) {
      if (!selected.has(note.id)) continue
      origins.push({ clip: clip.n, note: { ...note } })
      touched.set(clip.n, { beats: clip.beats, lengthBars: clip.lengthBars })
      if (note.id === pressedId) pressed = { clip: clip.n, note: { ...note }, clipStart: clip.startBeat }
    }
  }
  return pressed ? { kind, pressed, origins, clips: touched } : null
}

export interface DragInput { dxPx: number; dyPx: number; ppb: number; rowHeight: number; step: number }

/** The shifts of a move: beats snapped on the pressed note's start, pitch by rows, both kept in range. */
export function moveShift(drag: NoteDrag, input: DragInput): { beats: number; pitch: number } {
  const dx = input.dxPx / input.ppb
  const s0 = drag.pressed.clipStart + drag.pressed.note.start_beat
  let beats = Math.round((s0 + dx) / input.step) * input.step - s0
  let pitch = -Math.round(input.dyPx / input.rowHeight)
  const starts = drag.origins.map((o) => o.note.start_beat)
  const pitches = drag.origins.map((o) => o.note.pitch)
  beats = Math.max(beats, -Math.min(...starts))
  pitch = clamp(pitch, -Math.min(...pitches), 127 - Math.max(...pitches))
  return { beats: beats === 0 ? 0 : beats, pitch: pitch === 0 ? 0 : pitch }
}

/** The edge change of a resize or trim, snapped on the pressed note's moving edge. */
export function edgeDelta(drag: NoteDrag, input: DragInput): number {
  if (Math.abs(input.dxPx) < 3) return 0
  const dx = input.dxPx / input.ppb
  const note = drag.pressed.note
  const growing = drag.kind === 'end'
  const edge = drag.pressed.clipStart + note.start_beat + (growing ? note.duration_beats : 0)
  return snapDeltaKeepingLength(edge, dx, input.step, note.duration_beats, growing)
}

/** Beats of a clip after a drag: the old beats while the last note ends within them, else whole bars. */
export function grownBeats(oldBeats: number, oldBars: number, notes: readonly MidiNote[], beatsPerBar: number): { beats: number; lengthBars: number } {
  const b = beatsPerBarOf(beatsPerBar)
  const last = notes.reduce((end, n) => Math.max(end, n.start_beat + n.duration_beats), 0)
  if (last <= oldBeats + 1e-9) return { beats: oldBeats, lengthBars: oldBars }
  const beats = Math.ceil(last / b - 1e-9) * b
  return { beats, lengthBars: beats / b }
}

/** The working clips as the drag shows them now. */
export function applyDrag(clips: readonly WorkingClip[], drag: NoteDrag, input: DragInput, beatsPerBar: number): WorkingClip[] {
  const changed = new Map<number, RollNote>()
  if (drag.kind === 'move') {
    const shift = moveShift(drag, input)
    for (const { note } of drag.origins) {
      changed.set(note.id, { ...clampNote({ ...note, start_beat: note.start_beat + shift.beats, pitch: note.pitch + shift.pitch }, Infinity), id: note.id })
    }
  } else {
    const delta = edgeDelta(drag, input)
    for (const { note } of drag.origins) {
      const next = drag.kind === 'end' ? resizeEnd(note, delta, Infinity) : resizeStart(note, delta, Infinity)
      changed.set(note.id, { ...plainNote(next), id: note.id })
    }
  }
  return clips.map((clip) => {
    const old = drag.clips.get(clip.n)
    if (!old) return clip
    const notes = clip.notes.map((n) => changed.get(n.id) ?? n)
    return { ...clip, notes, ...grownBeats(old.beats, old.lengthBars, notes, beatsPerBar) }
  })
}

// Clipboard.
export function copyNotes(clips: readonly WorkingClip[], selected: ReadonlySet<number>): ClipboardNote[] {
  const picked: { at: number; note: MidiNote }[] = []
  for (const clip of clips) for (const note of clip.notes) if (selected.has(note.id)) picked.push({ at: clip.startBeat + note.start_beat, note })
  if (!picked.length) return []
  const first = Math.min(...picked.map((p) => p.at))
  return picked.map(({ at, note }) => ({ offset: at - first, duration: note.duration_beats, pitch: note.pitch, velocity: note.velocity, channel: note.channel }))
}

/** The clip holding the beat, else the nearest one by how far the beat lies before its start or after its end. */
export function pasteTarget(clips: readonly WorkingClip[], beat: number): WorkingClip | undefined {
  const holding = clipAt(clips, beat)
  if (holding) return holding
  let best: WorkingClip | undefined
  let distance = Infinity
  for (const clip of clips) {
    const d = beat < clip.startBeat ? clip.startBeat - beat : beat - (clip.startBeat + clip.beats)
    if (d < distance) {
      distance = d
      best = clip
    }
  }
  return best
}

export function pastedNotes(clip: WorkingClip, beat: number, clipboard: readonly ClipboardNote[]): RollNote[] {
  const base = Math.max(0, beat - clip.startBeat)
  return clipboard.map((c) => withId(clampNote({ start_beat: base + c.offset, duration_beats: c.duration, pitch: c.pitch, velocity: c.velocity, channel: c.channel }, clip.beats)))
}

/** The transposition kept so that the lowest and highest selected notes stay within 0..127. */
export function transposeShift(pitches: readonly number[], wanted: number): number {
  if (!pitches.length) return 0
  const shift = clamp(wanted, -Math.min(...pitches), 127 - Math.max(...pitches))
  return shift === 0 ? 0 : shift
}

// Vertical view.
export function centredScroll(clips: readonly WorkingClip[], rowHeight: number, viewport: number): number {
  const pitches = clips.flatMap((c) => c.notes.map((n) => n.pitch))
  const average = pitches.length ? pitches.reduce((a, b) => a + b, 0) / pitches.length : 60
  return clampScroll((127 - average) * rowHeight - viewport / 2, rowHeight, viewport)
}

export const clampScroll = (scroll: number, rowHeight: number, viewport: number) => clamp(scroll, 0, Math.max(0, ROWS * rowHeight - viewport))

/** Row height after an Alt wheel, and the scroll that keeps the pitch under the pointer at its height. */
export function wheelRows(rowHeight: number, scroll: number, pointerY: number, up: boolean, viewport: number): { rowHeight: number; scroll: number } {
  const next = clamp(rowHeight + (up ? 2 : -2), ROW_MIN, ROW_MAX)
  const rows = (scroll + pointerY) / rowHeight
  return { rowHeight: next, scroll: clampScroll(rows * next - pointerY, next, viewport) }
}

/** Whether the roll takes a wheel over its rows: mostly vertical, no Ctrl or Shift. */
export const takesWheel = (e: { deltaX: number; deltaY: number; ctrlKey: boolean; shiftKey: boolean }) =>
  !e.ctrlKey && !e.shiftKey && Math.abs(e.deltaY) > Math.abs(e.deltaX)

export interface ShownNote { clip: number; note: RollNote; box: ReturnType<typeof noteBox> }
interface Cached { shown: ShownNote; start: number; ppb: number; rowHeight: number }

/**
 * Notes whose rows are visible, with their boxes, for the given scroll and horizontal window. With a
 * cache, a note that kept its object, clip start and scale keeps its entry (a drag makes few new ones).
 */
export function visibleNotes(clips: readonly WorkingClip[], ppb: number, rowHeight: number, scroll: number, viewport: number, from: number, to: number,
  cache?: WeakMap<RollNote, Cached>): ShownNote[] {
  const top = Math.floor(scroll / rowHeight) - 1
  const bottom = Math.ceil((scroll + viewport) / rowHeight) + 1
  const out: ShownNote[] = []
  for (const clip of clips) {
    for (const note of clip.notes) {
      const row = 127 - note.pitch
      if (row < top || row > bottom) continue
      let hit = cache?.get(note)
      if (!hit || hit.start !== clip.startBeat || hit.ppb !== ppb || hit.rowHeight !== rowHeight || hit.shown.clip !== clip.n) {
        hit = { shown: { clip: clip.n, note, box: noteBox(clip.startBeat, note, ppb, rowHeight) }, start: clip.startBeat, ppb, rowHeight }
        cache?.set(note, hit)
      }
      const box = hit.shown.box
      if (box.left > to || box.left + box.width < from) continue
      out.push(hit.shown)
    }
  }
  return out
}
