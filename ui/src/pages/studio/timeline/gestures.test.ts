import { describe, expect, it } from 'vitest'
import { effectScope } from 'vue'
import {
  dragGroup, ghostCount, midiMoveBar, midiRelease, midiRepeatTimes, midiStep, midiTrimBar, midiTrimBox, overlapAfterMove, type MidiDrag,
} from './clip_gestures'
import { FIXED_TARGETS, insertTargets, type AutomationPoint } from './automation'
import { followPosition, newPass, playbackStopped, recordMove, releaseSlider, sliderStep } from './automation_recording'
import { levelOfText } from './clips_controller'
import { createStudio } from '../state/studio'
import { createTimeline } from './view_model'

const volume = FIXED_TARGETS[0]!
const mute = FIXED_TARGETS[2]!
const drag = (over: Partial<MidiDrag>): MidiDrag => ({
  track: 'Keys', n: 1, kind: 'midi-move', x0: 0, fromBar: 3, lengthBars: 2, offsetBars: 0, group: [], dx: 0, rawDx: 0, bar: 3, times: 0,
  target: 'Keys', dy: 0, ...over,
})

describe('MIDI clip gestures', () => {
  it.each([
    ['bar', 4, 1], ['beat', 4, 0.25], ['beat', 3, 1 / 3], ['1/8', 4, 0.125], ['1/16T', 4, 1 / 24], ['free', 4, 1 / 384], ['beat', 0, 0.25],
  ])('the step of %s in %d beats per bar is %d bars', (snapping, beats, step) => {
    expect(midiStep(snapping as string, beats as number)).toBeCloseTo(step as number, 12)
  })

  it.each([
    // mouse bar, grab offset, step → start bar
    [5.3, 0.2, 1, 5], [5.3, 0.2, 0.25, 5], [5.4, 0.2, 0.25, 5.25], [1.2, 0.9, 1, 1], [0.5, 0, 0.25, 1], [3.33333, 0, 1 / 3, 3.3333],
  ])('a move with the pointer at bar %d grabbed %d bars in lands on bar %d (step %d)', (mouse, offset, step, bar) => {
    expect(midiMoveBar(mouse, offset, step)).toBe(bar)
  })

  it('trims round to the step, at least bar 1; repeats count clip widths up to 256', () => {
    expect([midiTrimBar(4.6, 0.25), midiTrimBar(4.6, 1), midiTrimBar(0.2, 1)]).toEqual([4.5, 5, 1])
    expect([midiRepeatTimes(149, 100), midiRepeatTimes(151, 100), midiRepeatTimes(-80, 100), midiRepeatTimes(1e6, 10)]).toEqual([1, 2, 0, 256])
    expect([ghostCount(100), ghostCount(3), ghostCount(-1)]).toEqual([64, 3, 0])
  })

  it.each([
    // from, to, width px, bar, side → left shift, width
    [3, 5, 96, 4, 'l', 48, 48], [3, 5, 96, 9, 'l', 95.52, 1], [3, 5, 96, 2, 'l', 0, 96],
    [3, 5, 96, 4, 'r', 0, 48], [3, 5, 96, 9, 'r', 0, 96], [3, 5, 96, 2, 'r', 0, 1],
  ])('a clip from %d to %d (%d px) trimmed to bar %d on side %s shifts %d px and keeps %d px', (from, to, width, bar, side, shift, w) => {
    const box = midiTrimBox(from as number, to as number, width as number, bar as number, side as 'l' | 'r')
    expect(box.shift).toBeCloseTo(shift as number, 6)
    expect(box.width).toBeCloseTo(w as number, 6)
  })

  it.each([
    ['a move of 3 px on its track sends nothing', drag({ dx: 3, rawDx: 3, bar: 3.25 }), null],
    ['a move back to its bar sends nothing', drag({ dx: 0, rawDx: 30, bar: 3 }), null],
    ['a move by a bar sends the bar', drag({ dx: 24, rawDx: 26, bar: 4 }), { kind: 'move', bar: 4 }],
    ['a move onto another track is sent even without a shift', drag({ dx: 0, rawDx: 1, bar: 3, target: 'Pads' }), { kind: 'move', bar: 3, targetTrack: 'Pads' }],
    ['a group move by 2 bars moves the group', drag({ group: [{ track: 'Keys', n: 1 }, { track: 'Keys', n: 2 }], dx: 48, rawDx: 50, bar: 5 }),
      { kind: 'group', clips: [{ track: 'Keys', n: 1 }, { track: 'Keys', n: 2 }], deltaBars: 2 }],
    ['a group nudged by 3 px sends nothing', drag({ group: [{ track: 'Keys', n: 1 }, { track: 'Keys', n: 2 }], dx: 24, rawDx: 3, bar: 4 }), null],
    ['a repeat needs one copy', drag({ kind: 'midi-repeat', times: 0 }), null],
    ['a repeat of 100 widths sends 100', drag({ kind: 'midi-repeat', times: 100 }), { kind: 'repeat', times: 100 }],
    ['a trim of the start to its own bar sends nothing', drag({ kind: 'midi-trim-left', bar: 3 }), null],
    ['a trim of the start sends the bar', drag({ kind: 'midi-trim-left', bar: 3.5 }), { kind: 'trim', side: 'l', bar: 3.5 }],
    ['a trim of the end to its own bar sends nothing', drag({ kind: 'midi-trim-right', bar: 5 }), null],
    ['a trim of the end sends the bar', drag({ kind: 'midi-trim-right', bar: 6 }), { kind: 'trim', side: 'r', bar: 6 }],
  ])('%s', (_, d, sent) => {
    expect(midiRelease(d as MidiDrag)).toEqual(sent)
  })

  it('a group is the selection when the pressed clip is one of more than one selected', () => {
    const two = [{ track: 'A', n: 1, kind: 'audio' as const }, { track: 'B', n: 2, kind: 'midi' as const }]
    expect(dragGroup(two, { track: 'B', n: 2 })).toEqual(two)
    expect(dragGroup(two, { track: 'A', n: 2 })).toEqual([])
    expect(dragGroup(two.slice(0, 1), { track: 'A', n: 1 })).toEqual([])
  })
})

