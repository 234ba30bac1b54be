// Pure rules of the pitch editor: corrections, snapping, names, the pitch window, curve strokes and note boxes.
import { nearestInScale, scaleMask } from '@/shared/music/scales'

export interface PitchNote {
  start_s: number
  duration_s: number
  midi: number
  cents: number
  target_midi: number
  out_of_scale: boolean
  edit_cents: number
}

export interface PitchAnalysis {
  position_s: number
  duration_s: number
  fps: number
  curve: (number | null)[]
  notes: PitchNote[]
  key: number
  scale: string
}

/** Corrections of one clip: cents by note key. */
export type ClipEdits = Record<string, number>
export type SnapMode = 'scale' | 'chromatic' | 'free'
export interface EditEntry { start_s: number; duration_s: number; cents: number }

export const SPAN_DEFAULT = 19
export const CENTRE_DEFAULT = 62
export const UNDO_LIMIT = 50
export const IN_TUNE_CENTS = 10

const mod12 = (n: number) => ((n % 12) + 12) % 12

/** A note's key: its start in whole milliseconds. */
export const noteKey = (startS: number): string => String(Math.round(startS * 1000))

/** The correction, in cents to one decimal, that brings a note detected at `midi` to pitch p. */
export const correctionTo = (p: number, midi: number): number => Math.round((p - midi) * 1000) / 10

/** Sets or clears a correction: under 0.05 cent in absolute value nothing is stored. */
export function storeCorrection(edits: ClipEdits, key: string, cents: number): void {
  if (!Number.isFinite(cents) || Math.abs(cents) < 0.05) delete edits[key]
  else edits[key] = Math.round(cents * 10) / 10
}

export const correctionOf = (edits: ClipEdits | undefined, note: PitchNote): number => edits?.[noteKey(note.start_s)] ?? 0
export const shownPitch = (note: PitchNote, correction: number, bypass: boolean): number => (bypass ? note.midi : note.midi + correction / 100)
export const residualOf = (note: PitchNote, correction: number): number => note.cents + correction

export function snapPitch(p: number, snap: SnapMode, root: number, scale: string): number {
  if (snap === 'free') return p
  if (snap === 'chromatic') return Math.round(p)
  return nearestInScale(p, root, scale)
}

/** "C♯4": the localised name of the rounded pitch and its octave. */
export function noteName(p: number, t: (key: string) => string): string {
  const r = Math.round(p)
  return t(`pitch.${mod12(r)}`) + String(Math.floor(r / 12) - 1)
}

export const frequencyOf = (p: number): number => 440 * 2 ** ((p - 69) / 12)

export function median(values: readonly number[]): number | undefined {
  if (!values.length) return undefined
  const sorted = [...values].sort((a, b) => a - b)
  const mid = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2
}

export function pitchWindow(centre: number, span: number): { low: number; high: number } {
  const low = Math.min(Math.max(Math.round(centre - span / 2), 0), 127 - span)
  return { low, high: low + span }
}

/** Bar ticks of the lane: whole bars over the window, spaced at least 76 px apart. */
export function barTicks(fromBar: number, toBar: number, firstBarPx: number): number[] {
  const step = Math.max(1, Math.ceil(76 / Math.max(1e-6, firstBarPx)))
  const ticks: number[] = []
  const last = Math.ceil(toBar)
  for (let b = Math.max(1, Math.floor(fromBar)); b <= last && ticks.length < 10000; b += step) ticks.push(b)
  return ticks
}

/** The list a save or an apply sends: the notes with a correction of at least 0.05 cent. */
export function editList(analysis: PitchAnalysis | undefined, edits: ClipEdits | undefined): EditEntry[] {
  if (!analysis || !edits) return []
  const out: EditEntry[] = []
  for (const note of analysis.notes) {
    const c = correctionOf(edits, note)
    if (Math.abs(c) >= 0.05) out.push({ start_s: note.start_s, duration_s: note.duration_s, cents: Math.round(c * 10) / 10 })
  }
  return out
}

/** The stored corrections of an analysis, as edits. */
export function storedEdits(analysis: PitchAnalysis): ClipEdits {
  const edits: ClipEdits = {}
  for (const note of analysis.notes) if (Math.abs(note.edit_cents ?? 0) >= 0.05) storeCorrection(edits, noteKey(note.start_s), note.edit_cents)
  return edits
}

/** The macro's goal for a note: its target when forced, else part of the way there. */
export function macroTarget(current: number, target: number, strength: number, force: boolean): number {
  if (force) return target
  const s = Number.isFinite(strength) ? Math.min(100, Math.max(0, strength)) : 0
  return current + ((target - current) * s) / 100
}

/** A cents text: clamped to −100..100, not a number counting as 0. */
export function centsValue(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(String(value ?? '').trim().replace(',', '.'))
  if (!Number.isFinite(n) || String(value ?? '').trim() === '') return 0
  return Math.min(100, Math.max(-100, n))
}

/**
 * The strokes of a curve over frames first..last: runs of present frames; a gap of more than
 * round(0.3 s × fps) frames starts a new stroke, shorter gaps are bridged.
 */
export function curveStrokes(curve: readonly (number | null)[], fps: number, first: number, last: number): number[][] {
  const strokes: number[][] = []
  const gap = Math.round(0.3 * fps)
  const from = Math.max(0, Math.floor(first))
  const to = Math.min(curve.length - 1, Math.ceil(last))
  let run: number[] = []
  let lastFrame = -Infinity
  for (let i = from; i <= to; i++) {
    const v = curve[i]
    if (v === null || v === undefined || !Number.isFinite(v)) continue
    if (run.length && i - lastFrame - 1 > gap) {
      strokes.push(run)
      run = []
    }
    run.push(i)
    lastFrame = i
  }
  if (run.length) strokes.push(run)
  return strokes
}

/** A note's box on the lane of height h over the pitch window low..high. */
export function noteBox(
  leftX: number, endX: number, pitch: number, h: number, low: number, high: number,
): { left: number; width: number; top: number; height: number; y: number } {
  const range = Math.max(1, high - low)
  const u = h / range
  const height = Math.max(10, u * 0.82)
  const y = ((high - pitch) / range) * h
  return { left: leftX, width: Math.max(12, endX - leftX), top: y - height / 2, height, y }
}

export function laneHeight(measured: number | undefined): number {
  return Math.max(260, measured ?? 410)
}

/** Whether a pitch class is the root or in the scale, for the lane's rows and the header keys. */
export function rowDegree(p: number, root: number, scale: string): 'tonic' | 'scale' | null {
  if (mod12(p) === mod12(root)) return 'tonic'
  return scaleMask(root, scale)[mod12(p)] ? 'scale' : null
}

/** The deviation badge: in tune under 10 cents, else sharp or flat by the rounded amount. */
export function deviation(residual: number): { key: 'pitch.in_tune' | 'pitch.too_high' | 'pitch.too_low'; cents: number } {
  const r = Math.round(residual)
  if (Math.abs(r) < IN_TUNE_CENTS) return { key: 'pitch.in_tune', cents: Math.abs(r) }
  return { key: r > 0 ? 'pitch.too_high' : 'pitch.too_low', cents: Math.abs(r) }
}

export const signedCents = (c: number): string => {
  const r = Math.round(c)
  return r > 0 ? `+${r}` : String(r)
}
