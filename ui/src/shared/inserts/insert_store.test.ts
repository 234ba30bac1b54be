import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { isProxy, ref, watch } from 'vue'
import { currentLanguage } from '../i18n/i18n'
import { insertStore, kindColor, liveChains, shortLabel, type InsertApi, type Session } from './insert_store'
import type { Spectrum } from '../live/feeds'

// The feeds' fetched event streams stand for the browser's own, which the tests replace.
vi.mock('eventsource', () => ({ EventSource: function (url: string) { return new globalThis.EventSource(url) } }))

/** A fake studio API that notes each call and answers a small session. */
function fakeApi(overrides: Partial<InsertApi> = {}) {
  const calls: string[] = []
  let chain = [{ id: 1, kind: 'eq' }]
  const session = (): Session => ({ tracks: [{ name: 'Gtr', inserts: chain }] })
  const note = (name: string, answer: () => unknown = () => ({})) => vi.fn(async (...args: unknown[]) => {
    calls.push(`${name}(${args.map((a) => (typeof a === 'object' ? JSON.stringify(a) : a)).join(',')})`)
    return answer()
  })
  const api = {
    plugins: note('plugins', () => [{ kind: 'effect' }, { kind: 'effect', status: 'crashed' }, { kind: 'instrument' }]),
    rescanPlugins: note('rescanPlugins', () => []),
    allLiveInserts: note('allLiveInserts', () => ({ Gtr: [{ id: 1, bypass: false }] })),
    trackInserts: note('trackInserts', () => chain),
    addInsert: note('addInsert', () => {
      chain = [...chain, { id: 5, kind: 'reverb' }]
      return session()
    }),
    removeInsert: note('removeInsert', session),
    moveInsert: note('moveInsert', session),
    configureInsert: note('configureInsert', session),
    bypassInsert: note('bypassInsert', session),
    configureInsertMany: note('configureInsertMany', session),
    configureInsertKey: note('configureInsertKey', session),
    configureInsertBand: note('configureInsertBand', session),
    addInsertBand: note('addInsertBand', session),
    removeInsertBand: note('removeInsertBand', session),
    switchInsertSlot: note('switchInsertSlot', session),
    copyInsertSlot: note('copyInsertSlot', session),
    setInsertImpulse: note('setInsertImpulse', session),
    liveBypassInsert: note('liveBypassInsert'),
    liveInsertParam: note('liveInsertParam'),
    compareInsert: note('compareInsert', () => ({ delta_db: -1 })),
    watchInsertSpectrum: note('watchInsertSpectrum'),
    soloBand: note('soloBand'),
    presets: note('presets', () => [{ name: 'Warm' }]),
    applyPreset: note('applyPreset', () => ({ ignored: ['drive', 'tone'] })),
    savePreset: note('savePreset', () => ({ name: 'Mine' })),
    renamePreset: note('renamePreset'),
    deletePreset: note('deletePreset'),
    chainPresets: note('chainPresets', () => []),
    saveChainPreset: note('saveChainPreset'),
    applyChainPreset: note('applyChainPreset', () => ({})),
    deleteChainPreset: note('deleteChainPreset'),
    ...overrides,
  } as InsertApi
  return { api, calls }
}

function setup(overrides: Partial<InsertApi> = {}) {
  const { api, calls } = fakeApi(overrides)
  const reports: string[] = []
  const changed = vi.fn(async () => { calls.push('changed') })
  const closeInsertWindow = vi.fn()
  const openInsertWindow = vi.fn()
  const store = insertStore(api, {
    song: ref('S'),
    tracks: ref([{ name: 'Gtr' }, { name: 'Bass' }]),
    changed,
    report: (m) => reports.push(m),
    windows: { openInsertWindow, closeInsertWindow },
  })
  return { store, calls, reports, changed, closeInsertWindow, openInsertWindow }
}

beforeEach(() => {
  currentLanguage.value = 'en'
})
afterEach(() => {
  vi.useRealTimers()
  delete window.__CORVANE__
})

