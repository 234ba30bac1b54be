import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { currentLanguage } from '@/shared/i18n/i18n'
import {
  effectWindow, insertWindows, mixWindow, openEffectWindow, openMixWindow, readMixMessage, type ChainTrack,
} from './windows'

/** A fake desktop bridge noting each command. */
function bridge(fail?: string) {
  const calls: [string, unknown][] = []
  window.__CORVANE__ = {
    core: {
      invoke: async (name: string, args?: unknown) => {
        calls.push([name, args])
        if (name === fail) throw new Error(`${name} failed`)
        return undefined
      },
    },
  }
  return calls
}

/** A broadcast channel that keeps what the page posts. */
class FakeChannel {
  static posted: unknown[] = []
  listeners: ((e: MessageEvent) => void)[] = []
  constructor(readonly name: string) {}
  postMessage(m: unknown) { FakeChannel.posted.push(m) }
  addEventListener(_: string, l: (e: MessageEvent) => void) { this.listeners.push(l) }
  close() {}
}

beforeEach(() => {
  currentLanguage.value = 'en'
  FakeChannel.posted = []
  vi.stubGlobal('BroadcastChannel', FakeChannel)
})
afterEach(() => {
  delete window.__CORVANE__
  vi.unstubAllGlobals()
})

describe('effect window description', () => {
  it('names, sizes and remembers by kind and track', () => {
    const w = effectWindow('a/b', 'Gtr', 7, 'eq')
    expect(w).toEqual({
      insertId: '7', label: 'insert-7', url: `${location.origin}/#/insert/a%2Fb/Gtr/7`,
      title: 'Gtr · Equaliser', stateKey: 'eq:Gtr', width: 980, height: 590,
    })
    expect(effectWindow('s', 't', 1, 'delay')).toMatchObject({ width: 620, height: 280 })
  })

  it('desktop: open_effect_window with the description; browser: a focused popup', async () => {
    const calls = bridge()
    await openEffectWindow(effectWindow('s', 't', 3, 'limiter'))
    expect(calls[0]).toEqual(['open_effect_window', expect.objectContaining({ insertId: '3', stateKey: 'limiter:t', width: 620, height: 300 })])
    delete window.__CORVANE__
    const focus = vi.fn()
    const open = vi.spyOn(window, 'open').mockReturnValue({ focus, closed: false } as unknown as Window)
    await openEffectWindow(effectWindow('s', 't', 3, 'limiter'))
    expect(open).toHaveBeenCalledWith(expect.stringContaining('#/insert/s/t/3'), 'insert-3', 'popup,width=620,height=300')
    expect(focus).toHaveBeenCalled()
    await openMixWindow('u', 'T')
    await openMixWindow('u', 'T')
    expect(open.mock.calls.filter((c) => c[1] === 'mix')).toHaveLength(1)
    open.mockRestore()
  })

  it('a blocked popup is not focused and does not fail', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    await expect(openEffectWindow(effectWindow('s', 't', 4, 'eq'))).resolves.toBeUndefined()
    open.mockRestore()
  })
})

describe('insertWindows', () => {
  function setup(fail?: string) {
    const calls = bridge(fail)
    const song = ref<string | null>('S')
    const tracks = ref<ChainTrack[]>([{ name: 'Gtr', inserts: [{ id: 1, kind: 'eq' }, { id: 2, kind: 'reverb' }] }])
    const reports: string[] = []
    const scope = effectScope()
    const windows = scope.run(() => insertWindows(song, tracks, (m) => reports.push(m)))!
    return { calls, song, tracks, reports, windows, scope }
  }

  it('removing an insert closes its window', async () => {
    const { calls, tracks, windows } = setup()
    await windows.openInsertWindow('Gtr', 1)
    await windows.openInsertWindow('Gtr', 2)
    tracks.value = [{ name: 'Gtr', inserts: [{ id: 2, kind: 'reverb' }] }]
    await nextTick()
    expect(calls.map((c) => c[0])).toEqual(['open_effect_window', 'open_effect_window', 'close_effect_window'])
    expect(calls[2]![1]).toEqual({ label: 'insert-1' })
    expect([...windows.open]).toEqual(['2'])
  })

  it('switching songs closes them all', async () => {
    const { calls, song, windows } = setup()
    await windows.openInsertWindow('Gtr', 1)
    song.value = 'Other'
    await nextTick()
    expect(calls.at(-1)![0]).toBe('close_all_effect_windows')
    expect(windows.open.size).toBe(0)
  })

  it('an unknown insert opens nothing; a failure is reported', async () => {
    const { calls, reports, windows } = setup('open_effect_window')
    await windows.openInsertWindow('Gtr', 9)
    expect(calls).toEqual([])
    await windows.openInsertWindow('Gtr', 1)
    expect(reports).toEqual(['open_effect_window failed'])
  })
})

