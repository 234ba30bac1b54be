// Number texts and the knob law shared by the controls.

export const MINUS = '\u2212'

export function dbText(db: number, separator = ','): string {
  if (!Number.isFinite(db) || db <= -90) return MINUS + '∞'
  const text = Math.abs(db).toFixed(1).replace('.', separator)
  if (text === `0${separator}0`) return text
  return (db > 0 ? '+' : MINUS) + text
}

/** A scale mark's label: `dbText` without a trailing zero decimal. */
export function markText(db: number, separator = ','): string {
  const text = dbText(db, separator)
  return text.endsWith(`${separator}0`) ? text.slice(0, -2) : text
}

export function panText(pan: number, left: string, right: string): string {
  const percent = Math.round(Math.abs(pan) * 100)
  if (percent === 0 || !Number.isFinite(percent)) return 'C'
  return `${pan < 0 ? left : right} ${percent}`
}

const DECIMAL = /^[+-]?(\d+(\.\d*)?|\.\d+)$/

export function parseDb(text: string): number | undefined {
  const t = text.trim().toLowerCase().replaceAll(MINUS, '-').replace(/\s*db$/, '').replaceAll(',', '.')
  if (/^-\s*(∞|inf)$/.test(t)) return -Infinity
  return DECIMAL.test(t) ? Number(t) : undefined
}

export function knobText(value: number, decimals = 1): string {
  return value.toFixed(decimals).replace('.', ',')
}

export function parseKnobValue(text: string, min: number, max: number): number | undefined {
  const match = /^([+-]?(?:\d+(?:\.\d*)?|\.\d+))\s*(k|khz|hz|db|ms|%)?$/.exec(text.trim().toLowerCase().replaceAll(',', '.'))
  if (!match) return undefined
  let value = Number(match[1])
  if (match[2] === 'k' || match[2] === 'khz') value *= 1000
  return Math.min(max, Math.max(min, value))
}

export type KnobScale = 'linear' | 'log'

const clamp01 = (v: number) => Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0))

export function knobPosition(value: number, min: number, max: number, scale: KnobScale = 'linear'): number {
  if (max <= min) return 0
  const raw = scale === 'log' && min > 0
    ? Math.log(Math.max(value, min) / min) / Math.log(max / min)
    : (value - min) / (max - min)
  return clamp01(raw)
}

export function knobValue(position: number, min: number, max: number, scale: KnobScale = 'linear', step = 0): number {
  const p = clamp01(position)
  let value = scale === 'log' && min > 0 ? min * (max / min) ** p : min + p * (max - min)
  if (step > 0) value = Math.round(value / step) * step
  value = Math.min(max, Math.max(min, value))
  return Math.round(value * 1e6) / 1e6
}
