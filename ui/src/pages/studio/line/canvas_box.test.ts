import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { mount } from '@vue/test-utils'
import { useCanvasBox } from './canvas_box'

// Frames are run by hand and the clock moves only when a step runs (5 ms each, over the 4 ms budget).
function harness() {
  const frames: FrameRequestCallback[] = []
  let clock = 0
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
  vi.spyOn(performance, 'now').mockImplementation(() => clock)
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({ setTransform: () => undefined }) as never)
  const content = ref('a')
  const playhead = ref(0)
  const perFrame: string[][] = []
  let now: string[] = []
  const Box = defineComponent({
    setup() {
      const canvas = ref<HTMLCanvasElement | null>(null)
      useCanvasBox(canvas, 10, 10, () => {
        const name = `${content.value}${playhead.value}`
        return [1, 2, 3].map((n) => () => { clock += 5; now.push(`${name}.${n}`) })
      }, [content, playhead], [content])
      return () => h('div', [h('canvas', { ref: canvas })])
    },
  })
  const box = mount(Box)
  const frame = () => {
    now = []
    for (const cb of frames.splice(0)) cb(0)
    perFrame.push(now)
  }
  const draws = () => Number(box.find('canvas').attributes('data-draws') ?? 0)
  return { box, frame, perFrame, draws, content, playhead, pending: () => frames.length }
}

afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('a canvas drawn in steps', () => {
  it('spreads new content over frames; a playhead moved meanwhile waits for it, then draws at once', async () => {
    const t = harness()
    t.frame()
    expect(t.perFrame.at(-1)).toEqual(['a0.1'])
    t.playhead.value = 1
    await nextTick()
    t.frame()
    t.frame()
    expect(t.perFrame.slice(-2)).toEqual([['a0.2'], ['a0.3']])
    expect(t.draws()).toBe(1)
    t.frame()
    expect(t.perFrame.at(-1)).toEqual(['a1.1', 'a1.2', 'a1.3'])
    expect(t.draws()).toBe(2)
    expect(t.pending()).toBe(0)
    t.box.unmount()
  })

  it('new content while a spread paint is under way starts it again, spread; the older one is dropped', async () => {
    const t = harness()
    t.frame()
    t.content.value = 'b'
    await nextTick()
    while (t.pending()) t.frame()
    expect(t.perFrame.flat()).toEqual(['a0.1', 'b0.1', 'b0.2', 'b0.3'])
    expect(t.perFrame.every((f) => f.length <= 1)).toBe(true)
    expect(t.draws()).toBe(1)
    t.box.unmount()
  })
})
