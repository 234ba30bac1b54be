import { beforeEach, describe, expect, it } from 'vitest'
import { currentLanguage } from '@/shared/i18n/i18n'
import { ApiError } from '@/shared/api/errors'
import type { MidiNote } from '@/shared/music/notes'
import {
  applyDrag, beginDrag, centredScroll, clipAt, copyNotes, grownBeats, marqueeHits, noteAt, pastedNotes, pasteTarget, snapStep,
  takesWheel, transposeShift, viewportHeight, visibleNotes, wheelRows, withId, workingClip, type WorkingClip,
} from './note_rules'
import { LANES, groundBeat, laneChannel, lanePoints, removePoint, setPoint, stepPath, valueAtY, valueY, velocityAt, velocityHeight, withLane, type ControllerPoint } from './lanes'
import { cellOpacity, cellVelocity, cellX, clickVelocity, DEFAULT_SOUNDS, soundsOf } from './drums'
import { createPianoRoll, rollClipboard, type RollApi } from './roll_state'

const note = (start_beat: number, pitch: number, duration_beats = 1, velocity = 100): MidiNote => ({ start_beat, duration_beats, pitch, velocity, channel: 0 })
const clip = (n: number, startBeat: number, beats: number, notes: MidiNote[] = []): WorkingClip => ({
  n, name: `c${n}`, startBeat, beats, lengthBars: beats / 4, notes: notes.map(withId),
})
const plain = (c: WorkingClip) => c.notes.map(({ start_beat, duration_beats, pitch }) => [start_beat, duration_beats, pitch])

beforeEach(() => {
  currentLanguage.value = 'en'
  rollClipboard.value = []
})