describe('the comparison after a move', () => {
  it.each([
    // the moved clip is last of its track in the previewed session
    ['covers half of its neighbour', [{ from_bar: 1, to_bar: 5 }, { from_bar: 9, to_bar: 13 }, { from_bar: 3, to_bar: 7 }], { other: 1, moved: 3 }],
    ['covers less than half', [{ from_bar: 1, to_bar: 5 }, { from_bar: 4, to_bar: 8 }], null],
    ['covers half of a shorter clip', [{ from_bar: 1, to_bar: 2 }, { from_bar: 1.5, to_bar: 9 }], { other: 1, moved: 2 }],
    ['takes the clip it covers most', [{ from_bar: 1, to_bar: 3 }, { from_bar: 3, to_bar: 7 }, { from_bar: 2, to_bar: 6 }], { other: 2, moved: 3 }],
    ['touching is no overlap', [{ from_bar: 1, to_bar: 3 }, { from_bar: 3, to_bar: 5 }], null],
    ['alone on its track', [{ from_bar: 1, to_bar: 3 }], null],
  ])('a moved clip that %s', (_, clips, found) => {
    expect(overlapAfterMove(clips)).toEqual(found)
  })
})

describe('automation writing', () => {
  const old: AutomationPoint[] = [{ position_s: 0, value: -10 }, { position_s: 20, value: -10 }]

  it('Read, a stopped transport or an unknown position record nothing', () => {
    const read = newPass('read')
    expect(recordMove(read, 1, true, 2)).toBe(false)
    const touch = newPass('touch')
    expect([recordMove(touch, 1, false, 2), recordMove(touch, 1, true, null), recordMove(touch, 1, true, Number.NaN)]).toEqual([false, false, false])
    expect(touch.points).toEqual([])
    expect(releaseSlider(touch, old, volume)).toBeNull()
  })

  it('a Touch pass over the middle of a curve is written on release and returns to the curve 50 ms after', () => {
    const pass = newPass('touch')
    for (const [at, v] of [[5, 0], [5.5, 0.01], [6, 3], [7, 6]]) recordMove(pass, v!, true, at)
    const written = releaseSlider(pass, old, volume)!
    // The 0.01 dB step is below 72/500 dB and is thinned out.
    expect(written).toEqual([
      { position_s: 0, value: -10 }, { position_s: 5, value: -10 }, { position_s: 5, value: 0 }, { position_s: 6, value: 3 }, { position_s: 7, value: 6 },
      { position_s: 7.05, value: -10 }, { position_s: 20, value: -10 },
    ])
    expect(pass.points).toEqual([])
  })

  it('a Latch pass released at 10 s and stopped at 14 s holds its last value until 14 s', () => {
    const pass = newPass('latch')
    recordMove(pass, 0, true, 8)
    recordMove(pass, 6, true, 10)
    expect(releaseSlider(pass, old, volume)).toBeNull()
    expect(pass.latching).toBe(true)
    for (const at of [11, 12.5, 14]) followPosition(pass, at)
    const written = playbackStopped(pass, old, volume)!
    expect(written).toEqual([
      { position_s: 0, value: -10 }, { position_s: 8, value: -10 }, { position_s: 8, value: 0 }, { position_s: 10, value: 6 },
      { position_s: 14, value: 6 }, { position_s: 20, value: -10 },
    ])
    expect([pass.points, pass.latching]).toEqual([[], false])
  })

  it('a stop without a pass writes nothing, and a Touch pass not released is dropped', () => {
    expect(playbackStopped(newPass('latch'), old, volume)).toBeNull()
    const touch = newPass('touch')
    recordMove(touch, 3, true, 4)
    expect(playbackStopped(touch, old, volume)).toBeNull()
    expect(touch.points).toEqual([])
  })

  it('slider steps: 1 for stepped targets, else a 200th of the range', () => {
    expect([sliderStep(mute), sliderStep(volume)]).toEqual([1, 0.36])
  })
})

