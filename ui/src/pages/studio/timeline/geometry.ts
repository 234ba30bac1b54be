// Time geometry of the timeline: bars, seconds and pixels, snapping, grid lines, labels and zoom.
import { gridBeats, type TempoMap } from '@/shared/music/tempo_map'

export const PX_MIN = 1
export const PX_MAX = 2000
export const MIN_DURATION_S = 60
export const MIN_BAR_SPACING = 16
export const MIN_BEAT_SPACING = 12
export const MAX_BAR_STEP = 256

export const clampPps = (pps: number) => Math.min(PX_MAX, Math.max(PX_MIN, Number.isFinite(pps) ? pps : PX_MIN))

/** Snaps a bar to a grid at a given number of beats per bar. */
export function snapBar(bar: number, grid: string, beatsPerBar = 4): number {
  if (grid === 'free') return bar
  if (grid === 'bar') return Math.round(bar - 1) + 1
  const step = gridBeats(grid) || 1
  return (Math.round(((bar - 1) * beatsPerBar) / step) * step) / beatsPerBar + 1
}

export interface ClipSpan { to_bar?: number }

/** The last used bar: loop end, else selection end, else 1, and the end of the last clip. */
export function lastUsedBar(loopEnd: number | null, selectionEnd: number | null, clipEnds: readonly number[]): number {
  // A loop, not a spread: a song's clip ends can outnumber the arguments a call may take.
  let last = Math.max(loopEnd ?? selectionEnd ?? 1, 1)
  for (const b of clipEnds) if (Number.isFinite(b) && b > last) last = b
  return last
}

/** The timeline's duration: content seconds, the time of bar (last + 4) and at least 60 s. */
export function contentDuration(map: TempoMap, lastBar: number, contentSeconds: number): number {
  return Math.max(contentSeconds || 0, map.secondsAtBar(lastBar + 4), MIN_DURATION_S)
}

/** The narrowest bar of the song in pixels, over its first `bars` bars. */
export function narrowestBar(map: TempoMap, pps: number, bars: number): number {
  if (!map.changes) return (map.secondsAtBar(2) - map.secondsAtBar(1)) * pps
  let narrowest = Infinity
  for (let bar = 1; bar <= Math.max(1, bars); bar++) narrowest = Math.min(narrowest, (map.secondsAtBar(bar + 1) - map.secondsAtBar(bar)) * pps)
  return narrowest
}

export function labelStep(barPixels: number): number {
  if (barPixels > 40) return 1
  if (barPixels > 12) return 4
  return 8
}

export interface GridStyle { bars: string; beats: string; barStep: number }

const line = (x: number) => `M${Math.round(x) + 0.5} 0V1`

/** Bar lines every `barStep` bars (doubling below 16 px) and beat lines where a beat has 12 px. */
export function gridLines(map: TempoMap, pps: number, barCount: number): GridStyle {
  const narrowest = narrowestBar(map, pps, barCount)
  let step = 1
  while (step * narrowest < MIN_BAR_SPACING && step < MAX_BAR_STEP) step *= 2
  const bars: string[] = []
  const beats: string[] = []
  for (let bar = 1; bar <= barCount + 1; bar += step) {
    const x = map.secondsAtBar(bar) * pps
    bars.push(line(x))
    if (step !== 1 || bar > barCount) continue
    const n = map.numeratorAtBar(bar)
    const beatAt = map.beatAtBar(bar)
    const beatPx = (map.secondsAtBeat(beatAt + 1) - map.secondsAtBeat(beatAt)) * pps
    if (beatPx < MIN_BEAT_SPACING) continue
    for (let k = 1; k < n; k++) beats.push(line(map.secondsAtBeat(beatAt + k) * pps))
  }
  return { bars: bars.join(''), beats: beats.join(''), barStep: step }
}

export interface TempoMark { bar: number; label: string }

/** Tempo events after bar 1 or ramping, and signature events after bar 1, by bar. */
export function tempoMarks(map: TempoMap): TempoMark[] {
  if (!map.changes) return []
  const marks: TempoMark[] = []
  for (const t of map.tempoEvents) if (t.bar > 1 || t.ramp) marks.push({ bar: t.bar, label: `♩ ${Math.round(t.bpm)}${t.ramp ? ' ↗' : ''}` })
  for (const s of map.signatureEvents) if (s.bar > 1) marks.push({ bar: s.bar, label: `${s.numerator}/${s.denominator ?? 4}` })
  return marks.sort((a, b) => a.bar - b.bar)
}

/** Zoom keeping the time under `x` at `x`; the new scroll offset is never negative. */
export function zoomAround(pps: number, next: number, scroll: number, x: number): { pps: number; scroll: number } {
  const time = (scroll + x) / pps
  const clamped = clampPps(next)
  return { pps: clamped, scroll: Math.max(0, time * clamped - x) }
}

/** Where a zoom without a pointer is anchored: the cursor when visible, else the middle. */
export function cursorAnchor(cursorSeconds: number, pps: number, scroll: number, viewport: number): number {
  const x = cursorSeconds * pps - scroll
  return x >= 0 && x <= viewport ? x : viewport / 2
}

export const showAllPps = (viewport: number, duration: number) => Math.max(PX_MIN, (viewport - 20) / Math.max(1e-9, duration))
export const selectionPps = (viewport: number, seconds: number) => Math.min(PX_MAX, (viewport - 40) / Math.max(1e-9, seconds))

/** The horizontal wheel amount, and the zoom factor with Ctrl. */
export function wheelAction(e: { deltaX: number; deltaY: number; shiftKey?: boolean; ctrlKey?: boolean; metaKey?: boolean }):
  { kind: 'zoom'; factor: number } | { kind: 'scroll'; dx: number } | null {
  if (e.ctrlKey || e.metaKey) return { kind: 'zoom', factor: e.deltaY < 0 ? 1.25 : 0.8 }
  const dx = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.shiftKey ? e.deltaY : 0
  return dx ? { kind: 'scroll', dx } : null
}

export const wantedPps = (pps: number) => (pps > 120 ? 400 : 50)

/** The visible window in seconds, with 300 px of margin on each side. */
export function visibleWindow(scroll: number, width: number | undefined, pps: number): { from: number; to: number } {
  const w = width && width > 0 ? width : 1500
  return { from: Math.max(0, (scroll - 300) / pps), to: (scroll + w + 300) / pps }
}

/** The index of the row nearest to y (0 inside a row); ties keep the first; -1 without rows. */
export function nearestRow(rows: readonly { top: number; height: number }[], y: number): number {
  let best = -1
  let distance = Infinity
  rows.forEach((r, i) => {
    const d = y < r.top ? r.top - y : y > r.top + r.height ? y - (r.top + r.height) : 0
    if (d < distance) {
      distance = d
      best = i
    }
  })
  return best
}
