import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { currentLanguage } from '@/shared/i18n/i18n'
import WarpRail from './WarpRail.vue'
import { createWarpModel, type StoredWarp } from './warp_model'

function setup() {
  const sent: unknown[] = []
  const model = createWarpModel({
    read: async (): Promise<StoredWarp> => ({ markers: [], added: [], ignored: [] }),
    send: async (body) => { sent.push(body) },
    reloadDetail: async () => undefined,
    grid: () => ({ position: 0, bpm: 120, subdivision: 2 }),
    text: (key) => key,
    failure: (e) => String(e),
  })
  return { model, sent }
}

describe('warp rail keys', () => {
  it.each([
    ['Ctrl+Right steps the choice', { key: 'ArrowRight', ctrlKey: true }, [0], null],
    ['Delete sets the chosen marker aside', { key: 'Delete' }, [], { markers: [], added: [], ignored: [0.5] }],
    ['R with a moved marker puts it back', { key: 'r' }, [], 'put back'],
  ] as [string, KeyboardEventInit, number[], unknown][])('%s', async (_, key, chosen, expected) => {
    vi.useFakeTimers()
    try {
      const { model, sent } = setup()
      await model.load([0.5, 1])
      const rail = mount(WarpRail, { props: { model, position: 0, duration: 2, pps: 100, grid: { position: 0, bpm: 120, subdivision: 2 }, beatsPerBar: 4 } })
      if (key.key !== 'ArrowRight') {
        model.choose(0, false)
        if (expected === 'put back') {
          model.nudge(0.01)
          await vi.advanceTimersByTimeAsync(500)
          sent.length = 0
        }
      }
      await rail.get('[data-testid=warp-rail]').trigger('keydown', key)
      await vi.advanceTimersByTimeAsync(0)
      if (expected === null) expect([...model.state.chosen]).toEqual(chosen)
      else if (expected === 'put back') {
        expect(model.state.markers[0]!.out).toBe(0.5)
        expect(sent).toEqual([{ markers: [], added: [], ignored: [] }])
      } else expect(sent).toEqual([expected])
      expect(rail.findAll('[data-testid=warp-marker]').length).toBe(model.state.markers.length)
    } finally {
      vi.useRealTimers()
    }
  })
  it('arrows nudge the chosen marker by 1 ms, 10 ms with Shift, and the labels read the grid', async () => {
    const { model } = setup()
    await model.load([0.5, 1])
    const rail = mount(WarpRail, { props: { model, position: 0, duration: 2, pps: 100, grid: { position: 0, bpm: 120, subdivision: 2 }, beatsPerBar: 4 } })
    currentLanguage.value = 'en'
    model.choose(1, false)
    await rail.get('[data-testid=warp-rail]').trigger('keydown', { key: 'ArrowRight' })
    await rail.get('[data-testid=warp-rail]').trigger('keydown', { key: 'ArrowLeft', shiftKey: true })
    expect(model.state.markers[1]!.out).toBeCloseTo(0.991, 9)
    expect(rail.findAll('[data-testid=warp-marker]')[1]!.attributes('title')).toBe('1.3.1 · -9 ms from the grid')
    model.dispose()
  })
})
