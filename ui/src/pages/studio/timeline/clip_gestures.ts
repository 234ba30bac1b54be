// Pure rules of the clip gestures: MIDI clip drags (move, repeat, trim) and their previews, what a
// finished drag sends, and the overlap that opens the comparison after an audio clip move.
import { gridBeats } from '@/shared/music/tempo_map'

export type MidiDragKind = 'midi-move' | 'midi-repeat' | 'midi-trim-left' | 'midi-trim-right'

export interface MidiDrag {
  track: string
  n: number
  kind: MidiDragKind
  x0: number
  fromBar: number
  lengthBars: number
  offsetBars: number
  group: { track: string; n: number }[]
  dx: number
  rawDx: number
  bar: number
  times: number
  target: string
  dy: number
}

const round4 = (v: number) => Math.round(v * 10000) / 10000

/** The MIDI grid step in bars: a bar for `bar`, else the snapping's beat (1/96 free) over the beats per bar. */
export function midiStep(snapping: string, beatsPerBar: number): number {
  if (snapping === 'bar') return 1
  const beats = snapping === 'free' ? 1 / 96 : gridBeats(snapping) || 1
  return beats / (beatsPerBar > 0 ? beatsPerBar : 4)
}

/** Where a moved clip starts: the pointer's bar less the grab offset, on the step, at least bar 1. */
export const midiMoveBar = (mouseBar: number, offsetBars: number, step: number) =>
  round4(Math.max(1, Math.round((mouseBar - offsetBars) / step) * step))

/** Where a trimmed edge lands: the pointer's bar on the step, at least bar 1. */
export const midiTrimBar = (mouseBar: number, step: number) => round4(Math.max(1, Math.round(mouseBar / step) * step))

/** Copies asked for by a repeat drag: its distance in clip widths, 0 to 256. */
export function midiRepeatTimes(rawDx: number, clipWidth: number): number {
  return Math.min(256, Math.max(0, Math.round(rawDx / Math.max(1, clipWidth))))
}

/** The box of a MIDI clip while its edge is trimmed: left shift and width in pixels. */
export function midiTrimBox(from: number, to: number, width: number, bar: number, side: 'l' | 'r'): { shift: number; width: number } {
  const span = Math.max(0.01, to - from)
  const perBar = width / span
  const i = Math.min(span, Math.max(0, bar - from))
  if (side === 'l') {
    const shift = Math.min(i, span - 0.01) * perBar
    return { shift, width: Math.max(1, width - shift) }
  }
  return { shift: 0, width: Math.max(1, i * perBar) }
}

/** Ghost copies drawn for a repeat: at most 64. */
export const ghostCount = (times: number) => Math.min(64, Math.max(0, Math.floor(times)))

export type MidiRelease =
  | { kind: 'group'; clips: { track: string; n: number }[]; deltaBars: number }
  | { kind: 'move'; bar: number; targetTrack?: string }
  | { kind: 'repeat'; times: number }
  | { kind: 'trim'; side: 'l' | 'r'; bar: number }
  | null

/** What a finished MIDI drag sends, or null when it sends nothing. */
export function midiRelease(d: MidiDrag): MidiRelease {
  if (d.kind === 'midi-move') {
    if (d.group.length > 1) {
      const delta = round4(d.bar - d.fromBar)
      return delta !== 0 && Math.abs(d.rawDx) >= 4 ? { kind: 'group', clips: d.group, deltaBars: delta } : null
    }
    const across = d.target !== d.track
    if (!across && (Math.abs(d.dx) < 4 || d.bar === d.fromBar)) return null
    return across ? { kind: 'move', bar: d.bar, targetTrack: d.target } : { kind: 'move', bar: d.bar }
  }
  if (d.kind === 'midi-repeat') return d.times >= 1 ? { kind: 'repeat', times: d.times } : null
  const side = d.kind === 'midi-trim-left' ? 'l' : 'r'
  const edge = side === 'l' ? d.fromBar : d.fromBar + d.lengthBars
  return d.bar && Math.abs(d.bar - edge) > 1e-9 ? { kind: 'trim', side, bar: d.bar } : null
}

export interface BarSpan { from_bar?: number; to_bar?: number }

/**
 * After a clip moved on its own track, the other clip of that track that the moved one covers by
 * at least half of the shorter length. The moved clip is the last of its track in the previewed list.
 */
export function overlapAfterMove(clips: readonly BarSpan[]): { other: number; moved: number } | null {
  const moved = clips.length
  const m = clips[moved - 1]
  if (!m) return null
  const a0 = Number(m.from_bar)
  const a1 = Number(m.to_bar)
  if (!Number.isFinite(a0) || !Number.isFinite(a1)) return null
  let best: { other: number; moved: number; overlap: number } | null = null
  clips.slice(0, -1).forEach((c, i) => {
    const b0 = Number(c.from_bar)
    const b1 = Number(c.to_bar)
    const overlap = Math.min(a1, b1) - Math.max(a0, b0)
    const shorter = Math.min(a1 - a0, b1 - b0)
    if (overlap > 0 && overlap >= shorter / 2 && (!best || overlap > best.overlap)) best = { other: i + 1, moved, overlap }
  })
  return best ? { other: (best as { other: number }).other, moved } : null
}

/** A group drag: the selected clips when the pressed one is among more than one selected, else none. */
export function dragGroup<T extends { track: string; n: number }>(selected: readonly T[], pressed: { track: string; n: number }): T[] {
  return selected.length > 1 && selected.some((c) => c.track === pressed.track && c.n === pressed.n) ? [...selected] : []
}
