import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MASTER_LAW, TRACK_LAW } from '@/shared/mix/laws'
import {
  bayRows, boundPanelHeight, eqThumbnail, gainFader, insertMoveTarget, levelText, meterKey, openingHeight, outputChoices, readPanelHeights,
  readoutField, readoutText, routeRows, sendChoices, soloElsewhere, stripMeterKey, typeBadge, typedGain, typedSendLevel, type MixTrack,
} from './mix_model'
import { MASTER, mixController, type MixApi, type MixHost, type MixSession } from './mix_controller'

describe('readouts', () => {
  it.each<[number, string, string]>([
    [0, ',', '0,0 dB'],
    [-3.25, ',', '−3,3 dB'],
    [4.5, '.', '+4.5 dB'],
    [-100, ',', '−∞'],
    [-Infinity, '.', '−∞'],
  ])('%s with "%s" reads %s', (db, sep, text) => expect(readoutText(db, sep)).toBe(text))

  it('the field holds the readout without " dB"', () => expect(readoutField(-6, ',')).toBe('−6,0'))

  it.each<[string, typeof TRACK_LAW, number | undefined]>([
    ['-inf', TRACK_LAW, -100],
    ['-inf', MASTER_LAW, -60],
    ['−∞', TRACK_LAW, -100],
    ['-3,5', TRACK_LAW, -3.5],
    ['-3.5 dB', TRACK_LAW, -3.5],
    ['+40', TRACK_LAW, 6],
    ['40', MASTER_LAW, 12],
    ['loud', TRACK_LAW, undefined],
    ['', MASTER_LAW, undefined],
    ['1e3', TRACK_LAW, undefined],
  ])('typed "%s" gives %s', (text, law, db) => expect(typedGain(text, law)).toBe(db))

  it.each<[number | null | undefined, string, string]>([
    [-12.34, ',', '−12,3'],
    [0.05, '.', '0.1'],
    [undefined, ',', '—'],
    [null, '.', '—'],
    [Number.NaN, '.', '—'],
  ])('level %s reads %s', (db, sep, text) => expect(levelText(db, sep)).toBe(text))

  it.each<[string, number | undefined]>([
    ['-6', -6], ['-80', -60], ['20', 12], ['3,5', 3.5], ['abc', undefined], ['', undefined],
  ])('send level "%s" gives %s', (text, db) => expect(typedSendLevel(text)).toBe(db))
})

describe('strip fader gestures', () => {
  type Gesture = (f: ReturnType<typeof gainFader>) => void
  const wheel = (deltaY: number, shiftKey = false, ctrlKey = false): Gesture => (f) => f.wheel({ deltaY, shiftKey, ctrlKey })
  const key = (k: string, shiftKey = false): Gesture => (f) => f.key({ key: k, shiftKey })
  const drag = (px: number): Gesture => (f) => f.drag(px)
  it.each<[string, typeof TRACK_LAW, number, Gesture, [number, string] | null]>([
    ['wheel up: coarse step', TRACK_LAW, 0, wheel(-100), [0.5, 'wheel']],
    ['wheel down with shift: fine step', TRACK_LAW, 0, wheel(100, true), [-0.1, 'wheel']],
    ['wheel down with ctrl: fine step', MASTER_LAW, -6, wheel(100, false, true), [-6.1, 'wheel']],
    ['wheel up stops at the top', MASTER_LAW, 12, wheel(-1), [12, 'wheel']],
    ['wheel down below the step floor: silence', TRACK_LAW, -60, wheel(1), [-100, 'wheel']],
    ['drag up to the top', TRACK_LAW, 0, drag(40), [6, 'drag']],
    ['master drag up to +6', MASTER_LAW, 0, drag(28), [6, 'drag']],
    ['key End: the law floor', MASTER_LAW, 0, key('End'), [-60, 'wheel']],
    ['key ArrowUp with shift', TRACK_LAW, -3, key('ArrowUp', true), [-2.9, 'wheel']],
    ['other keys: nothing', TRACK_LAW, 0, key('a'), null],
  ])('%s', (_, law, gain, gesture, expected) => {
    const live = vi.fn()
    gesture(gainFader(() => gain, law, live))
    if (expected === null) expect(live).not.toHaveBeenCalled()
    else expect(live).toHaveBeenCalledExactlyOnceWith(...expected)
  })
})