describe('labels', () => {
  it.each([['eq', 'EQ', '--plugin-eq'], ['convolver', 'IR', '--plugin-convolver'], ['vst3', 'VST', undefined], ['chorus', 'CHORUS', undefined]])(
    '%s', (kind, label, color) => {
      expect(shortLabel(kind)).toBe(label)
      expect(kindColor(kind)).toBe(color)
    })
})

describe('insert store', () => {
  it('plug-in list: usable effects apart from the others; a failure clears support', async () => {
    const ok = setup()
    await ok.store.loadPlugins()
    expect(ok.store.state).toMatchObject({ supported: true, probed: true })
    expect(ok.store.usableEffects()).toHaveLength(1)
    expect(ok.store.unavailable()).toHaveLength(2)
    const failing = setup({ plugins: async () => { throw new Error('no route') } })
    await failing.store.loadPlugins()
    expect(failing.store.state).toMatchObject({ supported: false, probed: true, plugins: [] })
  })

  it.each<[string, Partial<InsertApi>, Record<string, unknown>, string[]]>([
    ['supported: the chains read beside the list are shown', {}, { Gtr: [{ id: 1, bypass: false }] }, []],
    ['no insert support: the chains read beside it count for nothing', {
      plugins: async () => { throw new Error('no route') },
      allLiveInserts: async () => { throw new Error('no route') },
    }, {}, []],
    ['a failed chain read is reported once', { allLiveInserts: async () => { throw new Error('engine gone') } }, {}, ['engine gone']],
  ])('loading asks for the live chains beside the plug-in list (%s)', async (_, overrides, shown, reported) => {
    let listed: () => void = () => undefined
    const slowList = new Promise<void>((resolve) => { listed = resolve })
    const { plugins } = fakeApi(overrides).api
    const t = setup({ ...overrides, plugins: async (song) => { await slowList; return plugins(song) } })
    const loading = t.store.loadAll()
    await Promise.resolve()
    // Both requests are out before the plug-in list has answered.
    if (!overrides.allLiveInserts) expect(t.calls).toEqual(['allLiveInserts(S)'])
    listed()
    await loading
    expect(JSON.parse(JSON.stringify(t.store.state.liveByTrack))).toEqual(shown)
    expect(t.reports).toEqual(reported)
    expect(t.calls.filter((c) => c.startsWith('allLiveInserts'))).toHaveLength(overrides.allLiveInserts ? 0 : 1)
  })

  it('three quick configure calls reload the session once, 120 ms after the last', async () => {
    vi.useFakeTimers()
    const { store, calls } = setup()
    await store.loadPlugins()
    for (const v of [1, 2, 3]) {
      await store.configure('Gtr', 1, 'band_0_gain', v)
      await vi.advanceTimersByTimeAsync(50)
    }
    expect(calls.filter((c) => c === 'changed')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(70)
    expect(calls.filter((c) => c === 'changed')).toHaveLength(1)
    expect(calls.filter((c) => c.startsWith('configureInsert'))).toHaveLength(3)
  })

  it('adding an effect with a preset and a position: add, apply, move, then one reload', async () => {
    const { store, calls, reports } = setup()
    await store.loadPlugins()
    calls.length = 0
    await store.addEffect('Gtr', 'reverb', 'Hall', 0)
    expect(calls).toEqual([
      'trackInserts(S,Gtr)', 'addInsert(S,Gtr,reverb,)', 'applyPreset(S,Gtr,5,reverb,Hall)', 'moveInsert(S,Gtr,5,0)',
      'changed', 'allLiveInserts(S)',
    ])
    expect(store.state.loadedPresetByInsert['5']).toEqual({ name: 'Hall' })
    expect(reports).toEqual(['Hall added to Gtr'])
  })

  it('runs changes one after another; a failure is reported and the queue goes on', async () => {
    let release!: () => void
    const { store, calls, reports } = setup({
      moveInsert: () => new Promise<Session>((resolve) => { release = () => resolve({ tracks: [] }); calls.push('move started') }),
      bypassInsert: async () => { calls.push('bypass'); throw new Error('engine said no') },
    })
    const first = store.move('Gtr', 1, 2)
    const second = store.bypass('Gtr', 1, true)
    const third = store.liveBypass('Gtr', 1, true)
    await vi.waitFor(() => expect(calls).toContain('move started'))
    expect(calls).not.toContain('bypass')
    release()
    await Promise.all([first, second, third])
    expect(calls.filter((c) => !c.startsWith('changed') && !c.startsWith('allLive'))).toEqual(['move started', 'bypass', 'liveBypassInsert(S,Gtr,1,true)'])
    expect(reports).toEqual(['engine said no'])
  })

  it('coalesces refreshes while one runs', async () => {
    let release!: () => void
    let count = 0
    const { store } = setup({
      allLiveInserts: () => {
        count++
        return new Promise((resolve) => { release = () => resolve({ Gtr: [] }) })
      },
    })
    await store.loadPlugins()
    const runs = [store.refreshAll(), store.refreshAll(), store.refreshAll()]
    release()
    await vi.waitFor(() => expect(count).toBe(2))
    release()
    await Promise.all(runs)
    expect(count).toBe(2)
  })

  it('a chain read answered after a slot switch began is read again, never shown', async () => {
    let slot = 'a'
    const answers: Array<() => void> = []
    const { store } = setup({
      allLiveInserts: () => {
        const seen = slot
        return new Promise((resolve) => answers.push(() => resolve({ Gtr: [{ id: 1, active_slot: seen }] })))
      },
      trackInserts: async () => [{ id: 1, kind: 'delay', active_slot: slot }],
      switchInsertSlot: async () => {
        slot = 'b'
        return { tracks: [] }
      },
    })
    await store.loadPlugins()
    const shown: string[] = []
    watch(() => store.state.liveByTrack.Gtr, (chain) => shown.push(String(chain?.[0]?.active_slot)), { flush: 'sync' })
    const early = store.refreshAll()
    const switched = store.setSlot('Gtr', 1, 'b')
    await vi.waitFor(() => expect(slot).toBe('b'))
    answers.shift()!()  // read before the switch: dropped
    await vi.waitFor(() => expect(answers.length).toBe(1))
    answers.shift()!()
    await early
    await switched
    await store.refresh('Gtr')
    expect(shown).toEqual(['b', 'b'])
  })

  it('a preset with ignored names reports both messages and keeps the names', async () => {
    const { store, reports } = setup()
    await store.loadPresets('eq')
    await store.applyPreset('Gtr', 1, 'eq', 'Warm')
    expect(store.state.loadedPresetByInsert['1']).toEqual({ name: 'Warm' })
    expect(store.state.ignoredPresetParams).toEqual(['drive', 'tone'])
    expect(reports).toEqual(['Preset “Warm” applied', 'Ignored unknown parameters: drive, tone'])
  })

  it('removing an insert closes its window; selecting opens it and clears the comparison', async () => {
    const { store, closeInsertWindow, openInsertWindow } = setup()
    await store.compare('Gtr', 1)
    expect(store.state.comparison).toEqual({ delta_db: -1 })
    await store.select('Gtr', 1)
    expect(store.state).toMatchObject({ selectedId: '1', comparison: null })
    expect(openInsertWindow).toHaveBeenCalledWith('Gtr', '1')
    await store.remove('Gtr', 1)
    expect(closeInsertWindow).toHaveBeenCalledWith('1')
  })

  it('watches a spectrum through the bridge with the track position, else over HTTP', async () => {
    const { store, calls } = setup()
    await store.watchSpectrum('Bass', 4, true)
    expect(calls).toEqual(['watchInsertSpectrum(S,Bass,4,true)'])
    expect(store.state.watchedId).toBe('4')
    const invoke = vi.fn(async () => undefined)
    window.__CORVANE__ = { core: { invoke } }
    await store.watchSpectrum('Bass', 4, false)
    expect(invoke).toHaveBeenCalledWith('live_watch_spectrum', { track: 2, insertId: '4', watch: false })
    expect(store.state).toMatchObject({ watchedId: null, spectrum: null })
    await store.watchSpectrum('Nowhere', 4, true)
    expect(calls.at(-1)).toBe('watchInsertSpectrum(S,Nowhere,4,true)')
  })

  it.each<[string, (store: ReturnType<typeof insertStore>) => Promise<unknown>, string]>([
    ['configureMany', (st) => st.configureMany('Gtr', 1, { a: 1 }), 'configureInsertMany(S,Gtr,1,{"a":1})'],
    ['addBand', (st) => st.addBand('Gtr', 1), 'addInsertBand(S,Gtr,1)'],
    ['removeBand', (st) => st.removeBand('Gtr', 1, 3), 'removeInsertBand(S,Gtr,1,3)'],
    ['setSlot', (st) => st.setSlot('Gtr', 1, 'b'), 'switchInsertSlot(S,Gtr,1,b)'],
    ['setImpulse', (st) => st.setImpulse('Gtr', 1, '/ir.wav'), 'setInsertImpulse(S,Gtr,1,/ir.wav)'],
  ])('%s is a mutation followed by one reload', async (_, run, call) => {
    const { store, calls } = setup()
    await run(store)
    expect(calls).toEqual([call, 'changed'])
  })

  it('follows one chain at a time', () => {
    const { store } = setup()
    store.watchChain('Gtr', true)
    store.watchChain('Bass', false)
    expect(store.state.chainTrack).toBe('Gtr')
    store.watchChain('Gtr', false)
    expect(store.state.chainTrack).toBeNull()
  })
})

describe('live parameter gestures', () => {
  const timers = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })

  it('sends a drag live at most every 30 ms, then saves the last values in one configure', async () => {
    timers()
    const { store, calls } = setup()
    await store.loadPlugins()
    store.liveParam('Gtr', 1, 'gain', 1)
    store.liveParam('Gtr', 1, 'gain', 2)
    store.liveParam('Gtr', 1, 'freq', 300)
    await vi.advanceTimersByTimeAsync(40)
    store.releaseParam('Gtr', 1)
    await store.settled()
    expect(calls.filter((c) => c !== 'plugins(S)')).toEqual([
      'liveInsertParam(S,Gtr,1,gain,1)',
      'liveInsertParam(S,Gtr,1,gain,2)',
      'liveInsertParam(S,Gtr,1,freq,300)',
      'configureInsertMany(S,Gtr,1,{"gain":2,"freq":300})',
      'changed',
      'allLiveInserts(S)',
    ])
    store.dispose()
  })

  it('live values stay 30 ms apart as sent when a request is slow to go out', async () => {
    timers()
    const sent: number[] = []
    const pending: (() => void)[] = []
    let count = 0
    const { store } = setup({
      liveInsertParam: vi.fn((() => {
        // Every other request takes 5 ms to go out (the page's thread can lose the processor on the way).
        if (count++ % 2 === 0) vi.advanceTimersByTime(5)
        sent.push(performance.now())
        return new Promise<unknown>((resolve) => pending.push(() => resolve({})))
      }) as InsertApi['liveInsertParam']),
    })
    for (let i = 0; i < 60; i++) {
      store.liveParam('Gtr', 1, 'gain', i * 0.1)
      await vi.advanceTimersByTimeAsync(8)
      pending.splice(0).forEach((done) => done())
      await vi.advanceTimersByTimeAsync(0)
    }
    store.releaseParam('Gtr', 1)
    await store.settled()
    expect(sent.length).toBeGreaterThan(5)
    expect(Math.min(...sent.slice(1).map((at, i) => at - sent[i]!))).toBeGreaterThanOrEqual(30)
    store.dispose()
  })

  it('goes through the bridge with the track position, and a wheel commits itself after 300 ms', async () => {
    timers()
    const invoked: unknown[] = []
    window.__CORVANE__ = { core: { invoke: async (command, args) => { invoked.push([command, args]); return null } } }
    const { store, calls } = setup()
    store.liveParam('Bass', 'x', 'mix', 0.5, 'wheel')
    await vi.advanceTimersByTimeAsync(299)
    expect(calls).not.toContain('configureInsertMany(S,Bass,x,{"mix":0.5})')
    await vi.advanceTimersByTimeAsync(2)
    await store.settled()
    expect(invoked).toEqual([['live_insert', { track: 2, insertId: 'x', param: 'mix', value: 0.5 }]])
    expect(calls).toContain('configureInsertMany(S,Bass,x,{"mix":0.5})')
    store.dispose()
  })
})

