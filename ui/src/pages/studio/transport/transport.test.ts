import { beforeEach, describe, expect, it } from 'vitest'
import { armedRoutes, inputChannels, inputSourceText, revalidateArms, routeInputLabel, toggleArm, type ArmTrack } from './arming'
import {
  batchTrace, lapTake, loadMemory, MEMORY_KEY, navigationBar, playRequest, recordingEnded, recordPlan, recordZonePlan,
  saveMemory, takesKey, validMemory, type ScreenTransport, type SessionDoc, type Snapshot,
} from './transport_flow'

const mono = (name: string, input = 1): ArmTrack => ({ name, kind: 'audio', channels: 1, input })
const stereo = (name: string, input: number, right = 0): ArmTrack => ({ name, kind: 'audio', channels: 2, input, input_right: right })
const synth = (name: string): ArmTrack => ({ name, kind: 'instrument', channels: 1, input: 0 })

describe('input sources and armed routes', () => {
  it.each([
    [mono('a', 0), '1', [1]],
    [mono('a', 3), '3', [3]],
    [stereo('a', 3), '3+4', [3, 4]],
    [stereo('a', 3, 7), '3+7', [3, 7]],
    [stereo('a', 0), 'stereo', [1, 2]],
    [{ ...mono('a', 2), input_source: '5+6' }, '5+6', [5, 6]],
    [synth('a'), '1', []],
  ])('%o reads %s', (track, text, channels) => {
    expect(inputSourceText(track)).toBe(text)
    expect(inputChannels(track)).toEqual(channels)
  })

  it('arming a track disarms those sharing its inputs', () => {
    const tracks = [stereo('keys', 3), mono('voice', 4), mono('gtr', 1), synth('bass')]
    expect(toggleArm(['keys', 'gtr'], 'voice', tracks)).toEqual(['gtr', 'voice'])
    expect(toggleArm(['keys'], 'keys', tracks)).toEqual([])
    expect(toggleArm(['keys'], 'nobody', tracks)).toEqual(['keys'])
    expect(toggleArm(['gtr'], 'bass', tracks)).toEqual(['gtr', 'bass'])
  })

  it('routes refuse unknown names, shared inputs and more than sixteen tracks', () => {
    const tracks = Array.from({ length: 17 }, (_, i) => mono(`t${i + 1}`, i + 1))
    expect(armedRoutes(tracks.slice(0, 16).map((t) => t.name), tracks)).toHaveLength(16)
    expect(armedRoutes(tracks.map((t) => t.name), tracks)).toBeNull()
    expect(armedRoutes([], tracks)).toBeNull()
    expect(armedRoutes(['ghost'], tracks)).toBeNull()
    expect(armedRoutes(['a', 'b'], [stereo('a', 1), mono('b', 2)])).toBeNull()
    expect(armedRoutes(['a', 's'], [stereo('a', 0), synth('s')])).toEqual([{ track: 'a', output: 'stereo' }, { track: 's', output: 'midi' }])
    expect(routeInputLabel({ track: 'a', output: 'stereo' })).toBe('1+2')
    expect(routeInputLabel({ track: 'a', output: '3' })).toBe('3')
  })

  it('re-validation keeps the preferred track first and drops clashes', () => {
    const tracks = [mono('a', 1), mono('b', 1), mono('c', 2)]
    expect(revalidateArms(['a', 'b', 'c', 'gone'], tracks)).toEqual(['a', 'c'])
    expect(revalidateArms(['a', 'b', 'c'], tracks, 'b')).toEqual(['b', 'c'])
  })
})

const screen = (over: Partial<ScreenTransport> = {}): ScreenTransport => ({
  song: 'demo', startBar: 3, loop: false, loopZone: null, metronome: true, countIn: false, hearPrevious: false,
  snapping: 'beat', takes: 1, armedTracks: ['voice'], ...over,
})
const song = (over: Partial<SessionDoc> = {}): SessionDoc => ({
  bpm: 120, time_signature: '4/4',
  tracks: [{ ...mono('voice', 1), clips: [{ n: 1, from_bar: 1, to_bar: 6.5 }] }, { ...synth('keys'), midi_clips: [{ n: 1, from_bar: 2, to_bar: 9 }] }],
  markers: [{ name: 'A', bar: 1 }, { name: 'B', bar: 5 }, { name: 'C', bar: 9 }],
  ...over,
})

