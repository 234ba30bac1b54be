import { gridBeats } from './tempo_map'
import { NOTE_NAMES } from './scales'

export interface MidiNote {
  start_beat: number
  duration_beats: number
  pitch: number
  velocity: number
  channel: number
}

export const SHORTEST_NOTE = 1 / 16
export const FINEST_GRID = 1 / 96

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
const round4 = (v: number) => Math.round(v * 1e4) / 1e4

export function noteName(pitch: number): string {
  const p = clamp(Math.round(pitch), 0, 127)
  return NOTE_NAMES[p % 12]! + (Math.floor(p / 12) - 1)
}

export function isBlackKey(pitch: number): boolean {
  return [1, 3, 6, 8, 10].includes(((Math.round(pitch) % 12) + 12) % 12)
}

export function gridStep(grid: string, beatsPerBar = 4): number {
  if (grid === 'bar') return beatsPerBar > 0 ? beatsPerBar : 4
  return gridBeats(grid) || FINEST_GRID
}

export function clampNote(note: MidiNote, clipBeats: number): MidiNote {
  const duration = clamp(note.duration_beats, SHORTEST_NOTE, Math.max(SHORTEST_NOTE, clipBeats))
  const start = clamp(note.start_beat, 0, Math.max(0, clipBeats - duration))
  return {
    start_beat: round4(start),
    duration_beats: round4(duration),
    pitch: clamp(Math.round(note.pitch), 0, 127),
    velocity: clamp(Math.round(note.velocity), 1, 127),
    channel: clamp(Math.round(note.channel), 0, 15),
  }
}

export function sortNotes(notes: readonly MidiNote[]): MidiNote[] {
  return [...notes].sort((a, b) => a.start_beat - b.start_beat || a.pitch - b.pitch)
}

export function newNote(start: number, pitch: number, clipBeats: number, duration = 1, velocity = 100): MidiNote {
  return clampNote({ start_beat: start, duration_beats: duration, pitch, velocity, channel: 0 }, clipBeats)
}

export function snapDelta(start: number, delta: number, step: number): number {
  return Math.round((start + delta) / step) * step - start
}

export function snapDeltaKeepingLength(start: number, delta: number, step: number, length: number, growing: boolean): number {
  let s = step
  for (;;) {
    const d = snapDelta(start, delta, s)
    const result = growing ? length + d : length - d
    if (result > 1e-9 || s / 2 < FINEST_GRID) return d
    s /= 2
  }
}

export function resizeEnd(note: MidiNote, delta: number, clipBeats: number): MidiNote {
  const duration = note.duration_beats + delta
  if (duration <= 0) return note
  return clampNote({ ...note, duration_beats: Math.max(SHORTEST_NOTE, duration) }, clipBeats)
}

export function resizeStart(note: MidiNote, delta: number, clipBeats: number): MidiNote {
  const end = note.start_beat + note.duration_beats
  const start = Math.max(0, note.start_beat + delta)
  if (start >= end) return note
  const kept = Math.min(start, end - SHORTEST_NOTE)
  return clampNote({ ...note, start_beat: kept, duration_beats: end - kept }, clipBeats)
}

export interface Rect { left: number; top: number; width: number; height: number }

export function noteRect(note: MidiNote, offsetBeats: number, pixelsPerBeat: number, rowHeight: number, topPitch: number): Rect {
  return {
    left: (offsetBeats + note.start_beat) * pixelsPerBeat,
    top: (topPitch - note.pitch) * rowHeight,
    width: Math.max(2, note.duration_beats * pixelsPerBeat),
    height: Math.max(4, rowHeight - 1),
  }
}

export function pitchAtY(y: number, rowHeight: number, topPitch: number): number {
  return clamp(topPitch - Math.floor(y / rowHeight), 0, 127)
}
