// Lanes the user added that hold no points yet, per song and track, for the page's lifetime.
import { reactive } from 'vue'

const extra = reactive(new Map<string, string[]>())
const key = (song: string, track: string) => `${song}\u0000${track}`

export function extraLanes(song: string, track: string): string[] {
  return extra.get(key(song, track)) ?? []
}

export function addExtraLane(song: string, track: string, id: string): void {
  const list = extraLanes(song, track)
  if (!list.includes(id)) extra.set(key(song, track), [...list, id])
}

export function dropExtraLane(song: string, track: string, id: string): void {
  extra.set(key(song, track), extraLanes(song, track).filter((x) => x !== id))
}
