// Automation lanes: targets, curve geometry and reading, and merging a written pass.

export interface AutomationPoint { position_s: number; value: number }
export interface AutomationTarget { id: string; label: string; min: number; max: number; fallback: number; stepped: boolean; unit?: string }

export const LANE_H = 76

export const FIXED_TARGETS: readonly AutomationTarget[] = [
  { id: 'volume', label: 'automation.volume', min: -60, max: 12, fallback: 0, stepped: false, unit: 'dB' },
  { id: 'pan', label: 'automation.pan', min: -1, max: 1, fallback: 0, stepped: false },
  { id: 'mute', label: 'automation.mute', min: 0, max: 1, fallback: 0, stepped: true },
]

/** The target of an id, a generic one for ids no longer listed (an insert that is gone). */
export function targetOf(id: string, known: readonly AutomationTarget[], points: readonly AutomationPoint[]): AutomationTarget {
  const found = known.find((t) => t.id === id)
  if (found) return found
  const values = points.map((p) => p.value)
  return { id, label: id.split(':').pop() ?? id, min: Math.min(0, ...values), max: Math.max(1, ...values), fallback: points[0]?.value ?? 0, stepped: false }
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

export function yOfValue(v: number, t: AutomationTarget, h = LANE_H): number {
  const span = t.max - t.min || 1
  return h - ((clamp(v, t.min, t.max) - t.min) / span) * h
}

export function valueOfY(y: number, t: AutomationTarget, h = LANE_H): number {
  const v = t.min + (1 - clamp(y, 0, h) / Math.max(1, h)) * (t.max - t.min)
  return t.stepped ? Math.round(v) : v
}

export function valueAt(points: readonly AutomationPoint[], time: number, t: AutomationTarget): number {
  if (!points.length) return t.fallback
  if (time <= points[0]!.position_s) return points[0]!.value
  const last = points[points.length - 1]!
  if (time >= last.position_s) return last.value
  const i = points.findIndex((p) => p.position_s > time)
  const a = points[i - 1]!
  const b = points[i]!
  if (t.stepped) return a.value
  return a.value + ((time - a.position_s) / (b.position_s - a.position_s || 1)) * (b.value - a.value)
}

export function curvePath(points: readonly AutomationPoint[], t: AutomationTarget, pps: number, width: number, h = LANE_H): string {
  if (!points.length) return `M0,${yOfValue(t.fallback, t, h)}L${width},${yOfValue(t.fallback, t, h)}`
  let d = `M0,${yOfValue(points[0]!.value, t, h)}`
  let previous = points[0]!.value
  for (const p of points) {
    const x = p.position_s * pps
    if (t.stepped) d += `L${x},${yOfValue(previous, t, h)}`
    d += `L${x},${yOfValue(p.value, t, h)}`
    previous = p.value
  }
  return d + `L${width},${yOfValue(previous, t, h)}`
}

/** Keeps a point when it moved by more than 1/500 of the range; the last one always. */
export function thinPass(pass: readonly AutomationPoint[], t: AutomationTarget): AutomationPoint[] {
  const out: AutomationPoint[] = []
  const step = (t.max - t.min) / 500
  pass.forEach((p, i) => {
    const last = out[out.length - 1]
    if (!last || Math.abs(p.value - last.value) > step || i === pass.length - 1) out.push(p)
  })
  return out
}

/** A written pass merged into the lane's points, as Touch or Latch leaves them. */
export function mergePass(
  old: readonly AutomationPoint[], pass: readonly AutomationPoint[], t: AutomationTarget, mode: 'touch' | 'latch', releaseTime = 0,
): AutomationPoint[] {
  if (!pass.length) return [...old]
  const a = pass[0]!.position_s
  const lastPass = pass[pass.length - 1]!
  const e = mode === 'latch' ? Math.max(lastPass.position_s, releaseTime) : lastPass.position_s
  const out: AutomationPoint[] = old.filter((p) => p.position_s < a)
  if (out.length) out.push({ position_s: a, value: valueAt(old, a, t) })
  out.push(...pass)
  if (mode === 'latch') {
    if (e > lastPass.position_s) out.push({ position_s: e, value: lastPass.value })
    out.push(...old.filter((p) => p.position_s > e))
  } else {
    out.push({ position_s: e + 0.05, value: valueAt(old, e + 0.05, t) })
    out.push(...old.filter((p) => p.position_s > e + 0.05))
  }
  return out.sort((x, y) => x.position_s - y.position_s)
}

/** A dragged point stays between its neighbours' times. */
export function clampDrag(points: readonly AutomationPoint[], index: number, time: number): number {
  const lo = index > 0 ? points[index - 1]!.position_s : 0
  const hi = index < points.length - 1 ? points[index + 1]!.position_s : Infinity
  return clamp(Math.max(0, time), lo, hi)
}

export function playedText(value: number, t: AutomationTarget): string {
  const digits = t.stepped || Math.abs(value) >= 100 ? 0 : Math.abs(value) >= 10 ? 1 : 2
  const text = value.toFixed(digits).replace('.', ',')
  return t.unit ? `${text} ${t.unit}` : text
}

export function matchTargets(targets: readonly AutomationTarget[], query: string, label: (t: AutomationTarget) => string): { shown: AutomationTarget[]; more: number } {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean)
  const all = targets.filter((t) => words.every((w) => label(t).toLowerCase().includes(w)))
  return { shown: all.slice(0, 60), more: Math.max(0, all.length - 60) }
}

interface LiveParameter { id?: unknown; name?: unknown; value?: unknown; min?: unknown; max?: unknown; unit?: unknown }
const finite = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d)

function parameterTarget(id: string, label: string, p: LiveParameter): AutomationTarget {
  const min = finite(p.min, 0)
  const max = Math.max(min, finite(p.max, 1))
  const unit = typeof p.unit === 'string' && p.unit.trim() ? p.unit.trim() : undefined
  return { id, label, min, max, fallback: finite(p.value, min), stepped: false, ...(unit ? { unit } : {}) }
}

/** One target per parameter of each live insert: "insert:<insert>:<parameter>", labelled "KIND · name". */
export function insertTargets(inserts: readonly { id?: unknown; kind?: unknown; parameters?: unknown }[]): AutomationTarget[] {
  const out: AutomationTarget[] = []
  for (const insert of inserts) {
    if (insert.id === undefined || insert.id === null || !Array.isArray(insert.parameters)) continue
    const kind = String(insert.kind ?? '').toUpperCase()
    for (const p of insert.parameters as LiveParameter[]) {
      if (p?.id === undefined || p.id === null) continue
      out.push(parameterTarget(`insert:${String(insert.id)}:${String(p.id)}`, `${kind} · ${String(p.name ?? p.id)}`, p))
    }
  }
  return out
}