describe('working clips and geometry', () => {
  it.each([
    // from, to, beats per bar, name → start beat, beats, bars, name
    [{ n: 1, name: '', from_bar: 1, to_bar: 3 }, 4, 0, 8, 2, 'Keys #1'],
    [{ n: 2, name: 'Riff', from_bar: 3, to_bar: 4 }, 3, 6, 3, 1, 'Riff'],
    [{ n: 3, name: '  ', from_bar: 2, to_bar: 2 }, 4, 4, 0.25, 0.25, 'Keys #3'],
    [{ n: 4, name: '', from_bar: 2, to_bar: 3 }, 0, 1, 1, 1, 'Keys #4'],
  ])('clip %o in %i/4', (c, b, start, beats, bars, name) => {
    const w = workingClip(c, 'Keys', b)
    expect([w.startBeat, w.beats, w.lengthBars, w.name]).toEqual([start, beats, bars, name])
  })

  it.each([
    ['bar', 4, 4], ['bar', 0, 4], ['bar', 3, 3], ['beat', 4, 1], ['1/8', 4, 0.5], ['1/16', 4, 0.25], ['1/8T', 4, 1 / 3], ['free', 4, 1 / 96],
  ])('snap step of %s in %i beats is %f', (grid, b, step) => expect(snapStep(grid, b)).toBeCloseTo(step, 10))

  it.each([[260, false, 162], [260, true, 218], [100, false, 90], [100, true, 90]])('a %i px lane gives rows of %i (drums %s)', (h, drums, out) =>
    expect(viewportHeight(h, drums)).toBe(out))

  it('a press at beat 3.9 on the 1/8 grid in a 4-beat clip adds a 0.5-beat note at 3.5', () => {
    const c = clip(1, 0, 4)
    const n = noteAt(c, 3.9, 60, snapStep('1/8', 4), 0.5)
    expect([n.start_beat, n.duration_beats, n.velocity, n.channel]).toEqual([3.5, 0.5, 100, 0])
  })

  it('a press is snapped on the song beat, not the clip beat', () => {
    const c = clip(1, 1.3, 8)
    expect(noteAt(c, 2.2, 60, 1, 0.25).start_beat).toBe(0.7)
  })

  it.each([[-0.5, undefined], [0, 1], [3.99, 1], [4, 2], [11.99, 2], [12, undefined]])('beat %f lies in clip %s', (beat, n) =>
    expect(clipAt([clip(1, 0, 4), clip(2, 4, 8)], beat)?.n).toBe(n))

  it('the rows are centred on the average pitch, 60 without notes, within the content', () => {
    expect(centredScroll([clip(1, 0, 4)], 14, 140)).toBe(67 * 14 - 70)
    expect(centredScroll([clip(1, 0, 4, [note(0, 70), note(1, 80)])], 14, 140)).toBe(52 * 14 - 70)
    expect(centredScroll([clip(1, 0, 4, [note(0, 127)])], 14, 140)).toBe(0)
    expect(centredScroll([clip(1, 0, 4, [note(0, 0)])], 14, 140)).toBe(128 * 14 - 140)
  })

  it.each([
    [{ deltaX: 0, deltaY: 30, ctrlKey: false, shiftKey: false }, true],
    [{ deltaX: 40, deltaY: 30, ctrlKey: false, shiftKey: false }, false],
    [{ deltaX: 0, deltaY: 30, ctrlKey: true, shiftKey: false }, false],
    [{ deltaX: 0, deltaY: 30, ctrlKey: false, shiftKey: true }, false],
  ])('wheel %o is the roll’s: %s', (e, out) => expect(takesWheel(e)).toBe(out))

  it('an Alt wheel changes the row height by 2 within 8..24, keeping the pitch under the pointer', () => {
    expect(wheelRows(14, 700, 50, true, 200)).toEqual({ rowHeight: 16, scroll: (750 / 14) * 16 - 50 })
    expect(wheelRows(24, 0, 0, true, 200).rowHeight).toBe(24)
    expect(wheelRows(8, 0, 0, false, 200).rowHeight).toBe(8)
  })

  it('only notes in visible rows and in the horizontal window are drawn', () => {
    const c = clip(1, 0, 64, [note(0, 127), note(0, 60), note(40, 60), note(0, 0)])
    // Rows of 10 px, viewport 100 px scrolled to pitch 67 (row 60): pitches 68 down to 56 with margins.
    const shown = visibleNotes([c], 10, 10, 600, 100, 0, 200)
    expect(shown.map((s) => [s.note.start_beat, s.note.pitch])).toEqual([[0, 60]])
    expect(shown[0]!.box).toEqual({ left: 0, top: 670, width: 10, height: 9 })
  })

  it('with a cache, a note that kept its object keeps its entry; a changed note gets a new one', () => {
    const c = clip(1, 0, 8, [note(0, 60), note(1, 61)])
    const cache = new WeakMap()
    const first = visibleNotes([c], 10, 10, 600, 100, 0, 200, cache)
    const moved = { ...c, notes: [c.notes[0]!, { ...c.notes[1]!, start_beat: 2 }] }
    const second = visibleNotes([moved], 10, 10, 600, 100, 0, 200, cache)
    expect(second[0]).toBe(first[0])
    expect(second[1]).not.toBe(first[1])
    expect(second[1]!.box.left).toBe(20)
    expect(visibleNotes([moved], 20, 10, 600, 100, 0, 400, cache)[0]!.box.width).toBe(20)
  })

  it('the marquee selects every note whose box meets it', () => {
    const c = clip(1, 0, 8, [note(0, 60), note(2, 62), note(4, 60)])
    // ppb 10, rows 10: note at beat 2 pitch 62 is at x 20..30, y 650..659.
    const hits = marqueeHits([c], { left: 15, top: 640, right: 25, bottom: 655 }, 10, 10)
    expect([...hits]).toEqual([c.notes[1]!.id])
  })
})

