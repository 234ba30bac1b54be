// A remote strip's ranges and texts.
export interface StripRange { min: number; max: number }
export const TRACK_RANGE: StripRange = { min: -30, max: 6 }
export const MASTER_RANGE: StripRange = { min: -60, max: 12 }
export const DB_PER_PIXEL = 0.2

const clamp = (v: number, r: StripRange) => Math.min(r.max, Math.max(r.min, v))

export const dragStripGain = (db: number, pixels: number, r: StripRange) => clamp(Math.round((db + pixels * DB_PER_PIXEL) * 100) / 100, r)
export const jumpStripGain = (position: number, r: StripRange) => clamp(Math.round((r.min + position * (r.max - r.min)) * 100) / 100, r)
export const stripPosition = (db: number, r: StripRange) => (clamp(db, r) - r.min) / (r.max - r.min)

export function panText(pan: number, left: string, right: string): string {
  const pct = Math.round(Math.abs(pan) * 100)
  if (pct === 0) return 'C'
  return (pan < 0 ? left : right) + pct
}

export function gainText(db: number): string {
  const v = Math.round(db * 10) / 10
  return (v > 0 ? '+' : '') + v.toFixed(1).replace('.', ',') + ' dB'
}
