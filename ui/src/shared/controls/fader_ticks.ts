import { gainPosition, type GainLaw } from '../mix/laws'
import { markText } from './numbers'
import type { FaderTick } from './FaderScale.vue'

export const DEFAULT_MARKS = [6, 0, -6, -12, -18, -24, -30]
const MAJOR = new Set([0, -12, -30, -60, -100])

export function faderPosition(value: number, min: number, max: number, taper?: GainLaw): number {
  if (taper) return gainPosition(value, taper)
  const p = max > min ? (value - min) / (max - min) : 0
  return Math.min(1, Math.max(0, Number.isFinite(p) ? p : 0))
}

export function faderTicks(min: number, max: number, separator: string, marks?: readonly number[], taper?: GainLaw): FaderTick[] {
  return (marks ?? DEFAULT_MARKS)
    .filter((db) => db >= min && db <= max)
    .map((db) => ({
      db,
      label: markText(db, separator),
      position: faderPosition(db, min, max, taper),
      unity: db === 0,
      major: db === max || MAJOR.has(db),
    }))
}

export const METER_MARKS = [0, -6, -12, -24, -48]
