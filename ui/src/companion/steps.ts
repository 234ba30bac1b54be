// Step writing's arithmetic: grids, the clip under the cursor and the notes a step writes.
import type { MidiNote } from '@/shared/music/notes'

export const STEP_GRIDS = ['quarter', 'eighth', 'sixteenth', 'dotted', 'triplet'] as const
export type StepGrid = (typeof STEP_GRIDS)[number]

const BEATS: Record<StepGrid, number> = { quarter: 1, eighth: 1 / 2, sixteenth: 1 / 4, dotted: 3 / 4, triplet: 1 / 3 }
export const stepBeats = (grid: StepGrid) => BEATS[grid] ?? 1

export const TOLERANCE = 1 / 96
export const round4 = (v: number) => Math.round(v * 1e4) / 1e4

export interface StepClip { n: number; from_bar: number; to_bar: number; name?: string; notes?: MidiNote[] }

/** The cursor (beats) for a transport position, or null when it is already close enough. */
export function followedCursor(cursor: number, seconds: number, bpm: number): number | null {
  const next = round4((Math.max(0, seconds) * Math.max(1, bpm)) / 60)
  return Math.abs(next - cursor) > TOLERANCE ? next : null
}

/** The clip whose span in beats holds the cursor, both bounds lowered by 1/96 beat. */
export function clipUnder(clips: readonly StepClip[], cursor: number, beatsPerBar: number): StepClip | null {
  for (const c of clips) {
    const from = (c.from_bar - 1) * beatsPerBar - TOLERANCE
    const to = (c.to_bar - 1) * beatsPerBar - TOLERANCE
    if (cursor >= from && cursor < to) return c
  }
  return null
}

export const clipLabel = (c: StepClip) => (c.name ? c.name : `#${c.n}`)

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

/** The clip's notes after writing pitches at p: same-pitch notes starting there are replaced. */
export function writeStep(notes: readonly MidiNote[], p: number, pitches: readonly number[], velocity: number, step: number): MidiNote[] {
  const wanted = [...new Set(pitches.map((x) => Math.round(x)).filter((x) => x >= 0 && x <= 127))]
  const kept = notes.filter((n) => !(Math.abs(n.start_beat - p) <= TOLERANCE && wanted.includes(n.pitch)))
  const added = wanted.map((pitch) => ({
    start_beat: p, duration_beats: Math.max(TOLERANCE, step), pitch, velocity: clamp(Math.round(velocity), 1, 127), channel: 0,
  }))
  return [...kept, ...added].sort((a, b) => a.start_beat - b.start_beat || a.pitch - b.pitch)
}

/** Bar.beat of a cursor in beats. */
export function cursorText(cursor: number, numerator: number): string {
  const per = numerator > 0 ? numerator : 4
  const bar = 1 + Math.floor(cursor / per + 1e-9)
  const beat = Math.min(per, Math.floor(cursor - (bar - 1) * per + 1e-9) + 1)
  return `${bar}.${beat}`
}

/** Runs writes one at a time; a newer write replaces one still waiting. */
export function latestWins<T>(run: (value: T) => Promise<unknown>, onFailure: () => void) {
  let running: Promise<void> | null = null
  let waiting: { value: T } | null = null
  const idleWaiters: (() => void)[] = []

  function drain() {
    if (running || waiting) return
    for (const done of idleWaiters.splice(0)) done()
  }
  function start(value: T) {
    running = (async () => {
      try {
        await run(value)
      } catch {
        onFailure()
      }
    })().then(() => {
      running = null
      const next = waiting
      waiting = null
      if (next) start(next.value)
      else drain()
    })
  }
  return {
    push(value: T) {
      if (running) waiting = { value }
      else start(value)
    },
    idle: () => (running || waiting ? new Promise<void>((resolve) => idleWaiters.push(resolve)) : Promise.resolve()),
  }
}
