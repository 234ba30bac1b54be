// The drum step grid: the sound rows, the cells of a clip's grid, their place and look, and the
// velocity a click writes.

export const DEFAULT_SOUNDS = [
  'crash', 'ride', 'open_hat', 'pedal_hat', 'closed_hat', 'high_tom', 'mid_tom', 'low_tom', 'floor_tom', 'clap', 'rimshot', 'snare', 'kick',
] as const
export const STEPS_PER_BEAT = 4
export const DRUM_ROW_PX = 18

export interface DrumCell { sound: string; step: number; velocity: number }
export interface DrumGridAnswer { sounds?: string[]; steps?: number; cells?: DrumCell[] }

/** The sound rows: those the first clip's grid names, else the default list. */
export function soundsOf(first: DrumGridAnswer | undefined): string[] {
  return first?.sounds?.length ? [...first.sounds] : [...DEFAULT_SOUNDS]
}

/** The velocity of a cell of the grid (0 when empty). */
export function cellVelocity(grid: DrumGridAnswer | undefined, sound: string, step: number): number {
  return grid?.cells?.find((c) => c.sound === sound && c.step === step)?.velocity ?? 0
}

/** What a click writes: a filled cell is cleared, an empty one gets 127 with Shift, else 100. */
export const clickVelocity = (current: number, shift: boolean) => (current > 0 ? 0 : shift ? 127 : 100)

export const cellOpacity = (velocity: number) => 0.4 + (velocity / 127) * 0.6

/** The cells of a clip, left to right: step k at the clip's start beat plus k sixteenths. */
export function cellX(clipStartBeat: number, step: number, ppb: number): number {
  return (clipStartBeat + step / STEPS_PER_BEAT) * ppb
}
