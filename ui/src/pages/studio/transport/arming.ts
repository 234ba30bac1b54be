// Armed tracks and the sound-card inputs they record from.

export interface ArmTrack {
  name: string
  kind?: string
  channels?: number
  input?: number | null
  input_right?: number | null
  input_source?: string | null
  [member: string]: unknown
}

export interface ArmedRoute { track: string; output: string }

export const MAX_ARMED = 16

export function inputSourceText(track: ArmTrack): string {
  if (track.input_source) return track.input_source
  const input = Number(track.input ?? 0) || 0
  if (track.channels === 2) {
    if (input === 0) return 'stereo'
    const right = Number(track.input_right ?? 0) || input + 1
    return `${input}+${right}`
  }
  return String(input === 0 ? 1 : input)
}

export function inputChannels(track: ArmTrack): number[] {
  if (track.kind === 'instrument') return []
  const source = inputSourceText(track)
  if (source === 'stereo') return [1, 2]
  return source.split('+').map((part) => Number(part)).filter((n) => Number.isFinite(n))
}

function overlaps(a: readonly number[], b: readonly number[]): boolean {
  return a.some((channel) => b.includes(channel))
}

/** One route per armed track, or null when the arm list cannot record as it stands. */
export function armedRoutes(armed: readonly string[], tracks: readonly ArmTrack[]): ArmedRoute[] | null {
  if (armed.length === 0 || armed.length > MAX_ARMED) return null
  const routes: ArmedRoute[] = []
  const used: number[] = []
  for (const name of armed) {
    const track = tracks.find((t) => t.name === name)
    if (!track) return null
    if (track.kind === 'instrument') {
      routes.push({ track: name, output: 'midi' })
      continue
    }
    const channels = inputChannels(track)
    if (overlaps(channels, used)) return null
    used.push(...channels)
    routes.push({ track: name, output: inputSourceText(track) })
  }
  return routes
}

/** Arms or disarms a track; arming drops every armed track sharing one of its inputs. */
export function toggleArm(armed: readonly string[], name: string, tracks: readonly ArmTrack[]): string[] {
  const track = tracks.find((t) => t.name === name)
  if (!track) return [...armed]
  if (armed.includes(name)) return armed.filter((n) => n !== name)
  const channels = inputChannels(track)
  const kept = armed.filter((other) => {
    const t = tracks.find((x) => x.name === other)
    return !t || !overlaps(inputChannels(t), channels)
  })
  return [...kept, name]
}

/** Keeps, in order and with the preferred track first, each existing track clashing with none kept. */
export function revalidateArms(armed: readonly string[], tracks: readonly ArmTrack[], preferred?: string): string[] {
  const order = preferred && armed.includes(preferred) ? [preferred, ...armed.filter((n) => n !== preferred)] : [...armed]
  const kept: string[] = []
  const used: number[] = []
  for (const name of order) {
    const track = tracks.find((t) => t.name === name)
    if (!track || kept.includes(name)) continue
    const channels = inputChannels(track)
    if (overlaps(channels, used)) continue
    used.push(...channels)
    kept.push(name)
  }
  return kept
}

/** The transport bar's label of a route's input. */
export function routeInputLabel(route: ArmedRoute): string {
  return route.output === 'stereo' ? '1+2' : route.output
}