describe('rows and routing', () => {
  it.each<[number[], number]>([[[], 2], [[0, 0], 2], [[1], 2], [[3, 1], 4], [[7], 8], [[8, 2], 8]])('bay rows of %j are %i', (lengths, rows) =>
    expect(bayRows(lengths)).toBe(rows))

  const buses = ['Bus A', 'Bus B']
  const tracks: MixTrack[] = [
    { name: 'Voix', sends: [{ target: 'Bus A' }] },
    { name: 'Bus A', kind: 'bus' },
    { name: 'Guitare', sends: [{ target: 'Bus A' }, { target: 'Bus B' }] },
  ]
  it('send choices leave out the track itself and its targets', () => {
    expect(sendChoices(tracks[0]!, buses)).toEqual(['Bus B'])
    expect(sendChoices(tracks[1]!, buses)).toEqual(['Bus B'])
    expect(sendChoices(tracks[2]!, buses)).toEqual([])
    expect(outputChoices(tracks[1]!, buses)).toEqual(['', 'Bus B'])
  })
  it.each<[MixTrack[], string[], number]>([
    [[], [], 1],
    [[{ name: 'a' }], [], 1],
    [tracks, buses, 3],
    [[tracks[0]!], buses, 3],
    [[tracks[2]!], buses, 3],
    [[{ name: 'x' }], buses, 2],
  ])('route rows %#', (list, b, rows) => expect(routeRows(list, b)).toBe(rows))

  it.each<[string, string | number, string, number, number | null]>([
    ['a', 2, 'a', 0, 0],
    ['a', 2, 'a', 1, null],
    ['a', 2, 'b', 0, null],
    ['a', 9, 'a', 0, null],
    ['a', 1, 'a', 5, null],
  ])('insert %s/%s dropped on %s slot %i moves to %s', (track, id, on, slot, to) =>
    expect(insertMoveTarget({ track, id }, on, [{ id: 1, kind: 'eq' }, { id: 2, kind: 'delay' }], slot)).toBe(to))

  it('a solo dims the others only when the soloed track has clips', () => {
    const solo: MixTrack = { name: 's', solo: true, clips: [] }
    const other: MixTrack = { name: 'o' }
    expect(soloElsewhere([solo, other], other)).toBe(false)
    const withClips = { ...solo, clips: [{}] }
    expect(soloElsewhere([withClips, other], other)).toBe(true)
    expect(soloElsewhere([withClips, other], withClips)).toBe(false)
    expect(soloElsewhere([withClips, { ...other, mute: true }], { ...other, mute: true })).toBe(false)
    expect(soloElsewhere([{ name: 'm', solo: true, midi_clips: [{}] }, other], other)).toBe(true)
  })

  it.each<[Partial<MixTrack>, string, string | null]>([
    [{ kind: 'instrument' }, 'mix.type_midi', 'app.track_type_instrument_tip'],
    [{ kind: 'bus' }, 'mix.type_bus', null],
    [{ kind: 'audio', channels: 2 }, 'mix.type_stereo', 'app.track_type_stereo_tip'],
    [{ kind: 'audio', channels: 1 }, 'mix.type_mono', 'app.track_type_mono_tip'],
  ])('badge of %j', (track, label, tip) => expect(typeBadge(track)).toEqual({ label, tip }))

  it('a flat EQ draws its thumbnail on the middle line, 48 points over 64 units', () => {
    const points = eqThumbnail({ id: 1, kind: 'eq', parameters: [] }).split(' ')
    expect(points).toHaveLength(48)
    expect(points[0]).toBe('0.0,12.0')
    expect(points[47]).toBe('64.0,12.0')
  })

  it('an EQ thumbnail follows its settings, and equal settings draw the same line', () => {
    const boosted = (gain: number) => ({ id: 2, kind: 'eq', parameters: [{ id: 'band_2_gain', value: gain }] })
    const flat = eqThumbnail({ id: 1, kind: 'eq', parameters: [] })
    const up = eqThumbnail(boosted(9))
    const down = eqThumbnail(boosted(-9))
    expect(up).not.toBe(flat)
    expect(down).not.toBe(up)
    expect(eqThumbnail({ ...boosted(9), id: 3 })).toBe(up)
    expect(eqThumbnail(boosted(-9))).toBe(down)
    expect(Math.min(...up.split(' ').map((p) => Number(p.split(',')[1])))).toBeLessThan(12)
    expect(Math.max(...down.split(' ').map((p) => Number(p.split(',')[1])))).toBeGreaterThan(12)
  })
})

