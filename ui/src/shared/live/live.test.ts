import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref, watch } from 'vue'
import { gestureStep, restingGesture, type GestureEvent, type GestureState } from './gesture'
import { insertFeed, meterFeed, meterViewOf, sessionFeed, smoothSpectrum, transportFeed } from './feeds'

// The feeds' fetched event streams stand for the browser's own, which the tests replace.
vi.mock('eventsource', () => ({ EventSource: function (url: string) { return new globalThis.EventSource(url) } }))

function run(events: GestureEvent[], state: GestureState = restingGesture()) {
  const steps = []
  for (const event of events) {
    const step = gestureStep(state, event)
    state = step.state
    steps.push(step)
  }
  return { steps, state }
}
const input = (now: number, gain_db: number, source = 'drag'): GestureEvent => ({ type: 'input', value: { gain_db }, source, now })

describe('gestureStep', () => {
  it('sends the first drag input at once and only the latest one after the interval and the send', () => {
    const { steps } = run([input(0, -1), input(10, -2), input(20, -3), { type: 'sent', now: 25 }, { type: 'tick', now: 30 }])
    expect(steps.map((s) => s.live?.gain_db ?? null)).toEqual([-1, null, null, null, -3])
    expect(steps[1]!.nextMs).toBeNull() // waiting for the send to end
    expect(steps[3]!.nextMs).toBe(5)
  })

  it('commits a quiet wheel gesture 300 ms after the last input', () => {
    const { steps, state } = run([input(0, -1, 'wheel'), { type: 'sent', now: 5 }, input(100, -2, 'wheel'), { type: 'tick', now: 399 }, { type: 'tick', now: 400 }])
    expect(steps[0]!.nextMs).toBe(300)
    expect(steps[2]!.live).toEqual({ gain_db: -2 })
    expect(steps[3]!.commit).toBeNull()
    expect(steps[4]!.commit).toEqual({ gain_db: -2 })
    expect(state).toEqual(restingGesture())
  })

  it('does not resend a value equal to the one sent', () => {
    const { steps } = run([input(0, -1), { type: 'sent', now: 1 }, input(50, -1)])
    expect(steps[2]!.live).toBeNull()
    expect(steps[2]!.nextMs).toBeNull()
  })

  it('a release during a send commits at once; the late sent changes nothing', () => {
    const { steps, state } = run([input(0, -1), input(10, -4), { type: 'release', now: 12 }, { type: 'sent', now: 20 }])
    expect(steps[2]!.commit).toEqual({ gain_db: -4 })
    expect(steps[3]).toEqual({ state: restingGesture(), live: null, commit: null, nextMs: null })
    expect(state).toEqual(restingGesture())
  })

  it('merges params by name, newer values winning', () => {
    const first = gestureStep(restingGesture(), { type: 'input', value: { params: { a: 1, b: 2 } }, source: 'drag', now: 0 })
    const second = gestureStep(first.state, { type: 'input', value: { params: { b: 3 }, pan: 0.5 }, source: 'drag', now: 5 })
    expect(second.state.pending).toEqual({ params: { a: 1, b: 3 }, pan: 0.5 })
  })
})

class FakeSource {
  static all: FakeSource[] = []
  listeners = new Map<string, ((event: { data: unknown }) => void)[]>()
  closed = false
  constructor(public url: string) { FakeSource.all.push(this) }
  addEventListener(type: string, handler: (event: { data: unknown }) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), handler])
  }
  emit(type: string, data: unknown) {
    for (const handler of this.listeners.get(type) ?? []) handler({ data: typeof data === 'string' ? data : JSON.stringify(data) })
  }
  close() { this.closed = true }
}

function fakeBridge() {
  const calls: [string, unknown][] = []
  const handlers = new Map<string, (event: { payload: unknown }) => void>()
  window.__CORVANE__ = {
    core: { invoke: async (command, args) => { calls.push([command, args]); return null } },
    event: { listen: async (event, handler) => { handlers.set(event, handler); return () => handlers.delete(event) } },
  }
  return { calls, handlers }
}

