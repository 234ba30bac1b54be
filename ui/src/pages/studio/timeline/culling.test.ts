import { describe, expect, it } from 'vitest'
import { clipIndex, indexSpans, inWindow, lowerBound, midiIndex, rowSegments, rowsNearViewport } from './culling'
import { visibleSpans, withAlpha } from './lane_canvas'
import { visibleWindow } from './geometry'

const clip = (n: number, position_s: number, duration_s: number) => ({ n, position_s, duration_s })

describe('clip culling', () => {
  it.each([
    [[], 3, 0], [[1, 2, 3], 0, 0], [[1, 2, 3], 2, 1], [[1, 2, 2, 3], 2, 1], [[1, 2, 3], 2.5, 2], [[1, 2, 3], 9, 3],
  ])('lower bound of %j at %d is %d', (sorted, value, at) => {
    expect(lowerBound(sorted, value)).toBe(at)
  })

  // Clips start before the window's end and end after its start; touching edges are outside.
  const clips = [clip(1, 10, 2), clip(2, 0, 2), clip(3, 2, 2), clip(4, 4, 30), clip(5, 40, 1), clip(6, 6, 1)]
  it.each([
    [{ from: 0, to: 1 }, [2]],
    [{ from: 2, to: 4 }, [3]],
    [{ from: 1.9, to: 4.1 }, [2, 3, 4]],
    [{ from: 20, to: 25 }, [4]],
    [{ from: 34, to: 40 }, []],
    [{ from: 34, to: 40.5 }, [5]],
    [{ from: 0, to: 100 }, [2, 3, 4, 6, 1, 5]],
    [{ from: 50, to: 60 }, []],
  ])('the window %j draws clips %j, in start order', (window, numbers) => {
    expect(inWindow(clipIndex(clips), window).map((c) => c.n)).toEqual(numbers)
  })

  it('agrees with a plain filter over a large random track', () => {
    let seed = 7
    const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647)
    const many = Array.from({ length: 2000 }, (_, i) => clip(i + 1, random() * 1000, random() * (i % 50 === 0 ? 200 : 5)))
    const index = indexSpans(many, (c) => ({ start: c.position_s, end: c.position_s + c.duration_s }))
    for (let k = 0; k < 50; k++) {
      const from = random() * 1000
      const window = { from, to: from + random() * 60 }
      const expected = many.filter((c) => c.position_s < window.to && c.position_s + c.duration_s > window.from).map((c) => c.n).sort((a, b) => a - b)
      expect(inWindow(index, window).map((c) => c.n).sort((a, b) => a - b)).toEqual(expected)
    }
  })

  it('builds the index once per clip list', () => {
    const list = [clip(1, 0, 1)]
    expect(clipIndex(list)).toBe(clipIndex(list))
    expect(clipIndex([...list])).not.toBe(clipIndex(list))
  })

  it.each([
    // scroll, width, pps: 300 px of margin on each side, 1500 px when the width is unknown
    [0, 1000, 10, { from: 0, to: 130 }],
    [3000, 1000, 10, { from: 270, to: 430 }],
    [3000, 0, 10, { from: 270, to: 480 }],
  ])('the window at scroll %d, width %d, %d px/s is %j', (scroll, width, pps, window) => {
    expect(visibleWindow(scroll, width, pps)).toEqual(window)
  })
})

