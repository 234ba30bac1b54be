import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { STUDIO } from '../state/studio'
import CompingOverlay from './CompingOverlay.vue'

// Two takes at 120 bpm in 4/4 (a bar is 2 s) overlapping from bar 2 to bar 3.5.
const clipA = { n: 1, name: 'first', position_s: 2, duration_s: 4, peaks: [[0.2, 0.5, 0.1]] }
const clipB = { n: 2, name: '', position_s: 1, duration_s: 4, peaks: [[0.3, 0.3]] }
const details: Record<number, unknown> = {
  1: { bpm: 120, onsets: [{ t_s: 0, bar: 2.2, deviation_ms: 30 }, { t_s: 0, bar: 3.2, deviation_ms: 5 }] },
  2: { bpm: 120, onsets: [{ t_s: 0, bar: 2.3, deviation_ms: 10 }, { t_s: 0, bar: 3.3, deviation_ms: 40 }] },
}

function setup(fail = false) {
  const comp = vi.fn(async () => {
    if (fail) throw new Error('comp refused')
    return { tracks: [] }
  })
  const studio = {
    project: { song: 'Song' },
    api: { clipDetail: vi.fn(async (_s: string, _t: string, n: number) => details[n]), comp },
    applySession: vi.fn(),
  }
  const wrapper = mount(CompingOverlay, {
    props: { track: 'Vox', a: clipA, b: clipB, bpm: 120, beatsPerBar: 4, pps: 100, height: 200, scrollLeft: 0, width: 800, subdivision: 2 },
    global: { provide: { [STUDIO as symbol]: studio } },
  })
  return { wrapper, studio, comp }
}

describe('comparison of two takes', () => {
  it('scores each bar, flips a block on click and sends the comp with both takes', async () => {
    const { wrapper, comp } = setup()
    await flushPromises()
    const blocks = wrapper.findAll('[data-testid=compare-block]')
    expect(blocks.map((b) => b.attributes('data-side'))).toEqual(['b', 'a'])
    expect(blocks[0]!.text()).toBe('B 30 / 10')
    await blocks[1]!.trigger('click')
    expect(wrapper.findAll('[data-testid=compare-block]').map((b) => b.attributes('data-side'))).toEqual(['b', 'b'])
    await wrapper.get('[data-testid=compare-apply]').trigger('click')
    await flushPromises()
    expect(comp).toHaveBeenCalledWith('Song', 'Vox', 1, 2, [[2, 3, 'b'], [3, 3.5, 'b']])
    expect(wrapper.emitted('changed')).toHaveLength(1)
    expect(wrapper.emitted('cancelCompare')).toHaveLength(1)
  })

  it('a refused comp shows the error and keeps the comparison open', async () => {
    const { wrapper } = setup(true)
    await flushPromises()
    await wrapper.get('[data-testid=compare-apply]').trigger('click')
    await flushPromises()
    expect(wrapper.get('[role=status]').text()).toBe('comp refused')
    expect(wrapper.emitted('cancelCompare')).toBeUndefined()
    await wrapper.get('[data-testid=compare-cancel]').trigger('click')
    expect(wrapper.emitted('cancelCompare')).toHaveLength(1)
  })
})