describe('meter keys', () => {
  const base = { peak_db: -6.01, peak_hold_db: -3, rms_db: -9, clip: false, pre_clip: false, clip_ever: false }
  it.each<[string, Record<string, unknown> | null, boolean]>([
    ['a move under a twentieth of a dB', { ...base, peak_db: -6.04 }, true],
    ['a peak a tenth higher', { ...base, peak_db: -5.9 }, false],
    ['another hold', { ...base, peak_hold_db: -2 }, false],
    ['another RMS', { ...base, rms_db: -12 }, false],
    ['a clip', { ...base, clip: true }, false],
    ['a pre-clip', { ...base, pre_clip: true }, false],
    ['a clip once', { ...base, clip_ever: true }, false],
    ['no reading', null, false],
    ['silence as null', { ...base, peak_db: null }, false],
  ])('%s: same meter %s', (_, other, same) => {
    expect(meterKey(base) === meterKey(other)).toBe(same)
  })

  it.each<[string, Record<string, unknown> | null, boolean]>([
    ['another RMS', { ...base, rms_db: -12 }, true],
    ['a clip once', { ...base, clip_ever: true }, true],
    ['a move under a twentieth of a dB', { ...base, peak_db: -6.04 }, true],
    ['a peak a tenth higher', { ...base, peak_db: -5.9 }, false],
    ['another hold', { ...base, peak_hold_db: -2 }, false],
    ['a clip', { ...base, clip: true }, false],
    ['a pre-clip', { ...base, pre_clip: true }, false],
    ['no reading', null, false],
  ])('a track strip with %s: same meter %s', (_, other, same) => {
    expect(stripMeterKey(base) === stripMeterKey(other)).toBe(same)
  })
})

describe('panel heights', () => {
  it.each<[number, number, number]>([
    [2000, 900, 580], [520, 900, 520], [100, 900, 160], [300, 400, 160], [333.6, 1200, 334], [Number.NaN, 900, 160],
  ])('%s on a %s px window is %s', (h, win, out) => expect(boundPanelHeight(h, win)).toBe(out))

  it.each<[string | null, string, number, number]>([
    [null, 'mix', 900, 520],
    [null, 'other', 900, 290],
    ['{"mix":2000}', 'mix', 900, 580],
    ['{"mix":"tall","other":-4}', 'mix', 900, 520],
    ['not json', 'mix', 1000, 520],
    ['[400]', 'mix', 1000, 520],
  ])('stored %s opens %s at', (text, tab, win, out) => expect(openingHeight(readPanelHeights(text), tab, win)).toBe(out))
})

