// The studio's screen state and the API it talks to: the types the studio
// and its controllers (transport, settings, export, audio) share.
import type { studioApi } from '@/shared/api/studio_api'
import type { Snapshot } from '../transport/transport_flow'

export type StudioApiLike = typeof studioApi

export interface ScreenState {
  transport: Snapshot
  message: string
  startBar: number
  selectedTrack: string
  armedTracks: string[]
  tool: 'selection' | 'scissors' | 'glue'
  panel: 'mix' | null
  lastTab: string
  activeClip: { track: string; n: number } | null
  routingOpen: boolean
  metronome: boolean
  countIn: boolean
  loop: boolean
  hearPrevious: boolean
  snapping: string
  takes: number
  loopZone: { a: number; b: number } | null
  selection: { a: number; b: number } | null
  selectedClips: { track: string; n: number }[]
  newTrackType: { kind: 'audio' | 'instrument' | 'bus'; channels: 1 | 2 } | null
  sidePanelOpen: boolean
  focusedTrack: string | null
  compare: { track: string; a: number; b: number } | null
  sideTab: 'effects' | 'instruments' | 'previews'
}
