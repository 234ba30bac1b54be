import { describe, expect, it } from 'vitest'
import { TempoMap } from '@/shared/music/tempo_map'
import {
  clampPps, contentDuration, cursorAnchor, gridLines, labelStep, lastUsedBar, nearestRow, narrowestBar, selectionPps, showAllPps,
  snapBar, tempoMarks, visibleWindow, wantedPps, wheelAction, zoomAround,
} from './geometry'
import { clickSelection, clipsInZone, deletionGroups, holes, zoneOf } from './selection'
import { foldLiveTake, reducePeaks, waveformLanes } from './waveform'
import { previewClipEdit } from './optimistic'
import { FIXED_TARGETS, clampDrag, curvePath as automationPath, mergePass, matchTargets, playedText, targetOf, thinPass, valueAt, valueOfY, yOfValue } from './automation'
import { addPointEdit, bpmOfY, bpmText, curvePath, foldedByDefault, movePointEdits, parseSignatureText, playheadTempo, signaturePoints, tempoPoints, tempoRange, yOfBpm } from './tempo'
import { barsText, deleteSections, dragLimits, duplicateSections, insertBars, moveSectionWithContent, moveSections, sectionsInZone, sectionsOf, songEnd, toggleInZone, uniqueName } from './sections'

const constant = TempoMap.constant(120)

describe('grid, ruler and zoom', () => {
  it.each([
    [1.37, 'free', 1.37], [1.6, 'bar', 2], [1.3, 'bar', 1], [1.3, 'beat', 1.25], [1.3, '1/8', 1.25], [1.32, '1/16', 1.3125],
    [1.1, '1/8T', 1 + 1 / 12], [2.49, 'beat', 2.5],
  ])('snaps bar %d to %s as %d', (bar, grid, out) => {
    expect(snapBar(bar, grid)).toBeCloseTo(out, 10)
  })

  it('at 1 px/s, 120 bpm in 4/4, bars are 2 px: the bar step doubles to 8 and there are no beat lines', () => {
    const style = gridLines(constant, 1, 30)
    expect(style.barStep).toBe(8)
    expect(style.beats).toBe('')
    expect(style.bars.split('M').filter(Boolean).slice(0, 3)).toEqual(['0.5 0V1', '16.5 0V1', '32.5 0V1'])
    const wide = gridLines(constant, 24, 2)
    expect(wide.barStep).toBe(1)
    expect(wide.beats.split('M').filter(Boolean)).toEqual(['12.5 0V1', '24.5 0V1', '36.5 0V1', '60.5 0V1', '72.5 0V1', '84.5 0V1'])
    // Beats narrower than 12 px are not drawn.
    expect(gridLines(constant, 23, 2).beats).toBe('')
  })

  it('labels, duration and the narrowest bar over a tempo map', () => {
    expect([labelStep(41), labelStep(40), labelStep(13), labelStep(12)]).toEqual([1, 4, 4, 8])
    expect(contentDuration(constant, lastUsedBar(null, null, []), 0)).toBe(60)
    expect(contentDuration(constant, lastUsedBar(40, 50, [31]), 0)).toBeCloseTo(86)
    const map = new TempoMap([{ bar: 1, bpm: 120 }, { bar: 3, bpm: 240 }], [{ bar: 1, numerator: 4, denominator: 4 }])
    expect(narrowestBar(map, 10, 4)).toBeCloseTo(10)
    expect(tempoMarks(map)).toEqual([{ bar: 3, label: '♩ 240' }])
    expect(tempoMarks(constant)).toEqual([])
  })

  it('zoom keeps the time under the pointer, and the cursor or the middle without one', () => {
    const z = zoomAround(10, 25, 100, 300)
    expect((100 + 300) / 10).toBeCloseTo((z.scroll + 300) / z.pps)
    expect(zoomAround(10, 1e6, 0, 0).pps).toBe(2000)
    expect(zoomAround(10, 5, 0, 100).scroll).toBe(0)
    expect([cursorAnchor(20, 10, 100, 500), cursorAnchor(200, 10, 100, 500)]).toEqual([100, 250])
    expect([showAllPps(1020, 100), showAllPps(10, 100)]).toEqual([10, 1])
    expect(selectionPps(1040, 0.1)).toBe(2000)
    expect([clampPps(0), clampPps(NaN), wantedPps(121), wantedPps(120)]).toEqual([1, 1, 400, 50])
  })

  it('the wheel scrolls sideways, zooms with Ctrl, and the window keeps 300 px of margin', () => {
    expect(wheelAction({ deltaX: 30, deltaY: 5 })).toEqual({ kind: 'scroll', dx: 30 })
    expect(wheelAction({ deltaX: 0, deltaY: 40, shiftKey: true })).toEqual({ kind: 'scroll', dx: 40 })
    expect(wheelAction({ deltaX: 0, deltaY: 40 })).toBeNull()
    expect(wheelAction({ deltaX: 0, deltaY: -1, ctrlKey: true })).toEqual({ kind: 'zoom', factor: 1.25 })
    expect(visibleWindow(1000, 500, 10)).toEqual({ from: 70, to: 180 })
    expect(visibleWindow(0, 0, 10)).toEqual({ from: 0, to: 180 })
    expect(nearestRow([{ top: 0, height: 50 }, { top: 60, height: 50 }], 55)).toBe(0)
    expect(nearestRow([{ top: 0, height: 50 }, { top: 60, height: 50 }], 58)).toBe(1)
    expect(nearestRow([], 5)).toBe(-1)
  })
})

