import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { currentLanguage } from '../i18n/i18n'
import ToastStack from './ToastStack.vue'
import { dismiss, error, info, pulsing, resetToasts, toasts, trigger } from './toasts'

const shown = () => toasts.value.map((t) => `${t.kind}:${t.text}`)

beforeEach(() => {
  vi.useFakeTimers()
  resetToasts()
  currentLanguage.value = 'en'
})
afterEach(() => {
  resetToasts()
  vi.useRealTimers()
})

describe('toast store', () => {
  it('the same info twice within 4 s shows once and stays 4 s after the second', () => {
    info('saved')
    vi.advanceTimersByTime(3000)
    info('saved')
    expect(shown()).toEqual(['info:saved'])
    vi.advanceTimersByTime(3999)
    expect(shown()).toEqual(['info:saved'])
    vi.advanceTimersByTime(1)
    expect(shown()).toEqual([])
  })

  it('a fifth error drops the oldest error and leaves the infos', () => {
    info('i1')
    for (const n of [1, 2, 3, 4, 5]) error(`e${n}`)
    expect(shown()).toEqual(['error:e2', 'error:e3', 'error:e4', 'error:e5', 'info:i1'])
  })

  it('a fourth info drops the oldest info and its timer', () => {
    for (const n of [1, 2, 3, 4]) info(`i${n}`)
    expect(shown()).toEqual(['info:i2', 'info:i3', 'info:i4'])
    expect(vi.getTimerCount()).toBe(3)
  })

  it('errors never leave by themselves; dismiss removes them', () => {
    error('broken')
    vi.advanceTimersByTime(60_000)
    expect(shown()).toEqual(['error:broken'])
    dismiss(toasts.value[0]!.id)
    expect(shown()).toEqual([])
  })

  it.each(['', '   ', '\n'])('a blank text %j raises nothing', (text) => {
    info(text)
    error(text)
    expect(shown()).toEqual([])
  })

  it('ids increase', () => {
    info('a')
    info('b')
    const [a, b] = toasts.value
    expect(b!.id).toBeGreaterThan(a!.id)
  })
})

describe('arm hint', () => {
  it('raises the hint and restarts the pulse on the next frame', async () => {
    trigger()
    expect(shown()).toEqual(['info:Arm a track first to record'])
    expect(pulsing.value).toBe(false)
    await vi.advanceTimersToNextFrame()
    expect(pulsing.value).toBe(true)
    vi.advanceTimersByTime(1000)
    trigger()
    expect(pulsing.value).toBe(false)
    await vi.advanceTimersToNextFrame()
    vi.advanceTimersByTime(1399)
    expect(pulsing.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(pulsing.value).toBe(false)
  })
})

describe('ToastStack', () => {
  it('shows errors in an alert region with a close button and infos in a polite status region', async () => {
    const wrapper = mount(ToastStack)
    error('<b>not markup</b>')
    info('done')
    await wrapper.vm.$nextTick()
    const alert = wrapper.get('[role="alert"]')
    expect(alert.get('[data-testid="toast-error"]').text()).toBe('<b>not markup</b>')
    expect(alert.find('b').exists()).toBe(false)
    const status = wrapper.get('[role="status"]')
    expect(status.attributes('aria-live')).toBe('polite')
    expect(status.get('[data-testid="toast-info"]').text()).toBe('done')
    expect(status.find('button').exists()).toBe(false)
    const close = alert.get('button')
    expect(close.attributes('aria-label')).toBe('Close')
    await close.trigger('click')
    expect(wrapper.find('[data-testid="toast-error"]').exists()).toBe(false)
    wrapper.unmount()
  })
})