describe('drags', () => {
  const input = (dxPx: number, dyPx = 0, step = 0.25) => ({ dxPx, dyPx, ppb: 40, rowHeight: 10, step })

  it.each([
    // dx px, dy px, step → [start, pitch] of each note
    [50, 0, 0.25, [[2.25, 60], [3.25, 64]]],
    [-200, 0, 0.25, [[0, 60], [1, 64]]],
    [0, 25, 0.25, [[1, 57], [2, 61]]],
    [0, -1000, 0.25, [[1, 123], [2, 127]]],
    [13, 0, 1 / 96, [[1.3229, 60], [2.3229, 64]]],
  ])('move by %i px, %i px', (dx, dy, step, out) => {
    const c = clip(1, 0, 4, [note(1, 60), note(2, 64)])
    const d = beginDrag('move', [c], new Set(c.notes.map((n) => n.id)), c.notes[0]!.id)!
    const [moved] = applyDrag([c], d, input(dx, dy, step), 4)
    expect(moved!.notes.map((n) => [n.start_beat, n.pitch])).toEqual(out)
  })

  it('the pressed note’s absolute start is what snaps', () => {
    const c = clip(1, 0.1, 8, [note(1, 60)])
    const d = beginDrag('move', [c], new Set([c.notes[0]!.id]), c.notes[0]!.id)!
    // s0 = 1.1; +0.3 beats is 1.4 → 1.5 on the 1/4 grid: the note starts at 1.4 in the clip.
    expect(applyDrag([c], d, input(12), 4)[0]!.notes[0]!.start_beat).toBe(1.4)
  })

  it('moving a group whose lowest note is at pitch 1 down by 3 rows moves it down by 1', () => {
    const c = clip(1, 0, 4, [note(0, 1), note(1, 20)])
    const d = beginDrag('move', [c], new Set(c.notes.map((n) => n.id)), c.notes[1]!.id)!
    expect(applyDrag([c], d, input(0, 30), 4)[0]!.notes.map((n) => n.pitch)).toEqual([0, 19])
  })

  it.each([
    // kind, note [start, duration], dx px → [start, duration]
    ['end', [1, 1], 20, [1, 1.5]],
    ['end', [1, 1], 2, [1, 1]],
    ['end', [1, 0.0625], -400, [1, 0.0625]],
    ['end', [1, 0.5], -10, [1, 0.25]],
    ['start', [1, 1], 20, [1.5, 0.5]],
    ['start', [1, 1], -400, [0, 2]],
    ['start', [1, 0.0625], 400, [1, 0.0625]],
  ] as const)('%s edge of %o by %i px', (kind, [start, duration], dx, out) => {
    const c = clip(1, 0, 16, [note(start, 60, duration)])
    const d = beginDrag(kind, [c], new Set([c.notes[0]!.id]), c.notes[0]!.id)!
    const n = applyDrag([c], d, input(dx), 4)[0]!.notes[0]!
    expect([n.start_beat, n.duration_beats]).toEqual(out)
  })

  it('dragging a note past the clip’s end in 4/4 grows the clip to the next whole bar, and back', () => {
    const c = clip(1, 0, 4, [note(3, 60)])
    const d = beginDrag('move', [c], new Set([c.notes[0]!.id]), c.notes[0]!.id)!
    const grown = applyDrag([c], d, input(40), 4)[0]!
    expect([grown.beats, grown.lengthBars]).toEqual([8, 2])
    const back = applyDrag([c], d, input(0), 4)[0]!
    expect([back.beats, back.lengthBars]).toEqual([4, 1])
  })

  it.each([
    [4, 1, [note(0, 60, 4)], 4, 1],
    [4, 1, [note(3, 60, 1.5)], 8, 2],
    [3, 1, [note(5, 60, 2)], 9, 3],
    [4.5, 1.125, [note(4.4, 60, 0.1)], 4.5, 1.125],
  ])('clip of %f beats with %o grows to %f beats', (beats, bars, notes, outBeats, outBars) =>
    expect(grownBeats(beats, bars, notes, beats === 3 || outBeats === 9 ? 3 : 4)).toEqual({ beats: outBeats, lengthBars: outBars }))
})

describe('clipboard and transposition', () => {
  it('copy keeps offsets from the earliest note across clips', () => {
    const a = clip(1, 0, 4, [note(2, 60, 0.5)])
    const b = clip(2, 8, 4, [note(1, 64)])
    expect(copyNotes([a, b], new Set([a.notes[0]!.id, b.notes[0]!.id]))).toEqual([
      { offset: 0, duration: 0.5, pitch: 60, velocity: 100, channel: 0 },
      { offset: 7, duration: 1, pitch: 64, velocity: 100, channel: 0 },
    ])
  })

  it.each([
    [2, 1], [5.5, 2], [6.5, 2], [7.9, 2], [9.5, 3], [100, 3], [-3, 1],
  ])('pasting at beat %f goes to clip %i', (beat, n) =>
    expect(pasteTarget([clip(1, 0, 4), clip(2, 6, 2), clip(3, 10, 4)], beat)?.n).toBe(n))

  it('pasting beyond the last clip pastes into the last clip, clamped to its end', () => {
    const last = clip(2, 8, 4)
    const target = pasteTarget([clip(1, 0, 4), last], 40)!
    const notes = pastedNotes(target, 40, [{ offset: 0, duration: 1, pitch: 60, velocity: 90, channel: 2 }, { offset: 1, duration: 1, pitch: 62, velocity: 100, channel: 0 }])
    expect(notes.map((n) => [n.start_beat, n.duration_beats, n.pitch, n.velocity, n.channel])).toEqual([[3, 1, 60, 90, 2], [3, 1, 62, 100, 0]])
  })

  it.each([
    [[60, 64], 1, 1], [[60, 127], 1, 0], [[0, 10], -12, 0], [[5, 10], -12, -5], [[100, 110], 12, 12], [[], 1, 0],
  ])('transposing %o by %i shifts by %i', (pitches, wanted, out) => expect(transposeShift(pitches, wanted)).toBe(out))
})

