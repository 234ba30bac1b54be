// Value texts, curves and small rules of the effect panels and the insert window.
import { axis, encodeEqBand, type EqBand, type Reverb } from '@/shared/inserts/eq'

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
const comma = (text: string) => text.replace('.', ',')

// Panel knob texts: decimal point, "-" for negatives.
export function freqText(hz: number): string {
  if (!(hz > 0)) return '—'
  if (hz >= 1000) return `${(hz / 1000).toFixed(1)} kHz`
  return `${Math.round(hz)} Hz`
}
export const msText = (ms: number) => `${Math.round(ms)} ms`
export function dbValueText(db: number): string {
  const r = Math.round(db * 10) / 10
  return `${r > 0 ? '+' : ''}${(r === 0 ? 0 : r).toFixed(1)} dB`
}
export const percentText = (v: number) => `${Math.round(v * 100)} %`
export const ceilingText = (db: number) => `${dbValueText(db)}TP`
export const reductionText = (gr: number | undefined) => dbValueText(-Math.abs(gr ?? 0))

export interface LiveParam { id: string; name?: string; value: number; min?: number; max?: number; default?: number; display?: string; unit?: string }
// One knob of a panel's row: its engine parameter, text key, range and value text.
export interface KnobSpec { id: string; label: string; fallback: number; min: number; max: number; format: (value: number) => string; testId: string }

/** The text a parameter knob shows for its local value. */
export function paramText(value: number, o: { format?: (v: number) => string; param?: LiveParam | null; engine: number; min: number; max: number }): string {
  if (o.format) return o.format(value)
  const p = o.param
  if (p && typeof p.display === 'string' && p.display.trim() !== '' && value === o.engine) return p.display
  switch (p?.unit) {
    case ' Hz': return freqText(value)
    case ' ms': return msText(value)
    case ' dB': return dbValueText(value)
  }
  if (o.min >= 0 && o.max <= 1) return percentText(value)
  return value.toFixed(2)
}

// Equaliser texts: decimal comma.
export function eqFreqText(hz: number): string {
  return hz >= 1000 ? `${comma((hz / 1000).toFixed(2))} kHz` : `${Math.round(hz)} Hz`
}
export const eqGainText = (db: number) => `${db > 0 ? '+' : ''}${comma(db.toFixed(1))} dB`
export const qText = (q: number) => comma(q.toFixed(2))
export const bandStatus = (i: number, hz: number, db: number) => `B${i + 1} : ${eqFreqText(hz)} | ${eqGainText(db)}`
export const qStatus = (i: number, q: number) => `B${i + 1} : Q ${qText(q)}`
// Cut bands have no gain; each band keeps one of the eight track colours.
export const isCutBand = (b: EqBand | undefined) => b?.band_type === 'low_cut' || b?.band_type === 'high_cut'
export const bandColor = (i: number) => `var(--track-${(i % 8) + 1})`
// A band's six engine parameters as one edit.
export const eqBandValues = (i: number, band: EqBand): Record<string, number> => Object.fromEntries(encodeEqBand(i, band).map((e) => [e.param, e.value]))

/** A wheel notch on Q: 0.2 (0.05 fine), up when the notch goes away from the user. */
export function wheelQ(q: number, deltaY: number, fine: boolean): number {
  const step = (fine ? 0.05 : 0.2) * (deltaY < 0 ? 1 : -1)
  return Math.round(clamp(q + step, 0.2, 12) * 100) / 100
}

// Curve geometry of the equaliser drawing (900 × 240).
export const EQ_PLOT = { left: 36, top: 10, width: 840, height: 196 }
export const eqX = (hz: number) => EQ_PLOT.left + axis.freqToX(hz, EQ_PLOT.width)
export const eqY = (db: number) => axis.dbToY(db, EQ_PLOT.top, EQ_PLOT.height)
export const eqLevelY = (db: number) => axis.spectrumDbToY(db, EQ_PLOT.top, EQ_PLOT.height)
export const eqFreqAt = (x: number) => axis.xToFreq(x - EQ_PLOT.left, EQ_PLOT.width)
export const eqGainAt = (y: number) => axis.yToDb(y, EQ_PLOT.top, EQ_PLOT.height)
export const gridLabel = (hz: number) => (hz >= 1000 ? `${hz / 1000}k` : String(hz))

/** Peaks falling 0.25 dB an update, never below the new level. */
export function nextPeaks(previous: readonly number[], post: readonly number[]): number[] {
  return post.map((v, i) => Math.max(v, (previous[i] ?? -120) - 0.25))
}

// Compressor texts: decimal comma.
export const thresholdText = (db: number) => `${comma(db.toFixed(1))} dB`
export const ratioText = (r: number) => (r <= 0 ? '∞ : 1' : `${comma(r.toFixed(1))} : 1`)
export const attackText = (ms: number) => (ms < 1 ? `${Math.round(ms * 1000)} µs` : `${comma(ms.toFixed(1))} ms`)
export const releaseText = (ms: number) => `${Math.round(ms)} ms`
export const kneeText = (db: number, hard: string) => (db <= 0 ? hard : `${comma(db.toFixed(1))} dB`)
export const makeupText = (db: number) => `+${comma(db.toFixed(1))} dB`
export const mixText = (v: number) => `${Math.round(v * 100)} %`
export const keyHpfText = (hz: number, off: string) => (hz <= 0 ? off : `${Math.round(hz)} Hz`)
export const grText = (db: number) => `${comma(db.toFixed(1))} dB`

export interface CompParams { threshold: number; ratio: number; knee: number }

