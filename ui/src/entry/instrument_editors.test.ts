import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { instrumentEditors, type InstrumentEditorApi } from './instrument_editors'

function setup(statuses: ({ open?: boolean; saved?: boolean } | Error)[]) {
  const calls: string[] = []
  const api: InstrumentEditorApi = {
    instrumentEditor: async (_s, track, action) => { calls.push(`editor ${track} ${action}`); return { open: true } },
    instrumentEditorStatus: async (_s, track) => {
      calls.push(`status ${track}`)
      const next = statuses.shift() ?? { open: true }
      if (next instanceof Error) throw next
      return next
    },
    saveInstrumentPreset: async (_s, track) => { calls.push(`save ${track}`) },
  }
  const shown: string[] = []
  const changed = vi.fn()
  const editors = instrumentEditors(api, ref('S'), (m) => shown.push(m), (key, p) => `${key} ${p?.track}`, changed)
  return { calls, shown, changed, editors }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('instrumentEditors', () => {
  it('a closed editor with changes stores the patch and says so once', async () => {
    const { calls, shown, changed, editors } = setup([{ open: true }, { open: false, saved: true }])
    await editors.show('Keys')
    await editors.show('Keys')
    expect(calls).toEqual(['editor Keys open'])
    await vi.advanceTimersByTimeAsync(2000)
    expect(calls).toEqual(['editor Keys open', 'status Keys', 'status Keys', 'save Keys'])
    expect(changed).toHaveBeenCalledTimes(1)
    expect(shown).toEqual(['instrument.patch_kept Keys'])
    expect(editors.open.size).toBe(0)
    await vi.advanceTimersByTimeAsync(5000)
    expect(calls).toHaveLength(4)
  })

  it('a failed status read drops the track and shows the message', async () => {
    const { shown, editors } = setup([new Error('backend gone')])
    await editors.show('Keys')
    await vi.advanceTimersByTimeAsync(1000)
    expect(shown).toEqual(['backend gone'])
    expect(editors.open.has('Keys')).toBe(false)
  })

  it('closing without changes stores nothing', async () => {
    const { calls, shown, editors } = setup([{ open: false }])
    await editors.show('Keys')
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls).toEqual(['editor Keys open', 'status Keys'])
    expect(shown).toEqual([])
  })
})