describe('lanes', () => {
  it('the lane choices are in order with their controllers', () =>
    expect(LANES.map((l) => [l.id, l.kind, l.number])).toEqual([
      ['velocity', 'velocity', 0], ['sustain', 'cc', 64], ['modulation', 'cc', 1], ['volume', 'cc', 7], ['expression', 'cc', 11], ['pitch_bend', 'pitch_bend', 0],
    ]))

  const points: ControllerPoint[] = [
    { start_beat: 2, kind: 'cc', value: 90, number: 7, channel: 3 },
    { start_beat: 1, kind: 'cc', value: 10, number: 7, channel: 3 },
    { start_beat: 1, kind: 'cc', value: 50, number: 7, channel: 0 },
    { start_beat: 0, kind: 'cc', value: 64, number: 64, channel: 0 },
    { start_beat: 0.5, kind: 'pitch_bend', value: -0.5, number: 0, channel: 0 },
  ]
  it.each([
    ['volume', 3, [[1, 10], [2, 90]]],
    ['sustain', 0, [[0, 64]]],
    ['pitch_bend', 0, [[0.5, -0.5]]],
    ['expression', 0, []],
  ])('lane %s reads channel %i and its points', (id, channel, out) => {
    const lane = LANES.find((l) => l.id === id)!
    expect(laneChannel(points, lane)).toBe(channel)
    expect(lanePoints(points, lane).map((p) => [p.beat, p.value])).toEqual(out)
  })

  it.each([
    // y in a 56 px lane → value
    ['pitch_bend', 3, 1], ['pitch_bend', 53, -1], ['pitch_bend', 28, 0], ['pitch_bend', -20, 1],
    ['cc', 3, 127], ['cc', 53, 0], ['cc', 28, 64], ['cc', 90, 0],
  ])('%s at y %i is %f', (kind, y, value) => expect(valueAtY(y, kind, 56)).toBe(value))

  it.each([['cc', 127, 3], ['cc', 0, 53], ['cc', 300, 3], ['pitch_bend', 0, 28], ['pitch_bend', -1, 53]])('%s value %f sits at y %f', (kind, v, y) =>
    expect(valueY(v, kind, 56)).toBe(y))

  it.each([[1.13, 4, 1.25], [-1, 4, 0], [5, 4, 4], [3.9, 3.9, 3.9]])('a press at beat %f of a %f-beat clip lands on %f', (beat, beats, out) =>
    expect(groundBeat(beat, beats)).toBe(out))

  it('setting a point where one exists replaces it; removing drops it', () => {
    const lane = [{ beat: 0, value: 10 }, { beat: 1, value: 20 }]
    expect(setPoint(lane, 1.0000001, 99, 'cc')).toEqual([{ beat: 0, value: 10 }, { beat: 1, value: 99 }])
    expect(setPoint(lane, 0.5, 300, 'cc')).toEqual([{ beat: 0, value: 10 }, { beat: 0.5, value: 127 }, { beat: 1, value: 20 }])
    expect(setPoint(lane, -2, -3, 'pitch_bend')[0]).toEqual({ beat: 0, value: -1 })
    expect(removePoint(lane, 1)).toEqual([{ beat: 0, value: 10 }])
  })

  it('a lane’s new points replace its old ones in the clip’s controllers', () => {
    const lane = LANES.find((l) => l.id === 'volume')!
    const next = withLane(points, lane, 3, [{ beat: 4, value: 1 }])
    expect(next.filter((p) => p.number === 7 && p.channel === 3)).toEqual([{ start_beat: 4, kind: 'cc', value: 1, number: 7, channel: 3 }])
    expect(next).toHaveLength(4)
  })

  it('the curve is a step line from the clip’s left edge to its right edge', () => {
    const xOf = (beat: number) => beat * 10
    expect(stepPath([{ beat: 1, value: 0 }, { beat: 2, value: 127 }], 'cc', 56, 0, 40, xOf)).toBe('M0.00,53.00 H10.00 H20.00 V3.00 H40.00')
    expect(stepPath([], 'cc', 56, 0, 40, xOf)).toBe('')
  })

  it.each([[100, 56, 74, 64], [100, 56, 70, 73], [100, 56, 200, 1], [100, 56, -500, 127], [undefined, 56, 10, 100]])('velocity from bottom %s', (bottom, h, y, out) =>
    expect(velocityAt(bottom, h, y)).toBe(out))

  it.each([[127, 56, 50], [0, 56, 2], [64, 56, (64 / 127) * 50]])('velocity %i draws %f px high', (v, h, out) => expect(velocityHeight(v, h)).toBeCloseTo(out, 8))
})