/** Gain reduction of the static curve at input level x dB. */
export function compReduction(x: number, { threshold, ratio, knee }: CompParams): number {
  const s = 1 - 1 / (ratio > 0 ? ratio : 1e6)
  const over = x - threshold
  if (knee <= 0) return over > 0 ? over * s : 0
  const h = knee / 2
  if (over <= -h) return 0
  if (over >= h) return over * s
  return (s * (over + h) ** 2) / (2 * knee)
}

export function transferCurve(p: CompParams): { input: number; output: number }[] {
  return Array.from({ length: 100 }, (_, i) => {
    const input = -60 + (60 * i) / 99
    return { input, output: input - compReduction(input, p) }
  })
}

// The compressor's square graphs (176 × 176): plot at 25, 20, size 126.
export const COMP_PLOT = { left: 25, top: 20, size: 126 }
export const levelX = (db: number) => COMP_PLOT.left + ((db + 60) / 60) * COMP_PLOT.size
export const levelY = (db: number) => COMP_PLOT.top + COMP_PLOT.size - ((db + 60) / 60) * COMP_PLOT.size
/** The gain-reduction trace, drawn down from the top like its grid. */
export const grY = (gr: number) => COMP_PLOT.top + clamp(gr / 24, 0, 1) * COMP_PLOT.size
export const handleDb = (x: number) => clamp(((x - COMP_PLOT.left) / COMP_PLOT.size) * 60 - 60, -60, 0)
export const round1 = (v: number) => Math.round(v * 10) / 10

// Reverb decay.
export const decayTime = (size: number) => 0.25 + clamp(size, 0, 1) * 7.75
export const preDelayS = (ms: number) => clamp(ms, 0, 200) / 1000

export function reverbLevel(t: number, r: Pick<Reverb, 'size' | 'damping' | 'pre_delay_ms'>): number {
  const p = preDelayS(r.pre_delay_ms)
  if (t < p) return -60
  const rest = t - p
  if (rest <= 0) return 0
  return Math.max(-60, -60 * (rest / decayTime(r.size)) * (1 + 0.35 * clamp(r.damping, 0, 1)))
}

export function reverbCurve(r: Pick<Reverb, 'size' | 'damping' | 'pre_delay_ms'>): { t: number; db: number }[] {
  return Array.from({ length: 160 }, (_, i) => {
    const t = (8 * i) / 159
    return { t, db: reverbLevel(t, r) }
  })
}
export const reverbX = (t: number) => 36 + (t / 8) * 560
export const reverbY = (db: number) => 10 + (-db / 60) * 170

// Convolver impulse.
export type Space = 'room' | 'plate' | 'hall' | 'file'
export function impulseSpace(path: string | undefined | null): Space {
  const p = path ?? ''
  if (p === '') return 'room'
  const m = /^builtin:(room|plate|hall)$/.exec(p)
  return m ? (m[1] as Space) : 'file'
}
export const isWavPath = (text: string) => /\.wav$/i.test(text)

// Presets.
type StoredParams = unknown
export function paramMap(params: StoredParams): Record<string, number> {
  const out: Record<string, number> = {}
  if (!Array.isArray(params)) return out
  for (const e of params) {
    if (Array.isArray(e) && typeof e[0] === 'string' && typeof e[1] === 'number') out[e[0]] = e[1]
    else if (e && typeof e === 'object') {
      const { param, id, value } = e as { param?: unknown; id?: unknown; value?: unknown }
      const name = typeof param === 'string' ? param : typeof id === 'string' ? id : undefined
      if (name !== undefined && typeof value === 'number') out[name] = value
    }
  }
  return out
}

/** Whether the current values left the loaded preset: a parameter missing or off by more than 1e-6. */
export function presetModified(preset: { params?: StoredParams } | null | undefined, current: Record<string, number>): boolean {
  if (!preset) return false
  return Object.entries(paramMap(preset.params)).some(([k, v]) => !(k in current) || Math.abs(current[k]! - v) > 1e-6)
}

// Automation.
export interface AutoPoint { position_s: number; value: number }
export interface AutoLane { target?: string; points?: AutoPoint[] }

export function automationValueAt(points: readonly AutoPoint[], at: number): number | undefined {
  if (points.length === 0) return undefined
  const first = points[0]!
  const last = points[points.length - 1]!
  if (at <= first.position_s) return first.value
  if (at >= last.position_s) return last.value
  for (let i = 1; i < points.length; i++) {
    const b = points[i]!
    if (b.position_s >= at) {
      const a = points[i - 1]!
      const span = b.position_s - a.position_s
      return span > 0 ? a.value + ((b.value - a.value) * (at - a.position_s)) / span : b.value
    }
  }
  return last.value
}

export function insertLanes(lanes: readonly AutoLane[] | undefined, insertId: string): AutoLane[] {
  const prefix = `insert:${insertId}:`
  return (lanes ?? []).filter((l) => typeof l.target === 'string' && l.target.startsWith(prefix) && (l.points?.length ?? 0) > 0)
}

export function automatedValues(lanes: readonly AutoLane[] | undefined, insertId: string, at: number): Record<string, number> {
  const out: Record<string, number> = {}
  const prefix = `insert:${insertId}:`
  for (const lane of insertLanes(lanes, insertId)) {
    const v = automationValueAt(lane.points!, at)
    if (v !== undefined) out[lane.target!.slice(prefix.length)] = v
  }
  return out
}

/** The plug-in's name: the path's last part without ".vst3". */
export function pluginName(path: string | undefined | null): string {
  const last = (path ?? '').split(/[\\/]/).filter(Boolean).pop() ?? ''
  return last.replace(/\.vst3$/i, '')
}