describe('automation targets of live inserts', () => {
  it('one target per parameter, labelled by the insert kind; inserts without parameters give none', () => {
    const targets = insertTargets([
      { id: 3, kind: 'eq', parameters: [{ id: 'b1_freq', name: 'Band 1 frequency', value: 250, min: 20, max: 20000, unit: ' Hz' }, { id: 'b1_gain', name: 'Band 1 gain', value: 0, min: -18, max: 18, unit: '' }] },
      { id: 'x', kind: 'delay' },
      { kind: 'reverb', parameters: [{ id: 'mix' }] },
      { id: 7, kind: 'compressor', parameters: [{ id: 'ratio', name: 'Ratio' }, { name: 'no id' }] },
    ])
    expect(targets).toEqual([
      { id: 'insert:3:b1_freq', label: 'EQ · Band 1 frequency', min: 20, max: 20000, fallback: 250, stepped: false, unit: 'Hz' },
      { id: 'insert:3:b1_gain', label: 'EQ · Band 1 gain', min: -18, max: 18, fallback: 0, stepped: false },
      { id: 'insert:7:ratio', label: 'COMPRESSOR · Ratio', min: 0, max: 1, fallback: 0, stepped: false },
    ])
  })
})

describe('clip settings', () => {
  it.each([['', null], ['  ', null], ['-14', -14], ['-14,5', -14.5], [' -23.0 ', -23], ['loud', undefined]])('the level text "%s" gives %s', (text, level) => {
    expect(levelOfText(text)).toBe(level)
  })
})

