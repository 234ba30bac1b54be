import { afterEach, describe, expect, it, vi } from 'vitest'
import { isProxy, reactive, toRaw } from 'vue'
import { mount } from '@vue/test-utils'
import { paintSpectrogram, rollSteps } from './line_drawing'
import LineNotesRoll from './LineNotesRoll.vue'
import LineSpectrogram from './LineSpectrogram.vue'

vi.mock('./line_drawing', async (actual) => ({ ...(await actual<typeof import('./line_drawing')>()), rollSteps: vi.fn(() => []), paintSpectrogram: vi.fn() }))

afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

function frames(): () => void {
  const pending: FrameRequestCallback[] = []
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => pending.push(cb))
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({ setTransform: () => undefined }) as never)
  return () => { while (pending.length) pending.shift()!(0) }
}

// The wizard's state is deeply reactive; a paint reading every note or cell through its proxies costs many
// times the paint itself, so the canvases hand the paints what is stored.
describe('line canvases', () => {
  it('the roll paints the stored notes and curve, not their reactive proxies', () => {
    const run = frames()
    const state = reactive({ notes: [{ start_beat: 0, duration_beats: 1, pitch: 60 }], curve: { f0_hz: [220, 0, 230], hop_s: 0.01 } })
    const roll = mount(LineNotesRoll, { props: { notes: state.notes, curve: state.curve, positionBar: 0, lengthBars: 2, duration: 4, playhead: 1 } })
    run()
    const input = vi.mocked(rollSteps).mock.calls.at(-1)![3]
    expect(isProxy(input.notes)).toBe(false)
    expect(input.notes).toBe(toRaw(state.notes))
    expect(isProxy(input.notes[0])).toBe(false)
    expect(input.curve).toBe(toRaw(state.curve))
    expect(input).toMatchObject({ positionBar: 0, lengthBars: 2, duration: 4, playhead: 1 })
    roll.unmount()
  })

  it('the spectrogram paints the stored analysis and isolation, not their reactive proxies', () => {
    const run = frames()
    const state = reactive({ analysis: { rows: 1, cols: 2, spectrogram: [1, 2] }, isolation: { curve: { f0_hz: [220], hop_s: 0.01 }, report: { low_hz: 100, high_hz: 400 } } })
    const box = mount(LineSpectrogram, { props: { analysis: state.analysis, isolation: state.isolation, duration: 4, playhead: 2 } })
    run()
    const input = vi.mocked(paintSpectrogram).mock.calls.at(-1)![3]
    expect(input.analysis).toBe(toRaw(state.analysis))
    expect(isProxy(input.analysis!.spectrogram)).toBe(false)
    expect(input.isolation).toBe(toRaw(state.isolation))
    expect(input).toMatchObject({ duration: 4, playhead: 2 })
    box.unmount()
  })
})
