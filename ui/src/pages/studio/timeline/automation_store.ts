// Lanes the user added that hold no points yet, per song and track, for the page's lifetime.
import { reactive } from 'vue'
import { newPass, type WritePass } from './automation_recording'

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

// Write modes and recording passes, per song, track and target, for the page's lifetime.
const passes = reactive(new Map<string, WritePass>())
const passKey = (song: string, track: string, target: string) => `${key(song, track)}\u0000${target}`

export function passOf(song: string, track: string, target: string): WritePass {
  const k = passKey(song, track, target)
  let pass = passes.get(k)
  if (!pass) {
    passes.set(k, newPass())
    pass = passes.get(k)!
  }
  return pass
}

/** Every pass of a song and track, with its target. */
export function passesOf(song: string, track: string): { target: string; pass: WritePass }[] {
  const prefix = `${key(song, track)}\u0000`
  return [...passes].filter(([k]) => k.startsWith(prefix)).map(([k, pass]) => ({ target: k.slice(prefix.length), pass }))
}
