import { describe, expect, it } from 'vitest'
import { barText, deviationParams, preselectedLap, readLapReport, titleParams, type LapReport } from './laps'
import { compingTrack, normalizationStatus, proposalSpan, readPhrases, selectionZone, takesZone } from './comping'

const report = (o: Partial<LapReport> = {}): LapReport => ({
  track: 'Voice', take: 1, from_bar: 1, to_bar: 3, best: 2, on_top: 3,
  ranking: [{ lap: 2, mean_deviation_ms: 4, deviation_pct: 2 }, { lap: 3, mean_deviation_ms: 20, deviation_pct: 8 }, { lap: 1, mean_deviation_ms: null, deviation_pct: null }],
  ...o,
})

describe('lap picker', () => {
  it.each([
    [1, '1'], [3, '3'], [2.5, '2.50'], [4.125, '4.13'], [4.999, '5'], [17.1, '17.10'],
  ])('bar %s reads %s', (bar, text) => expect(barText(bar)).toBe(text))

  it('titles the loop with its bars and the number of ranked laps', () => {
    expect(titleParams(report({ from_bar: 5, to_bar: 9.25 }))).toEqual({ from: '5', to: '9.25', count: 3 })
  })

  it.each([
    [{ lap: 1, mean_deviation_ms: 12.34, deviation_pct: 5 }, { ms: '12.3', pct: '5' }],
    [{ lap: 1, mean_deviation_ms: -7.25, deviation_pct: -3 }, { ms: '7.3', pct: '3' }],
    [{ lap: 1, mean_deviation_ms: 8, deviation_pct: null }, { ms: '8', pct: '—' }],
    [{ lap: 1, mean_deviation_ms: null, deviation_pct: 4 }, null],
  ])('deviation of %o', (entry, want) => expect(deviationParams(entry)).toEqual(want))

  it.each([
    ['the best lap', report(), 2],
    ['the first ranked lap without a best', report({ best: null }), 2],
    ['lap 1 without any ranking', report({ best: null, ranking: [] }), 1],
  ])('preselects %s', (_, r, lap) => expect(preselectedLap(r)).toBe(lap))

  it('reads a loose answer, dropping entries without a lap', () => {
    const r = readLapReport({ from_bar: 2, to_bar: 4, best: null, ranking: [{ lap: 2, mean_deviation_ms: 3, deviation_pct: 1 }, { mean_deviation_ms: 5 }] }, 'Gtr', 4)
    expect(r).toEqual({ track: 'Gtr', take: 4, from_bar: 2, to_bar: 4, best: null, on_top: null, ranking: [{ lap: 2, mean_deviation_ms: 3, deviation_pct: 1 }] })
  })
})

describe('comping rules', () => {
  const tracks = [{ name: 'A' }, { name: 'B' }]
  it.each([
    ['B', '', tracks, 'B'],
    [undefined, 'A', tracks, 'A'],
    [undefined, '', tracks, 'A'],
    [undefined, '', [], null],
  ] as const)('track given %s, selected %s', (given, selected, list, want) => expect(compingTrack(given, selected, [...list])).toBe(want))

  const loop = { a: 3, b: 5 }, range = { a: 1, b: 2 }
  it.each([
    [loop, range, loop], [null, range, range], [null, null, null],
  ])('zone from the loop %o and the selection %o', (l, r, want) => expect(selectionZone(l, r)).toEqual(want))

  const looped = { name: 'V', takes: [{ loop: { from_bar: 9, to_bar: 11 } }, { loop: null }, { loop: { from_bar: 5, to_bar: 7 } }, {}] }
  it.each([
    [loop, null, looped, loop],
    [null, range, looped, range],
    [null, null, looped, { a: 5, b: 7 }],
    [null, null, { name: 'V', takes: [{}] }, null],
    [null, null, undefined, null],
  ])('takes zone (%o, %o)', (l, r, t, want) => expect(takesZone(l, r, t as never)).toEqual(want))

  it.each([
    [[], { a: 1, b: 1 }],
    [[{ from_bar: 2, to_bar: 4, best: 1, scores_ms: {} }, { from_bar: 4, to_bar: 5.5, best: null, scores_ms: {} }], { a: 2, b: 5.5 }],
  ])('a proposal spans its phrases', (phrases, want) => expect(proposalSpan(phrases)).toEqual(want))

  it('reads phrases with a missing best as none', () => {
    expect(readPhrases({ phrases: [{ from_bar: 1, to_bar: 3, best: null, scores_ms: { 'take 1': 4 } }, { from_bar: '3', to_bar: 5 }] })).toEqual([
      { from_bar: 1, to_bar: 3, best: null, scores_ms: { 'take 1': 4 } },
      { from_bar: 3, to_bar: 5, best: null, scores_ms: {} },
    ])
    expect(readPhrases(null)).toEqual([])
  })
})

describe('normalisation status', () => {
  it.each([
    [{ target_lufs: -18, clips: [{ gain_db: 3.5 }, { gain_db: -2 }, { gain_db: 0 }] }, 'app.normalized_clips', { track: 'V', count: 3, lufs: -18, gains: '+3.5, -2, 0 dB' }],
    [{ target_lufs: null, clips: [{ gain_db: 0 }, { gain_db: 0 }] }, 'app.normalization_removed_clips', { count: 2, track: 'V' }],
  ])('%o', (r, key, params) => expect(normalizationStatus(r, 'V')).toEqual({ key, params }))
  it('has none without a report', () => expect(normalizationStatus(undefined, 'V')).toBeNull())
})