describe('clip selection', () => {
  const a1 = { track: 'a', n: 1, kind: 'audio' as const }
  const a2 = { track: 'a', n: 2, kind: 'audio' as const }
  it('clicks with Shift, Ctrl or nothing', () => {
    expect(clickSelection([], null, a1, {})).toEqual({ list: [], active: { track: 'a', n: 1 } })
    expect(clickSelection([], { track: 'a', n: 1 }, a2, { shift: true })).toEqual({ list: [a1, a2], active: { track: 'a', n: 2 } })
    expect(clickSelection([a1], { track: 'a', n: 1 }, a2, { ctrl: true })).toEqual({ list: [a1, a2], active: { track: 'a', n: 2 } })
    // Ctrl on the only selected and active clip leaves nothing.
    expect(clickSelection([a1], { track: 'a', n: 1 }, a1, { ctrl: true })).toEqual({ list: [], active: null })
    expect(clickSelection([a1, a2], { track: 'a', n: 1 }, a2, { ctrl: true })).toEqual({ list: [a1], active: { track: 'a', n: 1 } })
  })

  it('zones, clips in a zone, deletion order and holes', () => {
    expect([zoneOf(3, 1), zoneOf(2, 2), zoneOf(null, 1)]).toEqual([{ a: 1, b: 3 }, null, null])
    const at = (bar: number) => (bar - 1) * 2
    const tracks = [{ name: 'a', audio: [{ n: 1, start_s: 0, end_s: 2 }, { n: 2, start_s: 4.001, end_s: 6 }], midi: [{ n: 1, from_bar: 2.9999, to_bar: 4 }] }]
    expect(clipsInZone(tracks, { a: 2, b: 3 }, at)).toEqual([])
    expect(clipsInZone(tracks, { a: 1.5, b: 3.5 }, at)).toEqual([{ track: 'a', n: 1, kind: 'audio' }, { track: 'a', n: 2, kind: 'audio' }, { track: 'a', n: 1, kind: 'midi' }])
    expect(clipsInZone(tracks, { a: 1.999, b: 3 }, at)).toEqual([])
    expect([...deletionGroups([{ track: 'a', n: 1 }, { track: 'b', n: 2 }, { track: 'a', n: 3 }, { track: 'a', n: 3 }])]).toEqual([['a', [3, 1]], ['b', [2]]])
    expect(holes({ n: 1, start: 2, end: 6 }, [{ n: 1, start: 2, end: 6 }, { n: 2, start: 5, end: 9 }, { n: 3, start: 0, end: 2 }], 10)).toEqual([{ left: 30, right: 40 }])
  })
})

describe('waveforms and live takes', () => {
  it('reduces long envelopes by run maxima and draws one lane per channel', () => {
    const long = Array.from({ length: 32001 }, (_, i) => (i === 5 ? -0.9 : 0.1))
    const reduced = reducePeaks(long)
    expect(reduced.length).toBeLessThanOrEqual(16000)
    expect(reduced.slice(0, 3)).toEqual([0.1, 0.9, 0.1])
    expect(waveformLanes([[0.5], [0.5]], 1, 10, 30).map((l) => l.centre)).toEqual([7.5, 22.5])
    expect(waveformLanes([[0.5], [0.5]], 1, 10, 6)).toEqual([])
    expect(waveformLanes([[0.5]], 0, 10, 30)).toEqual([])
    // One value is a flat block across the clip's width.
    expect(waveformLanes([[1]], 2, 10, 42)[0]!.upper).toBe('M0,2L20,2')
  })

  it('a take over two and a half passes of a 4 s loop shows the last half pass from the loop start', () => {
    const take = { track: 'a', start_s: 2, capture_id: 1, peaks: Array.from({ length: 500 }, (_, i) => i), peaks_channels: [] }
    const folded = foldLiveTake(take, { start: 2, end: 6 })
    expect(folded.start_s).toBe(2)
    expect(folded.peaks).toHaveLength(100)
    expect(folded.peaks[0]).toBe(400)
    expect(foldLiveTake({ ...take, peaks: take.peaks.slice(0, 100) }, { start: 2, end: 6 }).peaks).toHaveLength(100)
    const early = foldLiveTake({ ...take, start_s: 1, peaks: take.peaks.slice(0, 150) }, { start: 2, end: 6 })
    expect(early).toMatchObject({ start_s: 2 })
    expect(early.peaks[0]).toBe(50)
    expect(foldLiveTake(take, null).peaks).toHaveLength(500)
  })
})