describe('row culling', () => {
  // Rows of 100 px from y 0; a viewport of 200 px at 1000 draws rows within 300 px of it.
  const heights = Array.from({ length: 20 }, () => 100)
  it.each([
    [0, 200, [0, 1, 2, 3, 4]],
    [1000, 200, [7, 8, 9, 10, 11, 12, 13, 14]],
    [1800, 200, [15, 16, 17, 18, 19]],
  ])('at scroll %d with a %d px viewport rows %j are drawn', (top, height, rows) => {
    const shown = rowsNearViewport(heights, 0, top, height)
    expect(shown.flatMap((s, i) => (s ? [i] : []))).toEqual(rows)
  })
  it('counts rows by their own heights', () => {
    expect(rowsNearViewport([500, 50, 50, 500], 100, 620, 100, 0)).toEqual([false, true, true, true])
  })
  const none = () => false
  const sum = (list: readonly number[]) => list.reduce((a, b) => a + b, 0)
  const height = (segments: ReturnType<typeof rowSegments>, heights: readonly number[]) =>
    sum(segments.map((s) => (s.kind === 'gap' ? s.height : heights[s.index]!)))
  it.each([
    // top, pinned rows, mounted rows, gaps as [first, height]
    [0, [], [0, 1, 2, 3, 4], [[5, 1500]]],
    [1000, [], [7, 8, 9, 10, 11, 12, 13, 14], [[0, 700], [15, 500]]],
    [1000, [0, 19], [0, 7, 8, 9, 10, 11, 12, 13, 14, 19], [[1, 600], [15, 400]]],
    [1000, [6, 15], [6, 7, 8, 9, 10, 11, 12, 13, 14, 15], [[0, 600], [16, 400]]],
    [1800, [], [15, 16, 17, 18, 19], [[0, 1500]]],
  ])('at scroll %d with rows %j pinned, rows %j are mounted and the others are gaps %j', (top, pins, rows, gaps) => {
    const segments = rowSegments(heights, 0, top, 200, (i) => (pins as number[]).includes(i))
    expect(segments.flatMap((s) => (s.kind === 'row' ? [s.index] : []))).toEqual(rows)
    expect(segments.flatMap((s) => (s.kind === 'gap' ? [[s.first, s.height]] : []))).toEqual(gaps)
    // The segments keep the rows' total height and their order.
    expect(height(segments, heights)).toBe(sum(heights))
    // Pinned rows away from the viewport are mounted but not near.
    const near = rowsNearViewport(heights, 0, top, 200)
    expect(segments.flatMap((s) => (s.kind === 'row' && !s.near ? [s.index] : []))).toEqual((pins as number[]).filter((i) => !near[i]))
  })
  it('a row of mixed heights keeps each gap at the sum of the rows it holds', () => {
    const mixed = [28, 88, 88, 260, 28, 88, 88, 88, 88, 88, 88, 88, 88, 88, 88]
    const segments = rowSegments(mixed, 156, 1400, 300, none, 100)
    expect(height(segments, mixed)).toBe(sum(mixed))
    expect(segments[0]).toEqual({ kind: 'gap', first: 0, height: sum(mixed.slice(0, 12)) })
    expect(segments.slice(1)).toEqual([12, 13, 14].map((index) => ({ kind: 'row', index, near: true })))
  })
})

describe('lane canvas', () => {
  it.each([
    [10, 100, [], [[10, 110]]],
    [10, 100, [{ left: 20, right: 40 }], [[10, 30], [50, 110]]],
    [10, 100, [{ left: 60, right: 200 }, { left: -5, right: 10 }], [[20, 70]]],
    [0, 50, [{ left: 0, right: 50 }], []],
    [0, 50, [{ left: 10, right: 20 }, { left: 15, right: 30 }], [[0, 10], [30, 50]]],
  ])('a clip at %d, %d px wide, with holes %j draws %j', (left, width, cut, spans) => {
    expect(visibleSpans(left, width, cut)).toEqual(spans)
  })
  it.each([
    ['rgb(10, 20, 30)', 0.5, 'rgba(10, 20, 30, 0.5)'],
    ['rgba(10, 20, 30, 0.9)', 0.27, 'rgba(10, 20, 30, 0.27)'],
    ['red', 0.8, 'red'],
  ])('%s at opacity %d is %s', (color, alpha, out) => {
    expect(withAlpha(color, alpha)).toBe(out)
  })
})

describe('MIDI clip culling', () => {
  // 120 bpm in 4/4: a bar lasts 2 s, bar 1 starts at 0 s.
  const map = { secondsAtBar: (bar: number) => (bar - 1) * 2 }
  const clips = [{ n: 1, from_bar: 1, to_bar: 3 }, { n: 2, from_bar: 5, to_bar: 6 }, { n: 3, from_bar: 2, to_bar: 40 }]
  it.each([
    [{ from: 0, to: 1 }, [1]],
    [{ from: 4, to: 8 }, [3]],
    [{ from: 4, to: 8.5 }, [3, 2]],
    [{ from: 78, to: 90 }, []],
  ])('the window %j draws MIDI clips %j', (window, numbers) => {
    expect(inWindow(midiIndex(clips, map), window).map((c) => c.n)).toEqual(numbers)
  })
  it('builds a new index when the tempo map changes', () => {
    const other = { secondsAtBar: (bar: number) => (bar - 1) * 4 }
    expect(midiIndex(clips, map)).toBe(midiIndex(clips, map))
    expect(midiIndex(clips, other)).not.toBe(midiIndex(clips, map))
    expect(inWindow(midiIndex(clips, other), { from: 0, to: 3 }).map((c) => c.n)).toEqual([1])
  })
})
