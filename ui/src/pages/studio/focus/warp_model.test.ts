import { describe, expect, it, vi } from 'vitest'
import {
  buildMarkers, constrainOut, createWarpModel, dragTarget, gridDeviation, markerTone, nearestGridTime, outToSource, positionLabel,
  quantizeOuts, sourceToOut, stretchZones, warpPairs, type Grid, type Marker, type Pair, type StoredWarp,
} from './warp_model'

const m = (source: number, out = source, added = false): Marker => ({ source, out, added })

describe('time map', () => {
  const pairs: Pair[] = [[1, 2], [2, 2.5], [3, 2.5]]
  it.each([
    [0, 0], [1, 0.5], [2, 1], [2.25, 1.5], [2.5, 2], [3, 3.5], [-1, -1],
  ])('out %f maps to source %f', (t, source) => expect(outToSource(pairs, t)).toBeCloseTo(source, 9))
  it.each([
    [0, 0], [0.5, 1], [1, 2], [1.5, 2.25], [4, 3.5], [-0.5, -0.5],
  ])('source %f maps to out %f', (t, out) => expect(sourceToOut(pairs, t)).toBeCloseTo(out, 9))
  it('without pairs both ways are the identity', () => {
    expect(outToSource([], 1.234)).toBe(1.234)
    expect(sourceToOut([], 1.234)).toBe(1.234)
  })
})

describe('constraints', () => {
  it.each([
    ['free move inside the limits', [m(1), m(2), m(3)], 1, 2.2, 2.2],
    ['the next segment keeps 1/3.9 of its source length', [m(1), m(2), m(2.05)], 1, 2.2, 2.05 - 0.05 / 3.9],
    ['not closer than 0.01 s to the next', [m(1), m(2), m(2.02)], 1, 2.2, 2.01],
    ['not closer than 0.01 s to the previous', [m(1), m(1.02), m(3)], 1, 0.9, 1.01],
    ['the previous segment stretches at most 3.9 times', [m(0.1), m(0.2), m(5)], 1, 1, 0.1 + 0.1 * 3.9],
    ['the next segment squeezes at most 3.9 times', [m(1), m(2), m(2.39)], 1, 2.35, 2.29],
    ['the first marker measures from (0, 0)', [m(0.5)], 0, 0.001, 0.5 / 3.9],
  ] as [string, Marker[], number, number, number][])('%s', (_, markers, i, wanted, got) => {
    expect(constrainOut(markers, i, wanted)).toBeCloseTo(got, 9)
  })
  it('a marker squeezed between neighbours with no room keeps its place', () => {
    const markers = [m(1, 1), m(1.001, 1.5), m(1.002, 1.005)]
    expect(constrainOut(markers, 1, 1.2)).toBe(1.5)
  })
})

describe('grid labels', () => {
  const g: Grid = { position: 0, bpm: 120, subdivision: 2 }
  it.each([
    [0.25, 0, 0], [0.3, 20, 50], [0.35, 40, 100], [0.2, -20, -50], [0.125, -50, -125],
  ])('deviation of %f s: %i %% and %i ms', (t, percent, ms) => {
    expect(gridDeviation(g, t)).toEqual({ percent, ms })
  })
  it.each([[0.3, 0.25], [0.4, 0.5], [0.1, 0]])('nearest grid time of %f is %f', (t, grid) => expect(nearestGridTime(g, t)).toBeCloseTo(grid, 9))
  it('uses the clip position in the song', () => {
    expect(nearestGridTime({ position: 0.1, bpm: 120, subdivision: 2 }, 0.3)).toBeCloseTo(0.4, 9)
    expect(gridDeviation({ position: 0.1, bpm: 120, subdivision: 2 }, 0.15).percent).toBe(0)
  })
  it.each([
    [{ position: 0, bpm: 120, subdivision: 2 }, 1.5, 3, '2.1.1'],
    [{ position: 0, bpm: 120, subdivision: 2 }, 0, 4, '1.1.1'],
    [{ position: 0, bpm: 120, subdivision: 4 }, 0.375, 4, '1.1.4'],
    [{ position: 2, bpm: 120, subdivision: 2 }, 0.75, 4, '2.2.2'],
  ] as [Grid, number, number, string][])('position label %#', (grid, t, bpb, label) => expect(positionLabel(grid, t, bpb)).toBe(label))
})