describe('clip gestures of the view model', () => {
  type Call = [string, unknown[]]
  const press = (x: number, y = 0, over: Partial<MouseEvent> = {}) =>
    ({ button: 0, clientX: x, clientY: y, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, currentTarget: null, preventDefault() {}, stopPropagation() {}, ...over }) as unknown as MouseEvent

  async function setup(session: Record<string, unknown>, peaks: Record<string, unknown> = { pps: 50, tracks: {} }) {
    const calls: Call[] = []
    const answer = async () => structuredClone(session)
    const log = (name: string) => async (...args: unknown[]) => {
      calls.push([name, args])
      return answer()
    }
    const api = {
      session: async () => structuredClone(session), peaks: async () => structuredClone(peaks), forgetPeaks: () => undefined,
      setState: async () => ({}), config: async () => ({}), sessions: async () => ['demo'],
      midiClipAction: log('midiClipAction'), moveMidiClips: log('moveMidiClips'), moveClips: log('moveClips'), clip: log('clip'),
    }
    const scope = effectScope()
    const studio = scope.run(() => createStudio(api as never))!
    const timeline = scope.run(() => createTimeline(studio))!
    await studio.openProject('demo')
    return { studio, timeline, calls, scope }
  }
  const midiSong = {
    bpm: 120, time_signature: '4/4',
    tracks: [
      { name: 'Keys', kind: 'instrument', clips: [], midi_clips: [{ n: 1, from_bar: 1, to_bar: 3, notes: [] }, { n: 2, from_bar: 5, to_bar: 6, notes: [] }] },
      { name: 'Pads', kind: 'instrument', clips: [], midi_clips: [] },
      { name: 'Voice', kind: 'audio', clips: [] },
    ],
  }

  it.each([
    // track under the pointer → what is sent (bars are 24 px at 12 px/s and 120 bpm)
    ['Keys', { position_bar: 2 }],
    ['Pads', { position_bar: 2, target_track: 'Pads' }],
    ['Voice', { position_bar: 2 }],
  ])('a MIDI clip dragged two bars with %s under the pointer sends %o, its bar less one', async (over, sent) => {
    const { timeline: t, calls, scope, studio } = await setup(midiSong)
    t.midiMouseDown(press(30), 'Keys', 1, 'midi-move')
    t.moveClips(press(54), () => over)
    t.moveClips(press(78), () => over)
    expect(t.midiBox('Keys', t.midiClips.value.get('Keys')![0]!).left).toBe(48)
    await t.endClips()
    expect(calls).toEqual([['midiClipAction', ['demo', 'Keys', 1, 'move', sent]]])
    expect(studio.screen.selectedTrack).toBe(over === 'Pads' ? 'Pads' : 'Keys')
    scope.stop()
  })

  it('a MIDI clip among two selected moves the group and shifts the range selection', async () => {
    const { timeline: t, calls, scope, studio } = await setup(midiSong)
    studio.screen.selectedClips = [{ track: 'Keys', n: 1 }, { track: 'Keys', n: 2 }]
    studio.screen.selection = { a: 1, b: 6 }
    t.midiMouseDown(press(30), 'Keys', 1, 'midi-move')
    t.moveClips(press(102), () => 'Pads')
    // A group stays on its tracks; both clips are previewed three bars on.
    expect(t.midiTarget.value).toBeNull()
    expect(t.midiBox('Keys', t.midiClips.value.get('Keys')![1]!).left).toBe(7 * 24)
    await t.endClips()
    expect(calls).toEqual([['moveMidiClips', ['demo', [{ track: 'Keys', n: 1 }, { track: 'Keys', n: 2 }], 3]]])
    expect(studio.screen.selection).toEqual({ a: 4, b: 9 })
    scope.stop()
  })

  it('a repeat drag of 100 clip widths shows 64 ghosts and sends 100', async () => {
    const { timeline: t, calls, scope } = await setup(midiSong)
    t.midiMouseDown(press(40), 'Keys', 1, 'midi-repeat')
    t.moveClips(press(40 + 100 * 48), () => 'Keys')
    expect(t.midiBox('Keys', t.midiClips.value.get('Keys')![0]!).ghosts).toBe(64)
    await t.endClips()
    expect(calls).toEqual([['midiClipAction', ['demo', 'Keys', 1, 'repeat', { times: 100 }]]])
    scope.stop()
  })

  it.each([
    [{ onsets_moved: 7, mean_abs_shift_ms: 12.34 }, 'Quantifié : 7 attaque(s) déplacée(s) (écart moyen 12.3 ms)'],
    [{ onsets_moved: 0 }, 'Quantifié : 0 attaque(s) déplacée(s)'],
  ])('quantising a clip sends the transform and reports %o', async (report, status) => {
    const { studio, timeline: t, calls, scope } = await setup(midiSong)
    const bodies: unknown[] = []
    ;(studio.api as unknown as Record<string, unknown>).transform = async (...args: unknown[]) => {
      bodies.push(args)
      return report
    }
    const shown: string[] = []
    const setMessage = studio.setMessage
    studio.setMessage = (text: string) => { shown.push(text); setMessage(text) }
    await t.clips.quantizeClip('Voice', 2, 'slices')
    expect(bodies).toEqual([['demo', 'Voice', 2, { action: 'quantize', subdivision: 2, strength_pct: 70, method: 'slices' }]])
    expect(calls).toEqual([])
    expect(shown).toEqual(['Quantification…', status])
    scope.stop()
  })

  it('an audio clip moved over half of the clip before it opens their comparison, the covered one first', async () => {
    const song = {
      bpm: 120, time_signature: '4/4',
      tracks: [{ name: 'Voice', kind: 'audio', clips: [{ n: 1, from_bar: 1, to_bar: 3 }, { n: 2, from_bar: 5, to_bar: 7 }, { n: 3, from_bar: 9, to_bar: 11 }] }],
    }
    const peaks = { pps: 50, duration_s: 20, tracks: { Voice: [1, 2, 3].map((n) => ({ n, position_s: (n - 1) * 8, duration_s: 4, peaks: [0.1, 0.2] })) } }
    const { timeline: t, calls, scope, studio } = await setup(song, peaks)
    // Clip 2 (8 s) dragged 72 px back to 2 s: it covers half of clip 1 and is last of its track afterwards.
    t.clipMouseDown(press(100), 'Voice', 2)
    t.moveClips(press(60), () => 'Voice')
    t.moveClips(press(28), () => 'Voice')
    await t.endClips()
    expect(calls).toEqual([['clip', ['demo', 'Voice', 2, 'move', { position_bar: 2 }]]])
    expect(studio.screen.compare).toEqual({ track: 'Voice', a: 1, b: 3 })
    scope.stop()
  })

  describe('a drawn range', () => {
    const song = {
      bpm: 120, time_signature: '4/4',
      tracks: [
        { name: 'Voice', kind: 'audio', clips: [1, 5, 9].map((bar, i) => ({ n: i + 1, from_bar: bar, to_bar: bar + 2 })) },
        { name: 'Drums', kind: 'audio', clips: [{ n: 1, from_bar: 1, to_bar: 9 }] },
      ],
    }
    // Bars last 2 s: the Voice clips lie at 0–4 s, 8–12 s and 16–20 s.
    const peaks = {
      pps: 50, duration_s: 20,
      tracks: { Voice: [1, 2, 3].map((n) => ({ n, position_s: (n - 1) * 8, duration_s: 4, peaks: [0.1] })), Drums: [{ n: 1, position_s: 0, duration_s: 16, peaks: [0.1] }] },
    }
    it.each([
      // range bars, selected tracks → clips deleted (highest first within a track)
      [{ a: 2, b: 6 }, ['Voice'], [['Voice', 2], ['Voice', 1]]],
      [{ a: 2, b: 6 }, ['Voice', 'Drums'], [['Voice', 2], ['Voice', 1], ['Drums', 1]]],
      // Touching the clip edges only: none inside, so the explicit selection (Voice 3) is deleted.
      [{ a: 3, b: 5 }, ['Voice'], [['Voice', 3]]],
      [{ a: 2, b: 6 }, [], [['Voice', 3]]],
    ])('Delete over the range %j on %j deletes %j', async (zone, tracks, deleted) => {
      const { timeline: t, calls, scope, studio } = await setup(song, peaks)
      studio.screen.selectedClips = [{ track: 'Voice', n: 3 }]
      studio.screen.selection = zone
      t.selectedTracks.value = tracks
      await t.clips.deleteClip()
      expect(calls).toEqual(deleted.map(([track, n]) => ['clip', ['demo', track, n, 'delete']]))
      expect(studio.screen.selectedClips).toEqual([])
      scope.stop()
    })
    it('copies the clips inside the range', async () => {
      const { timeline: t, scope, studio } = await setup(song, peaks)
      studio.screen.selection = { a: 2, b: 6 }
      t.selectedTracks.value = ['Voice']
      t.clips.copyClips()
      expect(t.clips.clipboard.value).toEqual([
        { track: 'Voice', n: 1, kind: 'audio', fromBar: 1, toBar: 3 },
        { track: 'Voice', n: 2, kind: 'audio', fromBar: 5, toBar: 7 },
      ])
      scope.stop()
    })
  })
})