beforeEach(() => {
  FakeSource.all = []
  vi.stubGlobal('EventSource', FakeSource)
})
afterEach(() => {
  delete window.__CORVANE__
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('meter feed', () => {
  it('names bridge readings by track position, "track N" past the names, and splits the master', () => {
    const view = meterViewOf({ tracks: [{ id: 1, peak_db: -3 }, { id: 3, peak_db: -9 }], master: { peak_db: -1 }, master_left: { peak_db: -2 }, master_right: { peak_db: -4 } }, ['Voix', 'Basse'])
    expect(view!.tracks.map((t) => t.track)).toEqual(['Voix', 'track 3'])
    expect(view!.master?.track).toBe('master')
    expect(view!.master_channels.map((r) => [r.track, r.peak_db])).toEqual([['L', -2], ['R', -4]])
    expect(meterViewOf({ tracks: [], master_left: {} }, [])!.master_channels).toEqual([])
  })

  it('over the bridge: watches, follows the event and unwatches when inactive', async () => {
    const { calls, handlers } = fakeBridge()
    const active = ref(true)
    const scope = effectScope()
    const feed = scope.run(() => meterFeed({ resetMixClip: async () => null }, 'Chanson', active, ['Voix']))!
    await vi.waitFor(() => expect(handlers.has('live://meters')).toBe(true))
    handlers.get('live://meters')!({ payload: { tracks: [{ id: 1, peak_db: -6, clip: true }] } })
    expect(feed.meters.value!.tracks[0]).toMatchObject({ track: 'Voix', peak_db: -6 })
    active.value = false
    await nextTick()
    expect(calls).toEqual([['live_watch_meters', { active: true }], ['live_watch_meters', { active: false }]])
    expect(feed.meters.value).toBeNull()
    expect(handlers.has('live://meters')).toBe(false)
    scope.stop()
  })

  it('in a browser: reads the stream, skips unreadable data and clears clips at once on reset', async () => {
    const resets: unknown[] = []
    const scope = effectScope()
    const feed = scope.run(() => meterFeed({ resetMixClip: async (s, t) => resets.push([s, t]) }, 'a b', true, []))!
    const source = FakeSource.all[0]!
    expect(source.url).toBe('/api/session/a%20b/inserts/events')
    source.emit('meters', { tracks: [{ track: 'V', clip: true, clip_ever: true }, { track: 'W', clip: true }], master: { track: 'master', clip: true }, master_channels: [] })
    source.emit('meters', '{broken')
    await feed.resetClip('V')
    expect(feed.meters.value!.tracks.map((t) => t.clip)).toEqual([false, true])
    await feed.resetClip(null)
    expect([...feed.meters.value!.tracks.map((t) => t.clip), feed.meters.value!.master!.clip]).toEqual([false, false, false])
    expect(resets).toEqual([['a b', 'V'], ['a b', null]])
    scope.stop()
    expect(source.closed).toBe(true)
  })

  it('in a browser: a reading with the text of the one shown changes nothing; after a clip reset it shows again', async () => {
    const scope = effectScope()
    const feed = scope.run(() => meterFeed({ resetMixClip: async () => null }, 'S', true, []))!
    const views: unknown[] = []
    scope.run(() => watch(feed.meters, (v) => views.push(v && JSON.parse(JSON.stringify(v))), { flush: 'sync' }))
    const source = FakeSource.all[0]!
    const a = { tracks: [{ track: 'V', peak_db: -6, clip: true }], master_channels: [] }
    const b = { tracks: [{ track: 'V', peak_db: -9, clip: false }], master_channels: [] }
    const cleared = { ...a, tracks: [{ ...a.tracks[0], clip: false, clip_ever: false }] }
    // What is shown after each event, as the feed showed it when it parsed every reading.
    const shown: unknown[] = []
    const note = () => shown.push(JSON.parse(JSON.stringify(feed.meters.value)))
    source.emit('meters', a)
    note()
    const first = feed.meters.value
    source.emit('meters', a)
    note()
    expect(feed.meters.value).toBe(first)
    source.emit('meters', b)
    note()
    source.emit('meters', a)
    note()
    await feed.resetClip('V')
    note()
    source.emit('meters', a)
    note()
    expect(shown).toEqual([a, a, b, a, cleared, a])
    expect(views).toEqual([a, b, a, cleared, a])
    scope.stop()
  })
})

describe('session and transport feeds', () => {
  it('remembers the first revision and debounces later ones into one call', () => {
    vi.useFakeTimers()
    const changes: unknown[] = []
    const scope = effectScope()
    scope.run(() => sessionFeed('S', (n) => changes.push(n)))
    const source = FakeSource.all[0]!
    source.emit('session', { song: 'S', revision: 'r0' })
    source.emit('session', { song: 'S', revision: 'r1' })
    vi.advanceTimersByTime(100)
    source.emit('session', { song: 'S', revision: 'r2' })
    source.emit('session', { song: 'T', revision: 'r9' })
    source.emit('session', { song: 'S', revision: 3 })
    source.emit('session', 'nope')
    vi.advanceTimersByTime(250)
    expect(changes).toEqual([{ song: 'S', revision: 'r2' }])
    scope.stop()
  })

  it('passes transport objects on and ignores arrays and junk', () => {
    const states: unknown[] = []
    const feed = transportFeed((s) => states.push(s))
    feed.connect()
    const source = FakeSource.all[0]!
    expect(source.url).toBe('/api/events')
    source.emit('transport', { mode: 'playing' })
    source.emit('transport', [1])
    source.emit('transport', 'x{')
    feed.connect()
    expect(source.closed).toBe(true)
    expect(states).toEqual([{ mode: 'playing' }])
    feed.disconnect()
  })
})

describe('insert feed', () => {
  it('smooths spectra: attack 0.85, release 0.35; another insert or bin count replaces', () => {
    const a = { insert_id: 'x', hz: [100, 200], pre_db: [-20, -20], post_db: [0, 0] }
    const b = { insert_id: 'x', hz: [100, 200], pre_db: [-10, -30], post_db: [0, 0] }
    expect(smoothSpectrum(a, b).pre_db).toEqual([-20 + 10 * 0.85, -20 - 10 * 0.35])
    expect(smoothSpectrum(a, { ...b, insert_id: 'y' })).toEqual({ ...b, insert_id: 'y' })
    expect(smoothSpectrum(a, { ...b, hz: [1], pre_db: [0], post_db: [0] }).pre_db).toEqual([0])
  })

  it('in a browser: live chains and watched spectra once per frame; disconnect clears', async () => {
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => undefined)
    const live: unknown[] = []
    const spectra: unknown[] = []
    const active = ref(true)
    const scope = effectScope()
    scope.run(() => insertFeed('S', active, 'e1', 0, (c) => live.push(c), (s) => spectra.push(s), () => undefined))
    const source = FakeSource.all[0]!
    source.emit('live', { chains: { V: [] } })
    source.emit('spectrum', { insert_id: 'other', hz: [1], pre_db: [0], post_db: [0] })
    source.emit('spectrum', { insert_id: 'e1', hz: [1], pre_db: [-10], post_db: [-5] })
    source.emit('spectrum', { insert_id: 'e1', hz: [1], pre_db: [-20], post_db: [-5] })
    expect(frames).toHaveLength(1)
    frames[0]!(0)
    expect(live).toEqual([{ V: [] }])
    expect(spectra.slice(-1)).toEqual([{ insert_id: 'e1', hz: [1], pre_db: [-20], post_db: [-5] }])
    active.value = false
    await nextTick()
    expect(source.closed).toBe(true)
    expect(spectra.at(-1)).toBeNull()
    scope.stop()
  })

  it('shares one stream with the meter feed of the same song until both let it go', async () => {
    const chains: unknown[] = []
    const meterOn = ref(true)
    const insertOn = ref(true)
    const scope = effectScope()
    const meters = scope.run(() => meterFeed({ resetMixClip: async () => undefined }, 'S', meterOn, []))!
    scope.run(() => insertFeed('S', insertOn, null, 0, (c) => chains.push(c), () => undefined, () => undefined))
    expect(FakeSource.all).toHaveLength(1)
    const source = FakeSource.all[0]!
    source.emit('meters', { tracks: [{ track: 'V', peak_db: -6 }], master_channels: [] })
    source.emit('live', { chains: { V: [] } })
    expect(meters.meters.value!.tracks[0]!.peak_db).toBe(-6)
    expect(chains).toEqual([{ V: [] }])
    meterOn.value = false
    await nextTick()
    expect(source.closed).toBe(false)
    source.emit('meters', { tracks: [{ track: 'V', peak_db: -1 }], master_channels: [] })
    source.emit('live', { chains: { W: [] } })
    expect(meters.meters.value).toBeNull()
    expect(chains).toEqual([{ V: [] }, { W: [] }])
    insertOn.value = false
    await nextTick()
    expect(source.closed).toBe(true)
    meterOn.value = true
    await nextTick()
    expect(FakeSource.all).toHaveLength(2)
    scope.stop()
    expect(FakeSource.all[1]!.closed).toBe(true)
  })

  it('over the bridge: follows one chain, moving the watch when the track changes', async () => {
    const { calls, handlers } = fakeBridge()
    const chain = ref(2)
    const updates: unknown[] = []
    const scope = effectScope()
    scope.run(() => insertFeed('S', true, null, chain, () => undefined, () => undefined, (u) => updates.push(u)))
    await vi.waitFor(() => expect(handlers.has('live://inserts')).toBe(true))
    handlers.get('live://inserts')!({ payload: { track: 2, inserts: [{ id: 'a' }] } })
    chain.value = 3
    await nextTick()
    expect(calls).toEqual([
      ['live_watch_inserts', { track: 2, watch: true }],
      ['live_watch_inserts', { track: 2, watch: false }],
      ['live_watch_inserts', { track: 3, watch: true }],
    ])
    expect(updates).toEqual([{ track: 2, inserts: [{ id: 'a' }] }])
    expect(handlers.has('live://spectrum')).toBe(true)
    scope.stop()
  })
})
