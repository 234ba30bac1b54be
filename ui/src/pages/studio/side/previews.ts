// The takes tab: grouping, filtering and the waveform columns of a take.

export interface Preview { track: string; take: number; file?: string; date?: string; duration_s?: number; peaks?: number[]; heard?: boolean }
export interface Audition { track?: string; take?: number; playing?: boolean; position_s?: number; duration_s?: number }

export function previewLabel(p: Preview): string {
  return `${(p.file ?? '').split(/[\\/]/).pop() ?? ''} #${p.take}`
}

export function previewMatches(p: Preview, filter: string): boolean {
  const f = filter.trim().toLowerCase()
  if (!f) return true
  return [p.track, previewLabel(p), p.date ?? ''].some((text) => text.toLowerCase().includes(f))
}

export function groupPreviews(list: readonly Preview[], filter: string): { track: string; previews: Preview[] }[] {
  const groups: { track: string; previews: Preview[] }[] = []
  for (const p of list) {
    if (!previewMatches(p, filter)) continue
    let group = groups.find((g) => g.track === p.track)
    if (!group) groups.push((group = { track: p.track, previews: [] }))
    group.previews.push(p)
  }
  return groups
}

export function durationText(seconds: number | undefined): string {
  const total = Math.round(Math.max(0, Number(seconds) || 0))
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`
}

/** The row's button: stop the playing target, resume a paused one, else play. */
export function auditionAction(p: Preview, audition: Audition | null): 'stop' | 'resume' | 'play' {
  const target = !!audition && audition.track === p.track && audition.take === p.take
  if (target && audition!.playing) return 'stop'
  return target ? 'resume' : 'play'
}

export function waveformWidth(duration: number | undefined): number {
  return Math.max(20, Math.round((Number(duration) || 0) * 3))
}

/** Half-heights of each column of a 26 px high waveform. */
export function waveformColumns(peaks: readonly number[], width: number, height = 26): number[] {
  const n = peaks.length
  const largest = Math.max(1e-6, ...peaks.map((p) => Math.abs(p)))
  const ratio = n / width
  const columns: number[] = []
  for (let x = 0; x < width; x++) {
    const from = Math.floor(x * ratio)
    const to = Math.min(Math.floor((x + 1) * ratio), n)
    let max = 0
    for (let i = from; i < to; i++) max = Math.max(max, Math.abs(peaks[i]!))
    columns.push(Math.max(0.5, (max / largest) * (height / 2 - 1)))
  }
  return columns
}