describe('drum grid', () => {
  it.each([[0, false, 100], [0, true, 127], [40, false, 0], [127, true, 0]])('a cell of velocity %i clicked (shift %s) writes %i', (v, shift, out) =>
    expect(clickVelocity(v, shift)).toBe(out))

  it('sounds come from the first clip’s grid, else the default list', () => {
    expect(soundsOf({ sounds: ['kick', 'snare'] })).toEqual(['kick', 'snare'])
    expect(soundsOf({ sounds: [] })).toEqual([...DEFAULT_SOUNDS])
    expect(soundsOf(undefined)).toHaveLength(13)
  })

  it('cells sit a sixteenth apart from the clip’s start; fill follows the velocity', () => {
    expect(cellX(8, 5, 20)).toBe(185)
    expect(cellOpacity(127)).toBe(1)
    expect(cellOpacity(0)).toBe(0.4)
    expect(cellVelocity({ cells: [{ sound: 'kick', step: 3, velocity: 90 }] }, 'kick', 3)).toBe(90)
    expect(cellVelocity({ cells: [] }, 'kick', 3)).toBe(0)
  })
})

describe('the roll’s editor state', () => {
  function fakeApi(fail?: string) {
    const calls: { clip: number; notes: MidiNote[]; length_bars?: number }[] = []
    const quantized: unknown[] = []
    const api: RollApi = {
      async writeMidiNotes(_song, _track, clip, notes, length_bars) {
        calls.push({ clip, notes, length_bars })
        if (fail) throw new ApiError(fail, fail, { count: '10001', max: '10000' })
        return { tracks: [], saved: clip }
      },
      async quantizeMidiClips(_song, clips, grid) {
        quantized.push({ clips, grid })
        return { tracks: [] }
      },
      async previewNote() {
        throw new Error('no instrument')
      },
    }
    return { api, calls, quantized }
  }
  function roll(fail?: string, startBar = 1) {
    const fake = fakeApi(fail)
    const changed: unknown[] = []
    const r = createPianoRoll(fake.api, { song: () => 'S', track: () => 'Keys', beatsPerBar: () => 4, snapping: () => '1/8', startBar: () => startBar }, (s) => changed.push(s))
    r.rebuild([
      { n: 1, name: '', from_bar: 1, to_bar: 2, notes: [note(0, 60), note(2, 64)] },
      { n: 2, name: 'B', from_bar: 3, to_bar: 4, notes: [note(1, 67, 0.5)] },
    ])
    return { r, ...fake, changed }
  }
  const ids = (r: ReturnType<typeof roll>['r'], n: number) => r.clips.value.find((c) => c.n === n)!.notes.map((x) => x.id)

  it('adding a note saves its clip, clamped and ordered, and selects it', async () => {
    const { r, calls, changed } = roll()
    await r.addAt(1.1, 62)
    expect(calls).toEqual([{ clip: 1, length_bars: 1, notes: [note(0, 60), note(1, 62, 0.5), note(2, 64)] }])
    expect(changed).toHaveLength(1)
    expect(r.status.value).toBe('Saved')
    expect(r.selected.value.size).toBe(1)
    await r.addAt(5.5, 62)
    expect(calls).toHaveLength(1)
  })

  it('a failed save keeps the working clip and shows the message in the strip', async () => {
    const { r, changed } = roll('midi.too_many_notes')
    await r.addAt(1, 62)
    expect(r.status.value).toBe('Too many notes: 10001 (at most 10000)')
    expect(r.clips.value[0]!.notes).toHaveLength(3)
    expect(changed).toEqual([])
  })

  it('the selection is carried across a rebuild by clip, start and pitch, and kept until found', () => {
    const { r } = roll()
    r.select([ids(r, 2)[0]!])
    r.rebuild([{ n: 1, from_bar: 1, to_bar: 2, notes: [] }])
    expect(r.selected.value.size).toBe(0)
    r.rebuild([{ n: 1, from_bar: 1, to_bar: 2, notes: [] }, { n: 2, from_bar: 3, to_bar: 4, notes: [note(0, 50), note(1, 67, 0.5)] }])
    expect([...r.selected.value]).toEqual([ids(r, 2)[1]])
  })

  it('a drag moves the selected notes and saves each touched clip on release', async () => {
    const { r, calls } = roll()
    r.select([ids(r, 1)[1]!, ids(r, 2)[0]!])
    expect(r.press(ids(r, 1)[1]!, 'move')).toBe(true)
    r.moveDrag({ dxPx: 20, dyPx: -20, ppb: 40, rowHeight: 10 }, false)
    await r.endDrag()
    expect(calls.map((c) => [c.clip, c.notes.map((x) => [x.start_beat, x.pitch])])).toEqual([
      [1, [[0, 60], [2.5, 66]]],
      [2, [[1.5, 69]]],
    ])
  })

  it('a cancelled drag puts the notes back and saves nothing', async () => {
    const { r, calls } = roll()
    r.press(ids(r, 1)[0]!, 'move')
    r.moveDrag({ dxPx: 80, dyPx: 0, ppb: 40, rowHeight: 10 }, false)
    await r.endDrag(true)
    expect(calls).toEqual([])
    expect(plain(r.clips.value[0]!)).toEqual([[0, 1, 60], [2, 1, 64]])
  })

  it('the keys: copy, paste at the start cursor, arrows, Escape and Delete', async () => {
    const { r, calls } = roll(undefined, 2)
    expect(r.keyDown({ key: 'Escape' })).toBe(false)
    r.select(ids(r, 1))
    expect(r.keyDown({ key: 'c', ctrlKey: true })).toBe(true)
    expect(r.status.value).toBe('2 note(s) copied')
    // Bar 2 is beat 4: between clip 1 (0..4) and clip 2 (8..12), nearest to clip 1's end.
    r.keyDown({ key: 'v', metaKey: true })
    await r.settled()
    expect(r.status.value).toBe('Saved')
    expect(calls.at(-1)!.notes.map((x) => [x.start_beat, x.pitch])).toEqual([[0, 60], [2, 64], [3, 60], [3, 64]])
    expect(r.selected.value.size).toBe(2)
    r.keyDown({ key: 'ArrowUp', shiftKey: true })
    await r.settled()
    expect(calls.at(-1)!.notes.map((x) => x.pitch)).toEqual([60, 64, 72, 76])
    expect(r.keyDown({ key: 'Escape' })).toBe(true)
    expect(r.selected.value.size).toBe(0)
    r.select([ids(r, 2)[0]!])
    r.keyDown({ key: 'Delete' })
    await r.settled()
    expect(calls.at(-1)).toEqual({ clip: 2, notes: [], length_bars: 1 })
    expect(r.keyDown({ key: 'z', ctrlKey: true })).toBe(false)
  })

  it('velocity changes at once and is saved on commit; quantise sends every clip with the grid', async () => {
    const { r, calls, quantized, changed } = roll()
    const id = ids(r, 1)[0]!
    r.setVelocity(id, 300)
    expect(r.clips.value[0]!.notes[0]!.velocity).toBe(127)
    await r.commitVelocity(id)
    expect(calls[0]!.notes[0]!.velocity).toBe(127)
    await r.quantize()
    expect(quantized).toEqual([{ clips: [{ track: 'Keys', n: 1 }, { track: 'Keys', n: 2 }], grid: '1/8' }])
    expect(r.status.value).toBe('Notes quantized to the grid')
    expect(changed).toHaveLength(2)
  })
})