describe('building the markers', () => {
  const empty: StoredWarp = { markers: [], added: [], ignored: [] }
  it('detected onsets become markers; onsets under 0.01 s and ignored ones do not', () => {
    const built = buildMarkers({ ...empty, ignored: [1.005] }, [0.005, 0.5, 1, 1.5])
    expect(built.markers).toEqual([m(0.5), m(1.5)])
    expect(built.aside).toEqual([m(1.005)])
  })
  it('stored pairs are markers, added when an added source is near, and hide the onsets at their outs', () => {
    const built = buildMarkers({ markers: [[1, 1.2]], added: [1.01, 2], ignored: [] }, [0.5, 1.21, 1.7])
    const rounded = built.markers.map((x) => ({ ...x, source: Math.round(x.source * 1e6) / 1e6, out: Math.round(x.out * 1e6) / 1e6 }))
    expect(rounded).toEqual([m(0.416667, 0.5), m(1, 1.2, true), m(1.5, 1.7), m(2, 2.2, true)])
  })
  it('keeps the choice of markers whose source stayed within 5 ms', () => {
    expect([...buildMarkers(empty, [0.5, 1, 1.5], [1.004, 3]).chosen]).toEqual([1])
  })
})

describe('quantise', () => {
  const g: Grid = { position: 0, bpm: 120, subdivision: 2 }
  // Step 0.25 s: deviations of 10, 30, 46 and 45 % of a step.
  const fresh = () => [m(0.275), m(0.575), m(0.865), m(1.1125)]
  it('with leave 45 % only attacks 45 % or more from the grid move (at least l %)', () => {
    const markers = fresh()
    expect(quantizeOuts(markers, g, 100, 45, new Set())).toBe(2)
    expect(markers.map((x) => x.out)).toEqual([0.275, 0.575, 0.75, 1])
  })
  it('strength moves part of the way, only the chosen ones when some are', () => {
    const markers = fresh()
    expect(quantizeOuts(markers, g, 50, 0, new Set([1]))).toBe(1)
    expect(markers[1]!.out).toBeCloseTo(0.5375, 9)
    expect(markers[0]!.out).toBe(0.275)
  })
})

describe('warp pairs, tones and zones', () => {
  it('no moved marker sends an empty list; a moved one sends every marker rounded', () => {
    expect(warpPairs([m(0.5), m(1, 1, true)])).toEqual([])
    expect(warpPairs([m(0.5), m(1.0000012, 1.1234567)])).toEqual([[0.5, 0.5], [1, 1.12346]])
  })
  it('tones and zones follow the segment ratios', () => {
    const markers = [m(1, 1), m(2, 2.5), m(3, 2.6), m(4, 4, true)]
    expect(markers.map((_, i) => markerTone(markers, i))).toEqual(['detected', 'limit', 'limit', 'added'])
    expect(stretchZones(markers)).toEqual([
      { from: 1, to: 2.5, stretched: true }, { from: 2.5, to: 2.6, stretched: false }, { from: 2.6, to: 4, stretched: true },
    ])
  })
  it('a drag snaps to the grid within 10 px, not with Alt', () => {
    const g: Grid = { position: 0, bpm: 120, subdivision: 2 }
    expect(dragTarget(g, 0.27, 400, false)).toEqual({ time: 0.25, snapped: true })
    expect(dragTarget(g, 0.27, 400, true)).toEqual({ time: 0.27, snapped: false })
    expect(dragTarget(g, 0.3, 100, false)).toEqual({ time: 0.25, snapped: true })
    expect(dragTarget(g, 0.3, 400, false)).toEqual({ time: 0.3, snapped: false })
  })
})

