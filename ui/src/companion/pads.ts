// The pads page's arithmetic: touch velocity, the drum grid, the song's key and the scale pads.
import { SCALES } from '@/shared/music/scales'
import { NOTE_NAMES } from '@/shared/music/scales'

export type PadFamily = 'perc' | 'toms' | 'cymbals' | 'hats' | 'kick' | 'snare' | 'clap'
export interface DrumPadSpec { name: string; note: number; family: PadFamily }

const pad = (name: string, note: number, family: PadFamily): DrumPadSpec => ({ name, note, family })

/** General MIDI percussion, top row first. */
export const DRUM_PADS: readonly DrumPadSpec[] = [
  pad('maracas', 70, 'perc'), pad('tambourine', 54, 'perc'), pad('cowbell', 56, 'perc'), pad('claves', 75, 'perc'),
  pad('tom_low', 41, 'toms'), pad('tom_mid', 45, 'toms'), pad('tom_high', 48, 'toms'), pad('ride', 51, 'cymbals'),
  pad('hat_closed', 42, 'hats'), pad('hat_pedal', 44, 'hats'), pad('hat_open', 46, 'hats'), pad('crash', 49, 'cymbals'),
  pad('kick', 36, 'kick'), pad('snare', 38, 'snare'), pad('clap', 39, 'clap'), pad('rim', 37, 'snare'),
]

export const OPEN_HAT = 46
export const CHOKING_HATS: ReadonlySet<number> = new Set([42, 44])

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

/** 127 at the pad's top, 40 at its bottom; 127 for a pad without height. */
export function touchVelocity(y: number, height: number): number {
  if (!(height > 0)) return 127
  return Math.round(127 - clamp(y / height, 0, 1) * 87)
}

const ROOTS: Record<string, number> = {
  C: 0, 'C#': 1, Db: 1, D: 2, 'D#': 3, Eb: 3, E: 4, Fb: 4, 'E#': 5, F: 5, 'F#': 6, Gb: 6,
  G: 7, 'G#': 8, Ab: 8, A: 9, 'A#': 10, Bb: 10, B: 11, Cb: 11, 'B#': 0,
}

export interface SongKey { root: number; scale: string }

/** The session's `key` text as a root and a scale; C major when empty or unknown. */
export function parseKey(key: string | null | undefined): SongKey {
  const words = (key ?? '').trim().split(/\s+/).filter(Boolean)
  const first = words[0] ?? ''
  const minor = first.length > 1 && first.endsWith('m')
  const rootName = minor ? first.slice(0, -1) : first
  const root = ROOTS[rootName]
  if (root === undefined) return { root: 0, scale: 'major' }
  const named = words[1]
  const scale = named !== undefined && named in SCALES ? named : minor ? 'minor' : 'major'
  return { root, scale }
}

const intervalsOf = (scale: string): readonly number[] => SCALES[scale] ?? SCALES.major!

/** The offset above the base of scale degree d (0-based), wrapping into higher octaves. */
export function degreeOffset(scale: string, d: number): number {
  const iv = intervalsOf(scale)
  const n = iv.length
  return Math.floor(d / n) * 12 + iv[((d % n) + n) % n]!
}

/** The highest offset any pad or any degree's triad reaches above the base. */
export function highestOffset(scale: string): number {
  const n = intervalsOf(scale).length
  let r = 0
  for (let d = 0; d < n; d++) r = Math.max(r, degreeOffset(scale, d), degreeOffset(scale, d + 4))
  return r
}

/** The octaves whose pads and chords all stay inside 0..127. */
export function octaveRange(root: number, scale: string): { low: number; high: number } {
  const r = highestOffset(scale)
  return { low: Math.ceil((-12 - root) / 12), high: Math.floor((127 - r - 12 - root) / 12) }
}

export const clampOctave = (octave: number, root: number, scale: string) => {
  const { low, high } = octaveRange(root, scale)
  return clamp(octave, low, high)
}

const ROMAN = ['I', 'II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X', 'XI', 'XII']

export interface ScalePad { degree: number; roman: string; name: string; notes: number[] }

/** One pad per degree: a single note, or the triad built on it. */
export function scalePads(root: number, scale: string, octave: number, chord: boolean): ScalePad[] {
  const base = (octave + 1) * 12 + root
  return intervalsOf(scale).map((interval, d) => {
    const pitch = base + interval
    const notes = chord ? [0, 2, 4].map((k) => base + degreeOffset(scale, d + k)) : [pitch]
    return { degree: d, roman: ROMAN[d] ?? String(d + 1), name: NOTE_NAMES[((pitch % 12) + 12) % 12]!, notes }
  })
}