describe('sections', () => {
  const list = sectionsOf([{ name: 'B', bar: 9, end: 13 }, { name: 'A', bar: 5, end: 9 }, { name: 'C', bar: 13 }], songEnd([14.5]))

  it('spans, colours, names and zones', () => {
    expect(list.map((s) => [s.name, s.from, s.to, s.colour])).toEqual([['A', 5, 9, 1], ['B', 9, 13, 2], ['C', 13, 14.5, 3]])
    expect(sectionsOf([{ name: 'X', bar: 5 }], songEnd([]))[0]!.to).toBe(6)
    expect(uniqueName('Section', ['Section 1', 'Section 3'])).toBe('Section 2')
    expect(uniqueName('A', ['A'], 2)).toBe('A 2')
    expect(sectionsInZone(list, { a: 5, b: 13 })).toEqual(['A', 'B'])
    expect(toggleInZone(null, list[0]!)).toEqual({ a: 5, b: 9 })
    expect(toggleInZone({ a: 5, b: 13 }, list[0]!)).toEqual({ a: 9, b: 13 })
    expect(toggleInZone({ a: 5, b: 13 }, list[1]!)).toEqual({ a: 5, b: 9 })
    expect(toggleInZone({ a: 5, b: 9 }, list[2]!)).toEqual({ a: 5, b: 14.5 })
  })

  it('inserting 2 bars inside A (5 to 9) grows it to 11 and moves the later sections by 2', () => {
    expect(insertBars(list, 7, 2, 14.5)).toEqual([
      { family: 'project', op: 'block', action: 'move', from_bar: 7, to_bar: 14.5, destination_bar: 9 },
      { family: 'project', op: 'period', action: 'resize', name: 'C', start: 15, end: 16.5 },
      { family: 'project', op: 'period', action: 'resize', name: 'B', start: 11, end: 15 },
      { family: 'project', op: 'period', action: 'resize', name: 'A', start: 5, end: 11 },
    ])
  })

  it('moving and duplicating sections with their content', () => {
    expect(moveSectionWithContent(list[0]!, 20)).toEqual([
      { family: 'project', op: 'block', action: 'move', from_bar: 5, to_bar: 9, destination_bar: 20 },
      { family: 'project', op: 'period', action: 'resize', name: 'A', start: 20, end: 24 },
    ])
    expect(moveSections(list, ['A', 'B'], 7).map((e) => e.name ?? e.action)).toEqual(['move', 'B', 'A'])
    expect(moveSections(list, ['A', 'B'], 3).map((e) => e.name ?? e.action)).toEqual(['move', 'A', 'B'])
    const dup = duplicateSections(list, ['A'], 14.5)
    expect(dup.at(-2)).toEqual({ family: 'project', op: 'block', action: 'duplicate', from_bar: 5, to_bar: 9, destination_bar: 9 })
    expect(dup.at(-1)).toEqual({ family: 'project', op: 'period', action: 'create', name: 'A 2', start: 9, end: 13 })
    expect(deleteSections(['A', 'B']).map((e) => e.action)).toEqual(['delete', 'delete'])
    expect(dragLimits(list, 'B', 20)).toEqual({ min: 9, max: 13 })
    expect(dragLimits(list, 'C', 20)).toEqual({ min: 13, max: 85 })
    expect([barsText(4), barsText(4.5)]).toEqual(['4', '4.50'])
  })
})

