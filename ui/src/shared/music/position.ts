const pad = (n: number, width = 2) => String(n).padStart(width, '0')

function beatsOf(seconds: number, bpm: number): number {
  return (Math.max(0, seconds) * bpm) / 60
}

function barAndBeat(beats: number, perBar: number): { bar: number; beat: number } {
  const bar = 1 + Math.floor(beats / perBar)
  const beat = Math.min(perBar, Math.floor(beats - (bar - 1) * perBar) + 1)
  return { bar, beat }
}

export function barBeatText(seconds: number, bpm: number, beatsPerBar = 4): string {
  const { bar, beat } = barAndBeat(beatsOf(seconds, bpm), beatsPerBar)
  return `${bar}.${beat}`
}

export function barBeatTickText(seconds: number, bpm: number, beatsPerBar = 4): string {
  const beats = beatsOf(seconds, bpm)
  const { bar, beat } = barAndBeat(beats, beatsPerBar)
  const f = beats - Math.floor(beats)
  const sixteenth = Math.min(4, Math.floor(4 * f) + 1)
  const ticks = Math.min(99, Math.floor((4 * f - (sixteenth - 1)) * 100))
  return `${bar}.${beat}.${sixteenth}.${pad(ticks)}`
}

export function clockText(seconds: number): string {
  const ms = Math.round(Math.max(0, seconds) * 1000)
  const h = Math.floor(ms / 3_600_000)
  const m = Math.floor((ms % 3_600_000) / 60_000)
  const s = Math.floor((ms % 60_000) / 1000)
  return `${pad(h)}:${pad(m)}:${pad(s)}.${pad(ms % 1000, 3)}`
}

export function twoDecimals(value: number): string {
  return value.toFixed(2).replace(/\.00$/, '')
}
