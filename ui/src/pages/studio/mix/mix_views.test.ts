import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, nextTick, reactive, shallowRef } from 'vue'
import { MASTER_LAW, TRACK_LAW } from '@/shared/mix/laws'
import { currentLanguage } from '@/shared/i18n/i18n'
import DbReadout from './DbReadout.vue'
import InsertBay from './InsertBay.vue'
import MixConsole from './MixConsole.vue'
import MixRouting from './MixRouting.vue'

function fakeStore(supported = true) {
  const calls: unknown[][] = []
  const record = (name: string) => (...args: unknown[]) => { calls.push([name, ...args]); return Promise.resolve() }
  const store = {
    state: reactive({ supported, probed: true, selectedId: null, chains: [], plugins: [] }),
    usableEffects: () => [],
    unavailable: () => [],
    loadPlugins: record('loadPlugins'),
    loadChains: record('loadChains'),
    add: record('add'),
    addEffect: record('addEffect'),
    move: record('move'),
    remove: record('remove'),
    bypass: record('bypass'),
    select: record('select'),
    saveChainPreset: record('saveChainPreset'),
    applyChainPreset: record('applyChainPreset'),
    deleteChainPreset: record('deleteChainPreset'),
  }
  return { store: store as never, calls }
}

const chain = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `i${i}`, kind: i % 2 ? 'delay' : 'compressor' }))

describe('typed readout', () => {
  it.each<[string, string, 'track' | 'master', number[]]>([
    ['Enter', '-inf', 'track', [-100]],
    ['Enter', '-inf', 'master', [-60]],
    ['Enter', '-7,5', 'track', [-7.5]],
    ['Enter', 'loud', 'track', []],
    ['Escape', '-3', 'track', []],
  ])('%s after "%s" on the %s law commits %j', async (key, text, lawName, commits) => {
    const law = lawName === 'master' ? MASTER_LAW : TRACK_LAW
    currentLanguage.value = 'fr'
    const wrapper = mount(DbReadout, { props: { value: -12, law }, attachTo: document.body })
    expect(wrapper.get('[data-testid=mix-readout]').text()).toBe('−12,0 dB')
    await wrapper.get('button').trigger('click')
    const field = wrapper.get('input')
    expect((field.element as HTMLInputElement).value).toBe('−12,0')
    await field.setValue(text)
    await field.trigger('keydown', { key })
    expect(wrapper.emitted('commit')?.map((e) => e[0]) ?? []).toEqual(commits)
    expect(wrapper.find('input').exists()).toBe(false)
    wrapper.unmount()
  })
})

describe('insert bay', () => {
  it.each([[0, true, 2], [3, true, 4], [7, true, 8], [8, false, 8]])('%i inserts: add menu %s, %i rows', (count, adds, rows) => {
    const { store } = fakeStore()
    const wrapper = mount(InsertBay, { props: { track: 'Voix', chain: chain(count), rows, store } })
    expect(wrapper.findAll('[data-testid=insert-slot]')).toHaveLength(count)
    expect(wrapper.find('[data-testid=insert-add]').exists()).toBe(adds)
    expect(wrapper.findAll('.mix-slot').length).toBe(rows)
    wrapper.unmount()
  })

  it('slots open with Enter, move with the grip arrows and toggle bypass', async () => {
    const { store, calls } = fakeStore()
    const wrapper = mount(InsertBay, { props: { track: 'Voix', chain: chain(3), rows: 4, store } })
    const slots = wrapper.findAll('[data-testid=insert-slot]')
    await slots[1]!.trigger('keydown', { key: 'Enter' })
    const grips = wrapper.findAll('.mix-grip')
    await grips[0]!.trigger('keydown', { key: 'ArrowUp' })
    await grips[0]!.trigger('keydown', { key: 'ArrowDown' })
    await grips[2]!.trigger('keydown', { key: 'ArrowDown' })
    await wrapper.findAll('[data-testid=insert-power]')[2]!.trigger('click')
    expect(calls).toEqual([['select', 'Voix', 'i1'], ['move', 'Voix', 'i0', 1], ['bypass', 'Voix', 'i2', true]])
    wrapper.unmount()
  })
})