describe('tempo lane', () => {
  const session = { bpm: 100, tempo_changes: [{ bar: 9, bpm: 140, ramp: true }, { bar: 5, bpm: 120, ramp: true }, { bar: 13, bpm: 90 }], time_signature: '3/4', signature_changes: [{ bar: 5, numerator: 7 }] }

  it('points, signatures, range and the fold default', () => {
    expect(tempoPoints(session).map((p) => [p.bar, p.bpm, p.ramp])).toEqual([[1, 100, false], [5, 120, true], [9, 140, true], [13, 90, false]])
    expect(signaturePoints(session)).toEqual([{ bar: 1, text: '3/4' }, { bar: 5, text: '7/4' }])
    // A song at 120 everywhere draws a flat line between 119 and 121.
    expect(tempoRange(tempoPoints({ bpm: 120 }))).toEqual({ min: 119, max: 121 })
    expect(tempoRange(tempoPoints(session))).toEqual({ min: 82.5, max: 147.5 })
    expect([foldedByDefault({ bpm: 120 }), foldedByDefault(session), foldedByDefault({ bpm: 120, bpm_ramp: true })]).toEqual([true, false, false])
    expect(bpmOfY(yOfBpm(111, { min: 100, max: 140 }, 86), { min: 100, max: 140 }, 86)).toBeCloseTo(111)
  })

  it('the curve ramps after a ramping point and steps after a fixed one', () => {
    const x = (bar: number) => bar * 10
    const y = (bpm: number) => bpm
    expect(curvePath(tempoPoints({ bpm: 100, tempo_changes: [{ bar: 3, bpm: 120, ramp: true }, { bar: 5, bpm: 90 }] }), x, y, 100)).toBe('M10,100L30,100L30,120L50,90L100,90')
  })

  it('signature texts, added points on ramps and moved points in one batch', () => {
    expect([parseSignatureText(' 7 / 8 '), parseSignatureText('7/8/4'), parseSignatureText('123/4')]).toEqual([{ numerator: 7, denominator: 8 }, null, null])
    const points = tempoPoints(session)
    expect(addPointEdit(points, 7, 130.04)).toEqual({ family: 'mix', op: 'tempo', action: 'set_tempo', bar: 7, bpm: 130, ramp: true, audio_follows: false })
    expect(addPointEdit(points, 3, 100).ramp).toBe(false)
    expect(addPointEdit(points, 20, 90).ramp).toBe(false)
    expect(movePointEdits(points[1]!, 6, 125, true)).toEqual([
      { family: 'mix', op: 'tempo', action: 'remove_tempo', bar: 5, audio_follows: true },
      { family: 'mix', op: 'tempo', action: 'set_tempo', bar: 6, bpm: 125, ramp: true, audio_follows: true },
    ])
    expect(movePointEdits(points[1]!, 5, 125, false)).toHaveLength(1)
    expect([playheadTempo(points, 7), playheadTempo(points, 14), bpmText(130), bpmText(127.25), bpmText(null)]).toEqual([130, 90, '130', '127.3', '—'])
  })
})

describe('optimistic previews', () => {
  const session = {
    bpm: 120, time_signature: '4/4',
    tracks: [
      { name: 'a', clips: [{ n: 1, from_bar: 1, to_bar: 3, start_in_take_s: 0 }, { n: 2, from_bar: 4, to_bar: 5 }] },
      { name: 'b', clips: [] as { n?: number; from_bar?: number; to_bar?: number }[] },
    ],
  }
  const peaks = { pps: 10, duration_s: 8, tracks: { a: [{ n: 1, position_s: 0, duration_s: 4, peaks: Array.from({ length: 40 }, () => 0.5) }, { n: 2, position_s: 6, duration_s: 2, peaks: [0.1] }] } }

  it('a move keeps the length, goes last on its track and renumbers', () => {
    const out = previewClipEdit(session, peaks, { kind: 'move', track: 'a', n: 1, bar: 6 })
    expect(out.session.tracks![0]!.clips!.map((c) => [c.n, c.from_bar, c.to_bar])).toEqual([[1, 4, 5], [2, 6, 8]])
    expect(out.peaks.tracks!.a!.map((e) => [e.n, e.position_s])).toEqual([[1, 6], [2, 10]])
    expect(out.peaks.duration_s).toBe(14)
    const across = previewClipEdit(session, peaks, { kind: 'move', track: 'a', n: 2, bar: 2, targetTrack: 'b' })
    expect(across.session.tracks![1]!.clips).toEqual([{ n: 1, from_bar: 2, to_bar: 3 }])
    expect(across.peaks.tracks!.b!.map((e) => e.position_s)).toEqual([2])
    // The inputs are left alone.
    expect(session.tracks[0]!.clips).toHaveLength(2)
  })

  it('trims, fades and repeats', () => {
    const left = previewClipEdit(session, peaks, { kind: 'trim', track: 'a', n: 1, side: 'l', bar: 2 })
    expect(left.session.tracks![0]!.clips![0]).toMatchObject({ from_bar: 2, start_in_take_s: 2 })
    expect((left.peaks.tracks!.a![0]!.peaks as number[]).length).toBe(20)
    const right = previewClipEdit(session, peaks, { kind: 'trim', track: 'a', n: 1, side: 'r', bar: 2 })
    expect(right.session.tracks![0]!.clips![0]!.to_bar).toBe(2)
    expect((right.peaks.tracks!.a![0]!.peaks as number[]).length).toBe(20)
    const none = previewClipEdit(session, peaks, { kind: 'trim', track: 'a', n: 1, side: 'l', bar: 3 })
    expect(none.session.tracks![0]!.clips![0]!.from_bar).toBe(1)
    expect(previewClipEdit(session, peaks, { kind: 'fade', track: 'a', n: 2, side: 'r', ms: 250 }).session.tracks![0]!.clips![1]!.fade_out_ms).toBe(250)
    const rep = previewClipEdit(session, peaks, { kind: 'repeat', track: 'a', n: 2, times: 2 })
    expect(rep.session.tracks![0]!.clips!.map((c) => [c.n, c.from_bar])).toEqual([[1, 1], [2, 4], [3, 5], [4, 6]])
  })
})

