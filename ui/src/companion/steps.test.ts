import { describe, expect, it } from 'vitest'
import { clipUnder, cursorText, followedCursor, latestWins, stepBeats, writeStep, type StepClip } from './steps'

const note = (start_beat: number, pitch: number, velocity = 100) => ({ start_beat, duration_beats: 1, pitch, velocity, channel: 0 })

describe('step grids', () => {
  it.each([['quarter', 1], ['eighth', 0.5], ['sixteenth', 0.25], ['dotted', 0.75], ['triplet', 1 / 3]] as const)('%s is %d beat', (g, b) =>
    expect(stepBeats(g)).toBeCloseTo(b, 9))
})

describe('cursor', () => {
  it.each([
    [0, 2, 120, 4], [4, 2, 120, null], [4, 2.004, 120, null], [0, 1, 90, 1.5], [3, 0, 120, 0], [0, -1, 120, null], [0, 1, 0, 0.0167],
  ])('cursor %d at %d s, %d bpm → %j', (cursor, s, bpm, next) => expect(followedCursor(cursor, s, bpm)).toBe(next))
  it.each([[0, 4, '1.1'], [3.5, 4, '1.4'], [4, 4, '2.1'], [7.25, 3, '3.2'], [5, 0, '2.2']])('%d beats in %d → %s', (c, n, t) =>
    expect(cursorText(c, n)).toBe(t))
})

describe('clip under the cursor', () => {
  const clips: StepClip[] = [{ n: 1, from_bar: 1, to_bar: 3 }, { n: 2, from_bar: 5, to_bar: 6, name: 'Riff' }]
  it.each([[0, 1], [-0.01, 1], [7.98, 1], [7.99, null], [15.99, 2], [16, 2], [19.98, 2], [19.99, null], [10, null]])(
    'beat %d → clip %j', (cursor, n) => expect(clipUnder(clips, cursor, 4)?.n ?? null).toBe(n))
})

describe('writing a step', () => {
  it('replaces a note of the same pitch starting there instead of doubling it', () => {
    const out = writeStep([note(2, 60, 50), note(2, 64), note(3, 60)], 2, [60], 90, 0.5)
    expect(out).toEqual([note(2, 64), { start_beat: 2, duration_beats: 0.5, pitch: 60, velocity: 90, channel: 0 }, note(3, 60)].sort((a, b) => a.start_beat - b.start_beat || a.pitch - b.pitch))
  })
  it('writes each distinct pitch once, rounded and inside 0..127, velocity clamped, sorted', () => {
    const out = writeStep([note(0, 72)], 1, [64.4, 64, 60, 130, -2], 300, 0)
    expect(out.map((n) => [n.start_beat, n.pitch, n.velocity, n.duration_beats])).toEqual([[0, 72, 100, 1], [1, 60, 127, 1 / 96], [1, 64, 127, 1 / 96]])
  })
  it('a start within 1/96 beat counts as the same step', () => {
    expect(writeStep([note(2.005, 60)], 2, [60], 80, 1)).toHaveLength(1)
    expect(writeStep([note(2.02, 60)], 2, [60], 80, 1)).toHaveLength(2)
  })
})

describe('the write queue', () => {
  it('three writes during the first send two: the first and the last', async () => {
    const sent: number[] = []
    const ends: (() => void)[] = []
    const q = latestWins<number>((v) => new Promise<void>((resolve) => { sent.push(v); ends.push(resolve) }), () => undefined)
    q.push(1); q.push(2); q.push(3)
    expect(sent).toEqual([1])
    ends.shift()!()
    await new Promise((r) => setTimeout(r, 0))
    expect(sent).toEqual([1, 3])
    let idle = false
    void q.idle().then(() => { idle = true })
    await new Promise((r) => setTimeout(r, 0))
    expect(idle).toBe(false)
    ends.shift()!()
    await new Promise((r) => setTimeout(r, 0))
    expect(idle).toBe(true)
  })
  it('a failed write is reported and the next one still runs', async () => {
    let failures = 0
    const sent: number[] = []
    const q = latestWins<number>(async (v) => { sent.push(v); if (v === 1) throw new Error('no') }, () => { failures++ })
    q.push(1)
    await q.idle()
    q.push(2)
    await q.idle()
    expect([sent, failures]).toEqual([[1, 2], 1])
  })
})