describe('warp operations', () => {
  function model(stored: StoredWarp = { markers: [], added: [], ignored: [] }, fail = false) {
    const sent: unknown[] = []
    const deps = {
      read: vi.fn(async () => stored),
      send: vi.fn(async (body: unknown) => {
        sent.push(body)
        if (fail) throw new Error('refused')
      }),
      reloadDetail: vi.fn(async () => undefined),
      grid: () => ({ position: 0, bpm: 120, subdivision: 2 }),
      text: (key: string, params: Record<string, unknown> = {}) => `${key}${JSON.stringify(params)}`,
      failure: (e: unknown) => (e as Error).message,
    }
    return { w: createWarpModel(deps), deps, sent }
  }

  it('a drag snaps, constrains and sends every marker once released', async () => {
    const { w, sent } = model()
    await w.load([0.3, 0.8])
    w.beginDrag(0)
    w.dragTo(0.26, 400, false)
    await w.endDrag()
    expect(sent).toEqual([{ markers: [[0.3, 0.25], [0.8, 0.8]], added: [], ignored: [] }])
    expect(w.state.message).toBe('focus.applied{}')
  })

  it('adding keeps a 20 ms distance and sends the added source', async () => {
    const { w, sent } = model()
    await w.load([0.5])
    await w.add(0.51)
    expect(sent).toEqual([])
    await w.add(1.25)
    expect(w.state.markers).toEqual([m(0.5), m(1.25, 1.25, true)])
    expect(sent).toEqual([{ markers: [], added: [1.25], ignored: [] }])
  })

  it('setting aside and taking back move an attack between the lists', async () => {
    const { w, sent } = model()
    await w.load([0.5, 1, 1.5])
    w.choose(1, false)
    await w.setAside()
    expect(sent.at(-1)).toEqual({ markers: [], added: [], ignored: [1] })
    expect(w.state.message).toBe('focus.set_aside{"count":1}')
    await w.takeBack(0)
    expect(sent.at(-1)).toEqual({ markers: [], added: [], ignored: [] })
    expect(w.state.markers.map((x) => x.source)).toEqual([0.5, 1, 1.5])
  })

  it('put back removes chosen added markers and returns moved ones; reset gives everything back', async () => {
    const { w, sent } = model({ markers: [[0.5, 0.6]], added: [1.2], ignored: [0.9] })
    await w.load([0.6, 1.7])
    expect(w.warped()).toBe(true)
    w.choose(0, false)
    w.choose(1, true)
    w.choose(2, true)
    await w.putBack()
    expect(w.state.markers.map((x) => [x.source, x.out, x.added].map((v) => (typeof v === 'number' ? Math.round(v * 1e6) / 1e6 : v)))).toEqual([[0.5, 0.5, false], [1.6, 1.6, false]])
    expect(sent.at(-1)).toEqual({ markers: [], added: [], ignored: [0.9] })
    await w.reset()
    expect(sent.at(-1)).toEqual({ markers: [], added: [], ignored: [] })
    expect(w.state.message).toBe('focus.given_back{}')
  })

  it('nudges move the chosen markers and send one warp 450 ms after the last', async () => {
    vi.useFakeTimers()
    try {
      const { w, sent } = model()
      await w.load([0.5, 1])
      w.step(1)
      expect([...w.state.chosen]).toEqual([0])
      w.step(1)
      expect([...w.state.chosen]).toEqual([1])
      w.nudge(0.001)
      w.nudge(0.01)
      expect(w.state.markers[1]!.out).toBeCloseTo(1.011, 9)
      await vi.advanceTimersByTimeAsync(449)
      expect(sent).toEqual([])
      await vi.advanceTimersByTimeAsync(2)
      expect(sent).toHaveLength(1)
      w.step(-1)
      expect([...w.state.chosen]).toEqual([0])
    } finally {
      vi.useRealTimers()
    }
  })

  it('quantising with nothing to move says so without an edit', async () => {
    const { w, sent } = model()
    await w.load([0.25, 0.5])
    await w.quantize(100, 5)
    expect(sent).toEqual([])
    expect(w.state.message).toBe('focus.nothing_to_quantize{"pct":5}')
  })

  it('a failed warp marks the model failed, shows the error and reloads the markers', async () => {
    const { w, deps } = model({ markers: [], added: [], ignored: [] }, true)
    await w.load([0.3])
    w.beginDrag(0)
    w.dragTo(0.25, 400, false)
    await w.endDrag()
    expect(w.state.failed).toBe(true)
    expect(w.state.message).toBe('refused')
    expect(w.state.markers).toEqual([m(0.3)])
    expect(deps.read).toHaveBeenCalledTimes(2)
    expect(deps.reloadDetail).not.toHaveBeenCalled()
  })
})
