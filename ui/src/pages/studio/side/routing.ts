// The routing tab: a track's kind, its input choices and the changes they send.

export interface RoutedTrack { name: string; kind?: string; channels?: number; input?: number | null; input_right?: number | null; channel?: number | null }

export type RoutingKind = 'instrument' | 'stereo' | 'mono'

export function routingKind(track: RoutedTrack): RoutingKind {
  if (track.kind === 'instrument') return 'instrument'
  return track.channels === 2 ? 'stereo' : 'mono'
}

/** Inputs 1 .. min(16, max(2, inputCount)). */
export function inputChoices(inputCount: number): number[] {
  const n = Math.min(16, Math.max(2, Math.floor(inputCount) || 0))
  return Array.from({ length: n }, (_, i) => i + 1)
}

export function monoInput(track: RoutedTrack): number {
  if (track.kind === 'instrument') return 0
  const input = Number(track.input)
  return Number.isFinite(input) && input >= 0 && track.input !== null && track.input !== undefined ? input : 1
}

export function stereoPair(track: RoutedTrack): [number, number] {
  const left = Number(track.input)
  if (track.input === null || track.input === undefined || !Number.isFinite(left) || left <= 0) return [1, 2]
  const right = Number(track.input_right)
  return [left, Number.isFinite(right) && right > 0 ? right : left + 1]
}

/** The change a stereo pair sends, or nothing when both sides would be equal. */
export function pairChange(left: number, right: number): { input: number; input_right: number } | null {
  return left === right ? null : { input: left, input_right: right }
}

export const needsTwoInputs = (pair: [number, number], inputCount: number) => inputCount < Math.max(...pair)

/** The largest input count of the device list (0 for none). */
export function largestInputs(list: unknown): number {
  if (!Array.isArray(list)) return 0
  return list.reduce((n, d) => Math.max(n, Number((d as { inputs?: number })?.inputs) || 0), 0)
}