describe('play and record requests', () => {
  it('play carries the cursor, or the loop zone while looping', () => {
    expect(playRequest(screen(), false)).toEqual({
      song: 'demo', start_bar: 3, loop: false, metronome: true, snapping: 'beat', hear_previous: true, punch_at_start: false, arm: 'voice',
    })
    const looped = playRequest(screen({ loop: true, loopZone: { a: 5, b: 9 }, armedTracks: [] }), true)
    expect(looped).toMatchObject({ start_bar: 5, end_bar: 9, loop: true, hear_previous: false, punch_at_start: true })
    expect(looped).not.toHaveProperty('arm')
    // Loop on without markers is not looping.
    expect(playRequest(screen({ loop: true }), false)).toMatchObject({ start_bar: 3, loop: false })
  })

  it.each([
    ['nothing armed', screen({ armedTracks: [] }), 'app.arm_first'],
    ['invalid routes', screen({ armedTracks: ['ghost'] }), 'transport.arm_inputs_invalid'],
    ['loop without markers', screen({ loop: true }), 'app.place_loop_markers'],
  ])('record refuses with %s', (_, s, key) => {
    expect(recordPlan(s, song())).toEqual({ kind: 'refuse', key })
  })

  it('one armed track on a loop records laps unless a count-in comes first', () => {
    const zone = { loop: true, loopZone: { a: 5, b: 9 } }
    expect(recordPlan(screen(zone), song()).kind).toBe('laps')
    expect(recordPlan(screen({ ...zone, countIn: true }), song()).kind).toBe('batch')
    expect(recordPlan(screen({ ...zone, countIn: true, armedTracks: ['keys'] }), song()).kind).toBe('laps')
  })

  it('a batch pass runs until stop for one take, else to the last clip end or eight bars on', () => {
    const one = recordPlan(screen(), song())
    expect(one).toEqual({ kind: 'batch', pass: { tracks: ['voice'], start_bar: 3, end_bar: 9, count_in_bars: 0, loop: false, silent_count_in: false, until_stop: true } })
    const two = recordPlan(screen({ takes: 2, countIn: true }), song({ time_signature: '3/4' }))
    expect(two.kind === 'batch' && two.pass).toMatchObject({ end_bar: 9, until_stop: false, silent_count_in: true })
    expect(two.kind === 'batch' && two.pass.count_in_bars).toBeCloseTo(4 / 3)
    const empty = recordPlan(screen({ takes: 2 }), song({ tracks: [mono('voice')] }))
    expect(empty.kind === 'batch' && empty.pass.end_bar).toBe(11)
    expect(one.kind === 'batch' && batchTrace(one.pass)).toBe('record: armed batch voice bars 3..Stop count-in 0 loop false')
  })

  it('recording the zone counts in from the cursor', () => {
    expect(recordZonePlan(screen(), song())).toEqual({ kind: 'refuse', key: 'app.place_loop_markers' })
    const plan = recordZonePlan(screen({ loopZone: { a: 7, b: 9 }, countIn: true }), song())
    expect(plan.kind === 'batch' && plan.pass).toMatchObject({ start_bar: 7, end_bar: 9, count_in_bars: 4, loop: false, until_stop: false })
  })
})

describe('end of a recording', () => {
  it('is seen when busy turns off or new takes appear', () => {
    let watch = { wasBusy: false, takesKey: '' }
    const step = (snapshot: Snapshot) => {
      const r = recordingEnded(watch, snapshot)
      watch = r.next
      return r.ended
    }
    expect(step({ busy: false })).toBe(false)
    expect(step({ busy: true })).toBe(false)
    expect(step({ busy: false })).toBe(true)
    expect(step({ busy: false, takes_made: [{ take: 1, file: 'a.wav', laps: 1 }] })).toBe(true)
    expect(step({ busy: false, takes_made: [{ take: 1, file: 'a.wav', laps: 1 }] })).toBe(false)
    expect(takesKey([{ take: 2, file: 'b.wav' }, { take: 3, laps: 4 }])).toBe('2:b.wav:|3::4')
  })

  it('opens the lap picker for the last take of two laps or more, on a named track', () => {
    const takes = [{ take: 1, laps: 3 }, { take: 2, laps: 1 }, { take: 3, laps: 2 }]
    expect(lapTake({ track: 'voice', takes_made: takes })?.take).toBe(3)
    expect(lapTake({ takes_made: takes })).toBeNull()
    expect(lapTake({ track: 'voice', takes_made: [{ take: 1, laps: 1 }] })).toBeNull()
  })
})

describe('navigation', () => {
  it.each([
    ['start', 6, 1],
    ['end', 6, 9],
    ['previous', 6, 5],
    ['previous', 5, 1],
    ['next', 5, 9],
    ['next', 9, 9],
  ] as const)('%s from bar %d goes to %d', (target, bar, to) => {
    expect(navigationBar(target, bar, song())).toBe(to)
  })

  it('an empty song ends at bar 1', () => {
    expect(navigationBar('end', 3, { tracks: [] })).toBe(1)
    expect(navigationBar('next', 3, { tracks: [] })).toBe(1)
  })
})

describe('transport memory', () => {
  beforeEach(() => localStorage.clear())

  it('keeps valid fields and defaults the others', () => {
    expect(validMemory({ startBar: 0, loopStart: 5, loopEnd: 5, loop: 'yes', armedTracks: ['a', 3], snapping: '1/8T', takes: 2.5, metronome: false }))
      .toEqual({ startBar: 1, loopStart: null, loopEnd: null, loop: false, metronome: false, countIn: false, armedTracks: ['a'], hearPrevious: false, snapping: '1/8T', takes: 1 })
    expect(validMemory({ startBar: 4.5, loopStart: 2, loopEnd: 6, snapping: 'half' })).toMatchObject({ startBar: 4.5, loopStart: 2, loopEnd: 6, snapping: 'beat' })
    expect(validMemory('garbage').startBar).toBe(1)
  })

  it('is stored per song and survives unreadable storage', () => {
    saveMemory('a', { ...validMemory({}), startBar: 7 })
    saveMemory('b', { ...validMemory({}), loop: true })
    expect(loadMemory('a').startBar).toBe(7)
    expect(loadMemory('b').loop).toBe(true)
    localStorage.setItem(MEMORY_KEY, '{broken')
    expect(loadMemory('a').startBar).toBe(1)
  })
})