describe('mix window messages', () => {
  it.each<[unknown, unknown]>([
    [{ kind: 'opened', song: 'S' }, { kind: 'opened', song: 'S' }],
    [{ kind: 'select', song: 'S', track: 'T' }, { kind: 'select', song: 'S', track: 'T' }],
    [{ kind: 'select', song: 'S' }, undefined],
    [{ kind: 'docked' }, undefined],
    [{ kind: 'other', song: 'S' }, undefined],
    ['opened', undefined],
    [null, undefined],
    [{ kind: 'ask', extra: 1 }, { kind: 'ask' }],
  ])('%j', (data, message) => {
    expect(readMixMessage(data)).toEqual(message)
  })

  function setup(fail?: string) {
    const calls = bridge(fail)
    const song = ref<string | null>('S')
    const selected = ref<string | null>('A')
    const panel = ref<string | null>('mix')
    const reports: string[] = []
    const mix = effectScope().run(() => mixWindow(song, selected, panel, (m) => reports.push(m)))!
    return { calls, song, selected, panel, reports, mix }
  }

  it('asks for an open window when a song is set', () => {
    setup()
    expect(FakeChannel.posted).toEqual([{ kind: 'ask' }])
  })

  it('detached: a new selection is posted; docking reopens the panel', async () => {
    const { calls, selected, panel, mix } = setup()
    await mix.detach()
    expect(mix.detached.value).toBe(true)
    expect(panel.value).toBeNull()
    expect(calls[0]).toEqual(['open_mix_window', { url: `${location.origin}/#/mix/S`, title: 'Mix · S' }])
    selected.value = 'B'
    await nextTick()
    expect(FakeChannel.posted.at(-1)).toEqual({ kind: 'select', song: 'S', track: 'B' })
    await mix.showConsole()
    expect(panel.value).toBeNull()
    expect(calls.at(-1)![0]).toBe('open_mix_window')
    mix.receive({ kind: 'docked', song: 'S' })
    expect(mix.detached.value).toBe(false)
    expect(panel.value).toBe('mix')
  })

  it('answers an opened window with the selection and follows its selection; other songs are ignored', () => {
    const { selected, mix } = setup()
    mix.receive({ kind: 'opened', song: 'S' })
    expect(mix.detached.value).toBe(true)
    expect(FakeChannel.posted.at(-1)).toEqual({ kind: 'select', song: 'S', track: 'A' })
    mix.receive({ kind: 'select', song: 'Other', track: 'X' })
    mix.receive({ kind: 'select', song: 'S', track: 'C' })
    expect(selected.value).toBe('C')
  })

  it('a failed open clears detached and is reported; switching songs closes the window', async () => {
    const failing = setup('open_mix_window')
    await failing.mix.detach()
    expect(failing.mix.detached.value).toBe(false)
    expect(failing.reports).toEqual(['open_mix_window failed'])
    const { calls, song, mix } = setup()
    await mix.detach()
    song.value = 'T'
    await nextTick()
    expect(calls.map((c) => c[0])).toEqual(['open_mix_window', 'close_mix_window'])
    expect(FakeChannel.posted.slice(-2)).toEqual([{ kind: 'close' }, { kind: 'ask' }])
  })
})
