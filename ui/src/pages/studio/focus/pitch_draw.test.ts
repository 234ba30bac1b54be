import { describe, expect, it } from 'vitest'
import { drawLane, type LaneDrawing } from './pitch_draw'
import type { PitchAnalysis, PitchNote } from './pitch_rules'

/** A 2D context that records the calls the drawing makes. */
function recorder() {
  const calls: { name: string; args: unknown[] }[] = []
  const g = new Proxy({} as Record<string, unknown>, {
    get(target, key: string) {
      if (key in target) return target[key]
      if (key === 'measureText') return (text: string) => ({ width: text.length * 5 })
      return (...args: unknown[]) => { calls.push({ name: key, args }) }
    },
    set(target, key: string, value) {
      target[key] = value
      return true
    },
  })
  return { g: g as unknown as CanvasRenderingContext2D, calls }
}

const note = (start_s: number, duration_s: number, midi: number): PitchNote => ({
  start_s, duration_s, midi, cents: Math.round((midi - Math.round(midi)) * 1000) / 10, target_midi: Math.round(midi), out_of_scale: false, edit_cents: 0,
})

function drawing(analysis: PitchAnalysis, corrections: number[], over: Partial<LaneDrawing> = {}): LaneDrawing {
  return {
    width: 1000, height: 380, from: 0, to: 10, pps: 100, low: 53, high: 72, root: 0, scale: 'chromatic', bypass: false, ticks: [1, 2],
    barX: (b) => (b - 1) * 200, t: (k) => ({ 'pitch.0': 'C', 'pitch.cents_suffix': 'ct' } as Record<string, string>)[k] ?? k,
    colours: { background: 'bg', primary: 'p', warning: 'w', foreground: 'f', muted: 'm', field: 'fd', barGrid: 'bar', beatGrid: 'beat' },
    clips: [{ n: 1, start: 0, analysis, correction: (n) => corrections[analysis.notes.indexOf(n)] ?? 0, selected: () => false }],
    ...over,
  }
}

describe('lane drawing', () => {
  // A note of 0.1 s (10 px) and one of 1 s (100 px), the curve voiced over both.
  const curve = Array.from({ length: 2000 }, (_, f) => (f < 10 || (f >= 50 && f < 150) ? 60.3 : null))
  const analysis: PitchAnalysis = { position_s: 0, duration_s: 20, fps: 100, curve, notes: [note(0, 0.1, 60.3), note(0.5, 1, 60.3)], key: 0, scale: 'chromatic' }

  it.each([
    { bypass: false, ghosts: 2, texts: ['C4 0ct'] },
    { bypass: true, ghosts: 0, texts: ['C4 +30ct'] },
  ])('with bypass $bypass: $ghosts dashed ghost(s) and labels only on boxes above 42 px', ({ bypass, ghosts, texts }) => {
    const { g, calls } = recorder()
    drawLane(g, drawing(analysis, [-30, -30], { bypass }))
    // Boxes outlined while the 3 on, 3 off dash is set.
    let dashed = false
    let count = 0
    for (const c of calls) {
      if (c.name === 'setLineDash') dashed = (c.args[0] as number[]).join() === '3,3'
      if (c.name === 'roundRect' && dashed) count++
    }
    expect(count).toBe(ghosts)
    expect(calls.filter((c) => c.name === 'fillText').map((c) => c.args[0])).toEqual(texts)
  })

  it('draws only the frames of the visible window', () => {
    const long: PitchAnalysis = { ...analysis, duration_s: 300, curve: Array.from({ length: 30000 }, () => 62), notes: [] }
    const { g } = recorder()
    expect(drawLane(g, drawing(long, [], { from: 100, to: 110 }))).toBe(1001)
    expect(drawLane(g, drawing(long, [], { from: 299, to: 400 }))).toBe(100)
  })
})