describe('mix controller', () => {
  let clock = 0
  beforeEach(() => {
    vi.useFakeTimers()
    clock = 0
  })
  afterEach(() => vi.useRealTimers())

  function setup(session: MixSession, options: { refuse?: boolean; desktop?: boolean; issueMs?: (n: number) => number } = {}) {
    // With `issueMs` the clock is the fake timers' own, so that a timer fires exactly when it is due.
    const time = () => (options.issueMs ? Date.now() : clock)
    const calls: { at: number; what: string; args: unknown[] }[] = []
    const pending: (() => void)[] = []
    let issuedCount = 0
    const liveCall = (what: string) => (...args: unknown[]) => {
      // The time the request takes to go out (the page's thread can lose the processor on the way).
      const late = options.issueMs?.(issuedCount++) ?? 0
      if (late) {
        clock += late
        vi.advanceTimersByTime(late)
      }
      calls.push({ at: time(), what, args })
      return new Promise<unknown>((resolve) => pending.push(() => resolve({ applied: true })))
    }
    const api: MixApi = {
      liveTrack: liveCall('liveTrack'),
      liveMaster: liveCall('liveMaster'),
      configure: async (...args) => {
        calls.push({ at: clock, what: 'configure', args })
        if (options.refuse) throw new Error('refused')
        return { ...shown, answered: true }
      },
      configureMaster: async (...args) => {
        calls.push({ at: clock, what: 'configureMaster', args })
        return { ...shown, master_gain_db: args[1] }
      },
      trackRouting: async (...args) => {
        calls.push({ at: clock, what: 'routing', args })
        return shown
      },
    }
    let shown: MixSession = session
    const reports: unknown[] = []
    const host: MixHost = {
      song: () => 'Demo',
      session: () => shown,
      showSession: (s) => { shown = s },
      applyAnswer: (a) => { shown = a as MixSession },
      report: (f) => reports.push(f),
      invoke: () => (options.desktop ? (liveCall('invoke') as never) : null),
      now: time,
    }
    return { mix: mixController(api, host), calls, pending, reports, shown: () => shown }
  }
  const advance = async (ms: number) => {
    clock += ms
    await vi.advanceTimersByTimeAsync(ms)
  }

  it('a drag every 8 ms sends live values at least 30 ms apart, one in flight, and commits once', async () => {
    const { mix, calls, pending } = setup({ tracks: [{ name: 'Voix' }] })
    for (let i = 0; i < 60; i++) {
      mix.liveMixInput('Voix', { gain_db: -20 + i * 0.1 }, 'drag')
      await advance(8)
      if (i % 5 === 4) pending.splice(0).forEach((done) => done())
      await vi.advanceTimersByTimeAsync(0)
    }
    pending.splice(0).forEach((done) => done())
    await vi.advanceTimersByTimeAsync(0)
    mix.liveMixRelease('Voix')
    await vi.advanceTimersByTimeAsync(0)
    const sends = calls.filter((c) => c.what === 'liveTrack')
    expect(sends.length).toBeGreaterThan(5)
    for (let i = 1; i < sends.length; i++) expect(sends[i]!.at - sends[i - 1]!.at).toBeGreaterThanOrEqual(30)
    const commits = calls.filter((c) => c.what === 'configure')
    expect(commits).toHaveLength(1)
    expect(commits[0]!.args).toEqual(['Demo', 'Voix', { gain_db: -20 + 59 * 0.1 }])
    expect(mix.live.Voix).toBeUndefined()
  })

  it('live values stay 30 ms apart as sent when a request is slow to go out', async () => {
    const { mix, calls, pending } = setup({ tracks: [{ name: 'Voix' }] }, { issueMs: (n) => (n % 2 ? 0 : 5) })
    for (let i = 0; i < 60; i++) {
      mix.liveMixInput('Voix', { gain_db: -20 + i * 0.1 }, 'drag')
      await advance(8)
      pending.splice(0).forEach((done) => done())
      await vi.advanceTimersByTimeAsync(0)
    }
    mix.liveMixRelease('Voix')
    await vi.advanceTimersByTimeAsync(0)
    const sends = calls.filter((c) => c.what === 'liveTrack').map((c) => c.at)
    expect(sends.length).toBeGreaterThan(5)
    expect(Math.min(...sends.slice(1).map((at, i) => at - sends[i]!))).toBeGreaterThanOrEqual(30)
    expect(calls.filter((c) => c.what === 'configure')).toHaveLength(1)
  })

  it('a wheel turn commits once after the pause', async () => {
    const { mix, calls, pending } = setup({ tracks: [{ name: 'Voix' }] })
    mix.liveMixInput('Voix', { pan: 0.02 }, 'wheel')
    mix.liveMixInput('Voix', { pan: 0.04 }, 'wheel')
    expect(mix.live.Voix).toEqual({ pan: 0.04 })
    pending.splice(0).forEach((done) => done())
    await advance(100)
    expect(calls.filter((c) => c.what === 'configure')).toHaveLength(0)
    await advance(400)
    const commits = calls.filter((c) => c.what === 'configure')
    expect(commits.map((c) => c.args)).toEqual([['Demo', 'Voix', { pan: 0.04 }]])
  })

  it('a master value is heard and stored within the law', async () => {
    const { mix, calls, pending, shown } = setup({ tracks: [], master_gain_db: 0 })
    await mix.configure(MASTER, { gain_db: -200 })
    pending.splice(0).forEach((done) => done())
    await vi.advanceTimersByTimeAsync(0)
    expect(calls.map((c) => [c.what, c.args])).toEqual([['liveMaster', ['Demo', -60]], ['configureMaster', ['Demo', -60]]])
    expect(shown().master_gain_db).toBe(-60)
  })

  it('a failed live send is ignored and the commit still stores the value', async () => {
    const { mix, calls, pending } = setup({ tracks: [{ name: 'Voix' }] })
    mix.liveMixInput('Voix', { gain_db: -3 }, 'drag')
    expect(pending).toHaveLength(1)
    mix.liveMixRelease('Voix')
    await vi.advanceTimersByTimeAsync(0)
    expect(calls.filter((c) => c.what === 'configure').map((c) => c.args[2])).toEqual([{ gain_db: -3 }])
  })

  it('mute shows at once; a refusal brings the session back and reports', async () => {
    const tracks = [{ name: 'a', clips: [{}] }, { name: 'b', clips: [{}] }]
    const { mix, reports, shown } = setup({ tracks }, { refuse: true })
    const done = mix.configure('a', { mute: true })
    expect(shown().tracks.map((t) => [t.mute, t.audible])).toEqual([[true, false], [undefined, true]])
    await done
    expect(shown().tracks).toBe(tracks)
    expect(reports).toHaveLength(1)
  })

  it('in the desktop shell live moves and mute go through live_track with the track position', async () => {
    const { mix, calls } = setup({ tracks: [{ name: 'a' }, { name: 'b' }] }, { desktop: true })
    mix.liveMixInput('b', { gain_db: -6 }, 'drag')
    await mix.configure('b', { solo: true })
    expect(calls.filter((c) => c.what === 'invoke').map((c) => c.args)).toEqual([
      ['live_track', { track: 2, gainDb: -6, pan: undefined }],
      ['live_track', { track: 2, solo: true }],
    ])
  })
})