describe('automation lanes', () => {
  const volume = FIXED_TARGETS[0]!
  const mute = FIXED_TARGETS[2]!

  it('targets, geometry and the value read at a time', () => {
    expect(targetOf('insert:gone:gain', FIXED_TARGETS, [{ position_s: 0, value: 3 }])).toEqual({ id: 'insert:gone:gain', label: 'gain', min: 0, max: 3, fallback: 3, stepped: false })
    expect([yOfValue(12, volume), yOfValue(-60, volume), yOfValue(-100, volume)]).toEqual([0, 76, 76])
    expect([valueOfY(38, mute), valueOfY(10, mute)]).toEqual([1, 1])
    expect(valueOfY(76, volume)).toBe(-60)
    const points = [{ position_s: 1, value: 0 }, { position_s: 3, value: 1 }]
    expect([valueAt(points, 0, volume), valueAt(points, 2, volume), valueAt(points, 9, volume), valueAt([], 5, volume)]).toEqual([0, 0.5, 1, 0])
    expect(valueAt(points, 2, mute)).toBe(0)
    // A mute lane jumps at its second point instead of ramping.
    expect(automationPath(points, mute, 10, 100)).toBe('M0,76L10,76L10,76L30,76L30,0L100,0')
  })

  it('a touch pass returns to the old curve 50 ms after it; a latch pass holds until the stop', () => {
    const old = [{ position_s: 0, value: -10 }, { position_s: 10, value: -10 }]
    const pass = [{ position_s: 4, value: 0 }, { position_s: 5, value: 2 }]
    expect(mergePass(old, pass, volume, 'touch')).toEqual([
      { position_s: 0, value: -10 }, { position_s: 4, value: -10 }, ...pass, { position_s: 5.05, value: -10 }, { position_s: 10, value: -10 },
    ])
    expect(mergePass(old, pass, volume, 'latch', 14)).toEqual([
      { position_s: 0, value: -10 }, { position_s: 4, value: -10 }, ...pass, { position_s: 14, value: 2 },
    ])
    expect(thinPass([{ position_s: 0, value: 0 }, { position_s: 1, value: 0.1 }, { position_s: 2, value: 0.2 }, { position_s: 3, value: 0.2 }], volume).map((p) => p.position_s)).toEqual([0, 2, 3])
  })

  it('dragging, played texts and the add list', () => {
    const points = [{ position_s: 1, value: 0 }, { position_s: 3, value: 1 }, { position_s: 5, value: 0 }]
    expect([clampDrag(points, 1, 9), clampDrag(points, 1, 0), clampDrag(points, 0, -2)]).toEqual([5, 1, 0])
    expect([playedText(-6.25, volume), playedText(0.5, FIXED_TARGETS[1]!), playedText(1, mute), playedText(150, volume)]).toEqual(['-6,25 dB', '0,50', '1', '150 dB'])
    const many = Array.from({ length: 70 }, (_, i) => ({ ...volume, id: `p${i}`, label: `EQ · band ${i}` }))
    expect(matchTargets(many, 'eq BAND', (t) => t.label)).toMatchObject({ more: 10 })
    expect(matchTargets(many, 'band 69', (t) => t.label).shown.map((t) => t.id)).toEqual(['p69'])
  })
})
