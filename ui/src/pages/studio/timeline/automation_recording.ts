// Writing an automation lane while the song plays: the slider's moves become a pass that Touch
// writes on release and Latch writes when playback stops.
import { mergePass, thinPass, type AutomationPoint, type AutomationTarget } from './automation'

export type AutomationMode = 'read' | 'touch' | 'latch'

export interface WritePass {
  mode: AutomationMode
  points: AutomationPoint[]
  /** Latch: released, holding its last value until playback stops. */
  latching: boolean
  /** Latch: the latest transport position seen since the release. */
  latest: number
}

export const newPass = (mode: AutomationMode = 'read'): WritePass => ({ mode, points: [], latching: false, latest: 0 })

/** A slider move: kept while playing in Touch or Latch at a known position. */
export function recordMove(pass: WritePass, value: number, playing: boolean, position: number | null | undefined): boolean {
  if (pass.mode === 'read' || !playing || typeof position !== 'number' || !Number.isFinite(position)) return false
  pass.points.push({ position_s: Math.max(0, position), value })
  pass.latest = Math.max(pass.latest, position)
  return true
}

/** The transport moved: a latching pass remembers how far it got. */
export function followPosition(pass: WritePass, position: number | null | undefined): void {
  if (pass.latching && typeof position === 'number' && Number.isFinite(position)) pass.latest = Math.max(pass.latest, position)
}

/** The slider was let go: Touch gives the lane's new points at once; Latch starts latching. */
export function releaseSlider(pass: WritePass, old: readonly AutomationPoint[], target: AutomationTarget): AutomationPoint[] | null {
  if (!pass.points.length) return null
  if (pass.mode === 'latch') {
    pass.latching = true
    return null
  }
  if (pass.mode !== 'touch') return null
  const merged = mergePass(old, thinPass(pass.points, target), target, 'touch')
  pass.points = []
  return merged
}

/** Playback stopped: a latching pass gives the lane's new points, held to the latest position seen. */
export function playbackStopped(pass: WritePass, old: readonly AutomationPoint[], target: AutomationTarget): AutomationPoint[] | null {
  if (pass.mode !== 'latch' || !pass.points.length) {
    pass.points = []
    pass.latching = false
    return null
  }
  const merged = mergePass(old, thinPass(pass.points, target), target, 'latch', pass.latest)
  pass.points = []
  pass.latching = false
  pass.latest = 0
  return merged
}

/** The slider's step: 1 for stepped targets, else 1/200 of the range. */
export const sliderStep = (t: AutomationTarget) => (t.stepped ? 1 : (t.max - t.min) / 200)