describe('routing block', () => {
  it('sends the routing requests of its controls; a non-number level changes nothing', async () => {
    const track = { name: 'Voix', sends: [{ target: 'Bus A', level_db: -12, pre_fader: true }] }
    const wrapper = mount(MixRouting, { props: { track, buses: ['Bus A', 'Bus B', 'Voix'], rows: 3 } })
    expect(wrapper.findAll('[data-testid=mix-output] option').map((o) => o.attributes('value'))).toEqual(['', 'Bus A', 'Bus B'])
    await wrapper.get('[data-testid=mix-send-pre]').trigger('click')
    const level = wrapper.get('[data-testid=mix-send-level]')
    const type = async (text: string, event: string) => {
      ;(level.element as HTMLInputElement).value = text
      await level.trigger(event, { key: 'Enter' })
    }
    await type('abc', 'change')
    expect((level.element as HTMLInputElement).value).toBe('-12')
    await type('-80', 'keydown')
    await type('-80', 'change')
    await wrapper.get('[data-testid=mix-send-add]').setValue('Bus B')
    await wrapper.get('[data-testid=mix-send-remove]').trigger('click')
    expect(wrapper.emitted('routing')!.map((e) => e[0])).toEqual([
      { action: 'send_configure', index: 0, pre_fader: false },
      { action: 'send_configure', index: 0, level_db: -60 },
      { action: 'send_add', target: 'Bus B' },
      { action: 'send_remove', index: 0 },
    ])
    wrapper.unmount()
  })

  it('a cleared level before the track shows the one asked for keeps that one and sends nothing more', async () => {
    const track = { name: 'Voix', sends: [{ target: 'Bus A', level_db: 0, pre_fader: false }] }
    const wrapper = mount(MixRouting, { props: { track, buses: ['Bus A'], rows: 3 } })
    const level = wrapper.get('[data-testid=mix-send-level]')
    const input = level.element as HTMLInputElement
    input.value = '-6'
    await level.trigger('keydown', { key: 'Enter' })
    input.value = ''
    await level.trigger('keydown', { key: 'Enter' })
    expect(input.value).toBe('-6')
    await level.trigger('change')
    expect(wrapper.emitted('routing')!.map((e) => e[0])).toEqual([{ action: 'send_configure', index: 0, level_db: -6 }])
    wrapper.unmount()
  })
})

describe('console', () => {
  it.each([[true, false], [false, true]])('supported %s: banner %s', (supported, banner) => {
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} })
    const { store } = fakeStore(supported)
    const wrapper = mount(MixConsole, {
      props: { tracks: [{ name: 'Voix' }, { name: 'Basse' }], masterGain: 0, masterInserts: [], selectedTrack: 'Basse', meters: shallowRef(null), buses: [], store, live: {} },
    })
    expect(wrapper.find('[data-testid=mix-engine-absent]').exists()).toBe(banner)
    expect(wrapper.findAll('[data-testid=mix-strip]').map((s) => [s.attributes('data-track'), s.attributes('data-selected')])).toEqual([['Voix', undefined], ['Basse', '']])
    expect(wrapper.find('[data-testid=master-strip]').exists()).toBe(true)
    wrapper.unmount()
    vi.unstubAllGlobals()
  })

  it('a meter reading is drawn by the meters it moves, with neither the console nor a strip rendered again', async () => {
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} })
    const { store } = fakeStore()
    currentLanguage.value = 'en'
    const meters = shallowRef<unknown>(null)
    const renders = { console: 0, strips: 0 }
    const Host = defineComponent(() => () => h(MixConsole, {
      tracks: [{ name: 'Voix' }, { name: 'Basse' }], masterGain: 0, masterInserts: [], selectedTrack: '', meters: meters as never, buses: [], store, live: {},
      onVnodeUpdated: () => { renders.console++ },
    }))
    const wrapper = mount(Host, { attachTo: document.body })
    const lit = (track: string) => wrapper.findAll(`[data-testid=mix-strip][data-track="${track}"] .studio-meter-segment[data-lit=true]`).length
    // Readings wait for the next display frame.
    const frame = async () => { await nextTick(); await new Promise((resolve) => requestAnimationFrame(resolve)); await nextTick() }
    const strip = wrapper.findAllComponents({ name: 'MixStrip' })
    for (const s of strip) s.vm.$.vnode.props = { ...s.vm.$.vnode.props, onVnodeUpdated: () => { renders.strips++ } }
    const reading = (db: number) => ({ peak_db: db, peak_hold_db: db, rms_db: db - 3, clip: false, pre_clip: false, clip_ever: false })
    meters.value = { tracks: [{ track: 'Voix', ...reading(-6) }], master: reading(-4), master_channels: [] }
    await frame()
    const voix = lit('Voix')
    expect([voix > 0, lit('Basse'), wrapper.get('[data-testid=master-peak]').text()]).toEqual([true, 0, '\u22124.0'])
    meters.value = { tracks: [{ track: 'Voix', ...reading(-30) }, { track: 'Basse', ...reading(-6) }], master: reading(-12), master_channels: [] }
    await frame()
    expect([lit('Voix') < voix, lit('Basse'), wrapper.get('[data-testid=master-peak]').text()]).toEqual([true, voix, '\u221212.0'])
    expect(renders).toEqual({ console: 0, strips: 0 })
    wrapper.unmount()
    vi.unstubAllGlobals()
  })
})