describe('live chains', () => {
  it.each([
    [[{ track: 'A', inserts: [{ id: 1 }] }, { track: 2, inserts: [] }, null], { A: [{ id: 1 }] }],
    [{ A: [{ id: 1 }], B: 'junk' }, { A: [{ id: 1 }] }],
    [null, {}],
    ['text', {}],
  ])('%j', (answer, chains) => expect(liveChains(answer)).toEqual(chains))
})

describe('live feed', () => {
  class FakeSource {
    static all: FakeSource[] = []
    listeners = new Map<string, (event: { data: string }) => void>()
    closed = false
    constructor(public url: string) { FakeSource.all.push(this) }
    addEventListener(type: string, handler: (event: { data: string }) => void) { this.listeners.set(type, handler) }
    close() { this.closed = true }
  }
  afterEach(() => vi.unstubAllGlobals())

  it('runs while playing with meters shown; bridge updates merge into the followed chain', async () => {
    FakeSource.all = []
    vi.stubGlobal('EventSource', FakeSource)
    const handlers = new Map<string, (event: { payload: unknown }) => void>()
    window.__CORVANE__ = {
      core: { invoke: async () => null },
      event: { listen: async (name, handler) => { handlers.set(name, handler); return () => handlers.delete(name) } },
    }
    const { api } = fakeApi()
    const playing = ref(false)
    const store = insertStore(api, {
      song: ref('S'), tracks: ref([{ name: 'Gtr' }, { name: 'Bass' }]), changed: async () => undefined, report: () => undefined,
      playing, metersVisible: ref(true),
    })
    await store.loadPlugins()
    expect(FakeSource.all).toHaveLength(0)
    playing.value = true
    store.watchChain('Gtr', true)
    await vi.waitFor(() => expect(handlers.has('live://inserts')).toBe(true))
    store.state.liveByTrack.Gtr = [{ id: 1, bypass: false, name: 'EQ' }]
    const source = FakeSource.all.at(-1)!
    source.listeners.get('live')!({ data: JSON.stringify({ chains: [{ track: 'Gtr', inserts: [] }, { track: 'Bass', inserts: [{ id: 7 }] }] }) })
    expect(store.state.liveByTrack.Gtr).toHaveLength(1)
    expect(store.state.liveByTrack.Bass).toEqual([{ id: 7 }])
    handlers.get('live://inserts')!({ payload: { track: 1, inserts: [{ id: 1, bypass: true }] } })
    expect(store.state.liveByTrack.Gtr).toEqual([{ id: 1, bypass: true, name: 'EQ' }])
    playing.value = false
    await vi.waitFor(() => expect(source.closed).toBe(true))
    store.dispose()
  })

  it('shows each watched spectrum as it came, replaced whole once a frame, never made deeply reactive', async () => {
    FakeSource.all = []
    vi.stubGlobal('EventSource', FakeSource)
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => undefined)
    const { api } = fakeApi()
    const store = insertStore(api, {
      song: ref('Spectra'), tracks: ref([{ name: 'Gtr' }]), changed: async () => undefined, report: () => undefined,
      playing: ref(true), metersVisible: ref(true),
    })
    await store.loadPlugins()
    await store.watchSpectrum('Gtr', 1, true)
    const shown: unknown[] = []
    watch(() => store.state.spectrum, (s) => shown.push(s), { flush: 'sync' })
    await vi.waitFor(() => expect(FakeSource.all.at(-1)?.listeners.has('spectrum')).toBe(true))
    const send = (db: number) => FakeSource.all.at(-1)!.listeners.get('spectrum')!({ data: JSON.stringify({ insert_id: 1, hz: [100, 200], pre_db: [db, db], post_db: [db, db] }) })
    send(-10)
    frames.shift()!(0)
    send(-30)
    send(-20)
    frames.shift()!(0)
    expect(shown).toHaveLength(2)
    const spectrum = store.state.spectrum as Spectrum
    expect([isProxy(spectrum), isProxy(spectrum.hz), isProxy(spectrum.pre_db)]).toEqual([false, false, false])
    expect(spectrum.pre_db).toEqual([-10 - 10 * 0.35, -10 - 10 * 0.35])
    await store.watchSpectrum('Gtr', 1, false)
    expect(store.state.spectrum).toBeNull()
    store.dispose()
  })
})
