import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import InsertPage from './InsertPage.vue'

// The desktop shell's bridge, answering the session read; every call is kept.
function desktop(kind: string, more: Record<string, unknown> = {}, undos = 0) {
  const calls: [string, Record<string, unknown> | undefined][] = []
  const session = { tracks: [{ name: 'Basse', inserts: [] }, { name: 'Voix', inserts: [{ id: 'e1', kind, path: '', bypass: false, params: [], ...more }] }], undos_left: undos, redos_left: 0 }
  const invoke = async (command: string, args?: Record<string, unknown>) => {
    calls.push([command, args])
    if (command === 'studio_edit') return { changed: false, refused: null, detail: session }
    if (command === 'transport_state') return { mode: 'stopped' }
    return null
  }
  // Nothing leaves the test: the page's HTTP reads all fail.
  vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ error: 'offline' }), { status: 503 }))
  window.__CORVANE__ = { core: { invoke }, event: { listen: async () => () => undefined }, window: { setTitle: () => undefined } }
  return calls
}

afterEach(() => {
  delete window.__CORVANE__
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('insert window in the desktop shell', () => {
  it.each([
    ['eq', [['live_watch_spectrum', { track: 2, insertId: 'e1', watch: false }], ['live_watch_inserts', { track: 2, watch: false }]]],
    ['delay', [['live_watch_inserts', { track: 2, watch: false }]]],
  ])('%s: hiding the page stops the watches through the bridge, with no beacon', async (kind, stops) => {
    const calls = desktop(kind)
    const beacon = vi.fn(() => true)
    Object.defineProperty(navigator, 'sendBeacon', { value: beacon, configurable: true })
    const page = mount(InsertPage, { props: { route: { kind: 'insert', song: 'S', track: 'Voix', insertId: 'e1' } } })
    await flushPromises()
    expect(page.find('[data-testid=insert-window]').attributes('data-kind')).toBe(kind)
    if (kind === 'eq') expect(calls).toContainEqual(['live_watch_spectrum', { track: 2, insertId: 'e1', watch: true }])
    const before = calls.length
    window.dispatchEvent(new Event('pagehide'))
    await flushPromises()
    const after = calls.slice(before).filter(([c]) => c.startsWith('live_watch_'))
    expect(after).toEqual(stops)
    expect(beacon).not.toHaveBeenCalled()
    page.unmount()
  })

  it('a session read that names slot B active, before any live chain, shows B active and existing', async () => {
    desktop('delay', { active_slot: 'b', slot_b: { params: [] } })
    const page = mount(InsertPage, { props: { route: { kind: 'insert', song: 'S', track: 'Voix', insertId: 'e1' } } })
    await flushPromises()
    const b = page.find('[data-testid=slot-b]')
    expect(b.attributes('aria-pressed')).toBe('true')
    expect(b.attributes('data-exists')).toBe('')
    expect(page.find('[data-testid=slot-a]').attributes('aria-pressed')).toBe('false')
    page.unmount()
  })

  it('an undo shows the engine\'s value again on a knob turned to another, even when the engine reported no change', async () => {
    const calls = desktop('delay', { params: [['time_ms', 250]] }, 1)
    const page = mount(InsertPage, { props: { route: { kind: 'insert', song: 'S', track: 'Voix', insertId: 'e1' } } })
    await flushPromises()
    const readout = () => page.find('[data-testid=delay-time] .studio-knob-readout').text()
    expect(readout()).toBe('250 ms')
    await page.find('[data-testid=delay-time] [role=slider]').trigger('keydown', { key: 'ArrowUp' })
    await flushPromises()
    expect(readout()).toBe('270 ms')
    await page.find('[data-testid=insert-undo]').trigger('click')
    await flushPromises()
    expect(calls).toContainEqual(['studio_edit', { song: 'S', edit: { family: 'history', direction: 'undo' } }])
    expect(readout()).toBe('250 ms')
    page.unmount()
  })

  it('an insert id the session lacks shows an empty body and watches no spectrum', async () => {
    const calls = desktop('eq')
    const page = mount(InsertPage, { props: { route: { kind: 'insert', song: 'S', track: 'Voix', insertId: 'nowhere' } } })
    await flushPromises()
    expect(page.find('[data-testid=insert-body]').text()).toBe('')
    expect(calls.filter(([c]) => c === 'live_watch_spectrum')).toEqual([])
    page.unmount()
  })
})
