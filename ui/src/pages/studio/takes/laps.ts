// The laps report of a looped take and what the lap picker shows of it.

export interface LapEntry { lap: number; mean_deviation_ms: number | null; deviation_pct: number | null }
export interface LapReport {
  track: string; take: number; from_bar: number; to_bar: number
  best: number | null; on_top: number | null; ranking: LapEntry[]
}
export interface LapChoice { track: string; data: LapReport }

type Loose = Record<string, unknown>

const numberOr = <T>(v: unknown, fallback: T): number | T => (typeof v === 'number' && Number.isFinite(v) ? v : fallback)

/** The backend's answer as a report; missing members as none. */
export function readLapReport(raw: unknown, track: string, take: number): LapReport {
  const a = (raw && typeof raw === 'object' ? raw : {}) as Loose
  const ranking = (Array.isArray(a.ranking) ? a.ranking : []).map((r) => {
    const e = (r ?? {}) as Loose
    return { lap: numberOr(e.lap, 0), mean_deviation_ms: numberOr(e.mean_deviation_ms, null), deviation_pct: numberOr(e.deviation_pct, null) }
  }).filter((e) => e.lap > 0)
  return {
    track: typeof a.track === 'string' ? a.track : track,
    take: numberOr(a.take, take),
    from_bar: numberOr(a.from_bar, 1),
    to_bar: numberOr(a.to_bar, 1),
    best: numberOr(a.best, null),
    on_top: numberOr(a.on_top, null),
    ranking,
  }
}

/** A bar with two decimals, a trailing ".00" left out. */
export function barText(bar: number): string {
  return (Math.round(bar * 100) / 100).toFixed(2).replace(/\.00$/, '')
}

export function titleParams(report: LapReport): { from: string; to: string; count: number } {
  return { from: barText(report.from_bar), to: barText(report.to_bar), count: report.ranking.length }
}

const oneDecimal = (v: number) => String(Math.round(Math.abs(v) * 10) / 10)

/** The deviation's parameters, or null when the lap has no measured mean (shown as "—"). */
export function deviationParams(entry: LapEntry): { ms: string; pct: string } | null {
  if (entry.mean_deviation_ms === null) return null
  return { ms: oneDecimal(entry.mean_deviation_ms), pct: entry.deviation_pct === null ? '—' : String(Math.abs(entry.deviation_pct)) }
}

/** The lap chosen when the picker opens: the best, else the first ranked, else 1. */
export function preselectedLap(report: LapReport): number {
  return report.best ?? report.ranking[0]?.lap ?? 1
}
