// The piano roll's lanes: the lane choices, a lane's points and channel within a clip, values and
// heights, the step curve, setting and removing points, and velocities from the pointer.

export type LaneKind = 'velocity' | 'cc' | 'pitch_bend'
export interface LaneChoice { id: string; label: string; kind: LaneKind; number: number; channel: number }

export const LANES: readonly LaneChoice[] = [
  { id: 'velocity', label: 'piano.lane_velocity', kind: 'velocity', number: 0, channel: 0 },
  { id: 'sustain', label: 'piano.lane_sustain', kind: 'cc', number: 64, channel: 0 },
  { id: 'modulation', label: 'piano.lane_modulation', kind: 'cc', number: 1, channel: 0 },
  { id: 'volume', label: 'piano.lane_volume', kind: 'cc', number: 7, channel: 0 },
  { id: 'expression', label: 'piano.lane_expression', kind: 'cc', number: 11, channel: 0 },
  { id: 'pitch_bend', label: 'piano.lane_pitch_bend', kind: 'pitch_bend', number: 0, channel: 0 },
]

/** A controller point as the clip keeps it. */
export interface ControllerPoint { start_beat: number; kind: string; value: number; number?: number; channel?: number }
export interface LanePoint { beat: number; value: number }

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
const round4 = (v: number) => Math.round(v * 1e4) / 1e4
const EPSILON = 1e-6

export function range(kind: string): { low: number; high: number } {
  return kind === 'pitch_bend' ? { low: -1, high: 1 } : { low: 0, high: 127 }
}

const matches = (p: ControllerPoint, lane: LaneChoice) => p.kind === lane.kind && (lane.kind !== 'cc' || (p.number ?? 0) === lane.number)

/** The lane's channel in a clip: the first point of its kind and number on any channel, else the default. */
export function laneChannel(points: readonly ControllerPoint[], lane: LaneChoice): number {
  return points.find((p) => matches(p, lane))?.channel ?? lane.channel
}

/** The lane's points within a clip, on the lane's channel, by beat. */
export function lanePoints(points: readonly ControllerPoint[], lane: LaneChoice): LanePoint[] {
  const channel = laneChannel(points, lane)
  return points
    .filter((p) => matches(p, lane) && (p.channel ?? 0) === channel)
    .map((p) => ({ beat: p.start_beat, value: p.value }))
    .sort((a, b) => a.beat - b.beat)
}

/** The y of a value in a lane H px high. */
export function valueY(value: number, kind: string, height: number): number {
  const { low, high } = range(kind)
  const a = (clamp(value, low, high) - low) / (high - low)
  return height - 3 - a * Math.max(1, height - 6)
}

/** The value under a pointer height. */
export function valueAtY(y: number, kind: string, height: number): number {
  const r = clamp((height - 3 - y) / Math.max(1, height - 6), 0, 1)
  return kind === 'pitch_bend' ? round4(r * 2 - 1) : Math.round(r * 127)
}

/** A press on the ground of a clip: its beat within the clip on a quarter beat. */
export function groundBeat(beatInClip: number, clipBeats: number): number {
  const inside = clamp(beatInClip, 0, clipBeats)
  return clamp(Math.round(inside * 4) / 4, 0, clipBeats)
}

/** The lane with a point set: it replaces any point within 1e-6 beat; sorted by beat. */
export function setPoint(points: readonly LanePoint[], beat: number, value: number, kind: string): LanePoint[] {
  const { low, high } = range(kind)
  const point = { beat: round4(Math.max(0, beat)), value: clamp(value, low, high) }
  return [...points.filter((p) => Math.abs(p.beat - point.beat) > EPSILON), point].sort((a, b) => a.beat - b.beat)
}

export function removePoint(points: readonly LanePoint[], beat: number): LanePoint[] {
  return points.filter((p) => Math.abs(p.beat - beat) > EPSILON)
}

/** The clip's controller points with the lane's points replaced by the given ones. */
export function withLane(points: readonly ControllerPoint[], lane: LaneChoice, channel: number, next: readonly LanePoint[]): ControllerPoint[] {
  const others = points.filter((p) => !(matches(p, lane) && (p.channel ?? 0) === channel))
  return [...others, ...next.map((p) => ({ start_beat: p.beat, kind: lane.kind, value: p.value, number: lane.kind === 'cc' ? lane.number : 0, channel }))]
}

/** The step line of a lane over a clip from x0 to x1 (pixels), as an SVG path. */
export function stepPath(points: readonly LanePoint[], kind: string, height: number, x0: number, x1: number, xOf: (beat: number) => number): string {
  if (!points.length) return ''
  const y = (v: number) => valueY(v, kind, height).toFixed(2)
  let d = `M${x0.toFixed(2)},${y(points[0]!.value)} H${xOf(points[0]!.beat).toFixed(2)}`
  for (let i = 1; i < points.length; i++) d += ` H${xOf(points[i]!.beat).toFixed(2)} V${y(points[i]!.value)}`
  return `${d} H${x1.toFixed(2)}`
}

/** The velocity under the pointer in the velocity lane; 100 when the lane has no box yet. */
export function velocityAt(laneBottom: number | undefined, laneHeight: number, pointerY: number): number {
  if (laneBottom === undefined) return 100
  return clamp(Math.round(((laneBottom - pointerY) / Math.max(1, laneHeight - 4)) * 127), 1, 127)
}

/** The height of a velocity bar. */
export const velocityHeight = (velocity: number, laneHeight: number) => Math.max(2, (velocity / 127) * (laneHeight - 6))
