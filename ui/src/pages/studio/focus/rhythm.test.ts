import { describe, expect, it } from 'vitest'
import {
  barAtX, blockScore, compList, compareBlocks, compareSpan, cutPoints, flipBlock, meanPercent, moveSeam, rangeLabel, readDetail,
  snapPicked, spanCuts, splitBlock, stepMs, stretchBody, type Block, type CompareClip, type Onset,
} from './rhythm'

describe('rhythm strip arithmetic', () => {
  it.each([
    [120, 2, 250], [120, 1, 500], [90, 3, 60000 / 90 / 3], [100, 4, 150],
  ])('a grid step at %i bpm in %i per beat lasts %f ms', (bpm, sub, ms) => expect(stepMs(bpm, sub)).toBeCloseTo(ms, 9))
  it.each([[25, 120, 2, 10], [12.4, 120, 4, 10], [0, 90, 1, 0]])('mean %f ms is %i %% of a step', (mean, bpm, sub, pct) =>
    expect(meanPercent(mean, bpm, sub)).toBe(pct))
  it.each([
    [0, 400, 120, 4, 1], [800, 400, 120, 4, 2], [400, 400, 120, 3, 1 + 1 / 1.5], [1200, 100, 60, 4, 4],
  ])('x %f at %f px/s, %i bpm, %i per bar is bar %f', (x, pps, bpm, bpb, bar) => expect(barAtX(x, pps, bpm, bpb)).toBeCloseTo(bar, 9))
  it.each([
    [2.4, 'bar', 4, 2], [2.6, 'bar', 4, 3], [2.3, 'beat', 4, 2.25], [2.3, '1/8', 4, 2.25], [2.33, '1/16', 4, 2.3125],
    [2.2, '1/8T', 3, 2 + 2 / 9], [2.12345, 'free', 4, 2.123], [2.12345, 'unknown', 4, 2.123],
  ])('bar %f snapped with %s in %i/4 is %f', (bar, snapping, bpb, snapped) => expect(snapPicked(bar, snapping, bpb)).toBeCloseTo(snapped, 9))
  it('labels a range and cuts its end first', () => {
    expect(rangeLabel(2, 3.456)).toBe('m2.00 → 3.46')
    expect(cutPoints({ from: 2, to: 3 })).toEqual([3, 2])
  })
  it.each([
    ['a factor inside the limits', 1.5, null, { action: 'stretch', factor: 1.5 }],
    ['the lowest factor', 0.25, null, { action: 'stretch', factor: 0.25 }],
    ['a factor under 0.25', 0.2, null, null],
    ['a factor over 4', 4.5, null, null],
    ['a length wins over the factor', 1.5, 2, { action: 'stretch', duration_bars: 2 }],
    ['a length under 0.25 bar', 1.5, 0.2, null],
    ['no number', Number.NaN, null, null],
  ] as [string, number, number | null, unknown][])('stretch: %s', (_, factor, length, body) => expect(stretchBody(factor, length)).toEqual(body))
  it('reads a detail answer, dropping onsets without a time', () => {
    expect(readDetail({ position_s: 2, duration_s: 4, from_bar: 2, to_bar: 4, bpm: 120, onsets: [{ t_s: 0.5, bar: 2.25, deviation_ms: 3 }, { bar: 3 }], mean_abs_deviation_ms: null }))
      .toEqual({ position_s: 2, duration_s: 4, from_bar: 2, to_bar: 4, bpm: 120, onsets: [{ t_s: 0.5, bar: 2.25, deviation_ms: 3 }], mean_abs_deviation_ms: null })
    expect(readDetail(null).bpm).toBe(120)
  })
})

describe('comparison blocks', () => {
  const clip = (position_s: number, duration_s: number): CompareClip => ({ n: 1, name: '', position_s, duration_s, peaks: [] })
  // 120 bpm in 4/4: a bar is 2 s.
  it.each([
    ['overlap 4.2 → 4.9 gives one block', clip(6.4, 10), clip(0, 7.8), [4.2, 4.9]],
    ['overlap 4.5 → 5.3 gives two blocks split at 5', clip(7, 10), clip(0, 8.6), [4.5, 5, 5.3]],
    ['a whole bar 0.04 from the edge is no cut', clip(6.08, 10), clip(0, 12.08), [4.04, 5, 6, 7.04]],
    ['nor one 0.04 after the start', clip(6.08, 10), clip(0, 10.08), [4.04, 5, 6.04]],
  ] as [string, CompareClip, CompareClip, number[]][])('%s', (_, a, b, cuts) => {
    const span = compareSpan(a, b, 120, 4)!
    expect(spanCuts(span.from, span.to).map((v) => Math.round(v * 1000) / 1000)).toEqual(cuts)
  })
  it('takes that do not overlap give no blocks', () => {
    expect(compareBlocks(compareSpan(clip(0, 2), clip(4, 2), 120, 4), [], [], 250)).toEqual([])
  })
  it('scores count only onsets within 0.4 step; the lower score wins, a tie or none keeps a', () => {
    const a: Onset[] = [{ t_s: 0, bar: 1.2, deviation_ms: 30 }, { t_s: 0, bar: 1.5, deviation_ms: -10 }, { t_s: 0, bar: 2.5, deviation_ms: 120 }]
    const b: Onset[] = [{ t_s: 0, bar: 1.3, deviation_ms: 5 }, { t_s: 0, bar: 2.5, deviation_ms: 101 }]
    expect(blockScore(a, 1, 2, 250)).toBe(20)
    expect(blockScore(a, 2, 3, 250)).toBeNaN()
    const blocks = compareBlocks({ from: 1, to: 3 }, a, b, 250)
    expect(blocks.map((k) => k.side)).toEqual(['b', 'a'])
    expect(blocks[1]!.scoreB).toBeNaN()
  })
  const two = (): Block[] => [
    { from: 1, to: 2, side: 'a', scoreA: 1, scoreB: 2 }, { from: 2, to: 3, side: 'b', scoreA: 3, scoreB: 1 },
  ]
  it('flips, splits only well inside a block, and keeps seams 0.05 bar inside the pair', () => {
    expect(flipBlock(two(), 0)[0]!.side).toBe('b')
    expect(splitBlock(two(), 0, 1.04)).toEqual(two())
    expect(splitBlock(two(), 0, 1.5).map((k) => [k.from, k.to, k.side])).toEqual([[1, 1.5, 'a'], [1.5, 2, 'a'], [2, 3, 'b']])
    expect(moveSeam(two(), 0, 0.5).map((k) => [k.from, k.to])).toEqual([[1, 1.05], [1.05, 3]])
    expect(moveSeam(two(), 0, 3.5).map((k) => [k.from, k.to])).toEqual([[1, 2.95], [2.95, 3]])
    expect(compList([{ from: 1.123456, to: 2.00004, side: 'b', scoreA: 0, scoreB: 0 }])).toEqual([[1.1235, 2, 'b']])
  })
})
