// Waveform paths of a clip's peak envelopes, and the live take folded into the loop window.

export const MAX_VALUES = 16000
export const LIVE_RATE = 50

/** Absolute values, reduced to at most 16000 by keeping each run's maximum. */
export function reducePeaks(values: readonly number[]): number[] {
  const abs = values.map((v) => Math.abs(Number(v) || 0))
  if (abs.length <= MAX_VALUES) return abs
  const run = Math.ceil(abs.length / MAX_VALUES)
  const out: number[] = []
  for (let i = 0; i < abs.length; i += run) {
    let max = 0
    for (let j = i; j < Math.min(abs.length, i + run); j++) max = Math.max(max, abs[j]!)
    out.push(max)
  }
  return out
}

/** A waveform's height: its parent's height less its offset inside it (at least 1), else the given one. */
export function waveformHeight(parentHeight: number | null | undefined, offset: number, given: number): number {
  return parentHeight && parentHeight > 0 ? Math.max(1, Math.round(parentHeight - offset)) : given
}

export interface WaveformLane { centre: number; body: string; upper: string; lower: string }

const fixed = (v: number) => Math.round(v * 10) / 10

/** A lane's outline: its centre, and per point its x and half height, rounded to 0.1 px. */
export interface WaveformShape { centre: number; xs: Float64Array; ys: Float64Array }

/** One lane per channel; nothing for lanes under 4 px or an empty duration. */
export function waveformShapes(
  channels: readonly (readonly number[])[], duration: number, pps: number, height: number,
  gainDb = 0, scale: 'absolute' | 'normalized' = 'absolute',
): WaveformShape[] {
  if (!(duration > 0) || !channels.length) return []
  const lane = channels.length >= 2 ? Math.floor(height / 2) : height
  if (lane < 4) return []
  const reduced = channels.map(reducePeaks)
  let largest = 1e-9
  for (const values of reduced) for (const v of values) if (v > largest) largest = v
  const gain = scale === 'normalized' ? 1 / largest : 10 ** (gainDb / 20)
  const width = Math.max(1, duration * pps)
  const h = lane / 2 - 2
  return reduced.map((raw, index) => {
    const values = raw.length === 1 ? [raw[0]!, raw[0]!] : raw
    const centre = channels.length >= 2 ? index * lane + lane / 2 : height / 2
    const n = values.length
    const xs = new Float64Array(n)
    const ys = new Float64Array(n)
    for (let k = 0; k < n; k++) {
      xs[k] = fixed((n > 1 ? k / (n - 1) : 0) * width)
      ys[k] = fixed(Math.min(h, Math.max(0.5, values[k]! * gain * h)))
    }
    return { centre, xs, ys }
  })
}

/** One lane per channel as SVG paths: the filled body, its upper and its lower edge. */
export function waveformLanes(
  channels: readonly (readonly number[])[], duration: number, pps: number, height: number,
  gainDb = 0, scale: 'absolute' | 'normalized' = 'absolute',
): WaveformLane[] {
  return waveformShapes(channels, duration, pps, height, gainDb, scale).map(({ centre, xs, ys }) => {
    const points = Array.from(xs, (x, k) => [x, ys[k]!] as const)
    const upper = points.map(([x, y], k) => `${k ? 'L' : 'M'}${x},${fixed(centre - y)}`).join('')
    const lowerBack = [...points].reverse().map(([x, y]) => `L${x},${fixed(centre + y)}`).join('')
    const lower = points.map(([x, y], k) => `${k ? 'L' : 'M'}${x},${fixed(centre + y)}`).join('')
    return { centre, body: `${upper}${lowerBack}Z`, upper, lower }
  })
}

export interface LiveTake { track: string; start_s: number; capture_id: string | number | null; peaks: number[]; peaks_channels: number[][] }

/** The part of a live take shown while looping: the current pass, from the loop start. */
export function foldLiveTake(take: LiveTake, loop: { start: number; end: number } | null): { start_s: number; peaks: number[]; peaks_channels: number[][] } {
  if (!loop || !(loop.end > loop.start)) return { start_s: take.start_s, peaks: take.peaks, peaks_channels: take.peaks_channels }
  const cut = (drop: number) => ({ peaks: take.peaks.slice(drop), peaks_channels: take.peaks_channels.map((c) => c.slice(drop)) })
  let start = take.start_s
  let dropped = 0
  if (start < loop.start) {
    dropped = Math.round((loop.start - start) * LIVE_RATE)
    start = loop.start
  }
  const count = take.peaks.length - dropped
  const end = start + count / LIVE_RATE
  if (end <= loop.end) return { start_s: start, ...cut(dropped) }
  const length = loop.end - loop.start
  const pass = loop.start + Math.floor((end - loop.start) / length) * length
  return { start_s: loop.start, ...cut(dropped + Math.round((pass - start) * LIVE_RATE)) }
}
