import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import PadsPage from './PadsPage.vue'
import ScalePads from './ScalePads.vue'

function press(el: Element, type: string, pointerId: number) {
  el.dispatchEvent(new PointerEvent(type, { pointerId, bubbles: true, clientY: 0 }))
}

describe('drum pads', () => {
  it('the closed hi-hat ends a held open hi-hat first; each finger lifts its own note', () => {
    const sent: string[] = []
    const page = mount(PadsPage, {
      props: {
        canPlay: true, emptyMessage: '', song: 'Demo', track: 'Drums', session: { tracks: [] }, keyName: '',
        noteOn: (p: number, v: number) => sent.push(`on ${p} ${v}`), noteOff: (p: number) => sent.push(`off ${p}`),
      },
    })
    const pad = (note: number) => page.find(`[data-testid="drum-pad"][data-note="${note}"]`).element
    expect(page.findAll('[data-testid="drum-pad"]')).toHaveLength(16)
    press(pad(46), 'pointerdown', 1)
    press(pad(36), 'pointerdown', 2)
    press(pad(42), 'pointerdown', 3)
    press(pad(42), 'pointerup', 3)
    press(pad(36), 'pointercancel', 2)
    press(pad(46), 'pointerup', 1)
    expect(sent).toEqual(['on 46 127', 'on 36 127', 'off 46', 'on 42 127', 'off 42', 'off 36'])
    page.unmount()
  })

  it('a press lights only its own pad while held; its flash goes after 120 ms', async () => {
    vi.useFakeTimers()
    const page = mount(PadsPage, {
      props: { canPlay: true, emptyMessage: '', song: 'Demo', track: 'Drums', session: { tracks: [] }, keyName: '', noteOn: () => undefined, noteOff: () => undefined },
    })
    const pad = (note: number) => page.find(`[data-testid="drum-pad"][data-note="${note}"]`)
    const lit = () => page.findAll('[data-testid="drum-pad"]').filter((p) => p.classes('held')).map((p) => Number(p.attributes('data-note')))
    const flashing = () => page.findAll('[data-testid="drum-pad"]').filter((p) => p.classes('flash')).map((p) => Number(p.attributes('data-note')))
    const cases: { act: () => void; held: number[]; flash: number[] }[] = [
      { act: () => press(pad(36).element, 'pointerdown', 1), held: [36], flash: [36] },
      { act: () => press(pad(38).element, 'pointerdown', 2), held: [36, 38], flash: [36, 38] },
      { act: () => press(pad(36).element, 'pointerup', 1), held: [38], flash: [36, 38] },
      { act: () => vi.advanceTimersByTime(120), held: [38], flash: [] },
      { act: () => press(pad(38).element, 'pointercancel', 2), held: [], flash: [] },
    ]
    for (const c of cases) {
      c.act()
      await page.vm.$nextTick()
      expect(lit()).toEqual(c.held)
      expect(flashing()).toEqual(c.flash)
      expect(page.findAll('[aria-pressed="true"]').map((p) => Number(p.attributes('data-note')))).toEqual(c.held)
    }
    page.unmount()
    vi.useRealTimers()
  })

  it('without a playable target the pads send nothing and show the message', () => {
    const sent: string[] = []
    const page = mount(PadsPage, {
      props: { canPlay: false, emptyMessage: 'nothing here', song: null, track: null, session: null, keyName: '', noteOn: () => sent.push('on'), noteOff: () => sent.push('off') },
    })
    press(page.find('[data-testid="drum-pad"]').element, 'pointerdown', 1)
    expect(sent).toEqual([])
    expect(page.find('[data-testid="pads-empty"]').text()).toBe('nothing here')
    page.unmount()
  })
})

describe('a press on a pad', () => {
  // Each kind of pad, mounted playable, with the selector of the pad to press and the notes it sends.
  const kinds = [
    {
      name: 'drum pad', selector: '[data-testid="drum-pad"][data-note="38"]', sends: ['on 38 127'],
      mountWith: (noteOn: (p: number, v: number) => void) => mount(PadsPage, {
        props: { canPlay: true, emptyMessage: '', song: 'Demo', track: 'Drums', session: { tracks: [] }, keyName: '', noteOn, noteOff: () => undefined },
      }),
    },
    {
      name: 'scale pad', selector: '[data-testid="scale-pad"]', sends: ['on 60 127'],
      mountWith: (noteOn: (p: number, v: number) => void) => mount(ScalePads, {
        props: { canPlay: true, root: 0, scale: 'major', stepMode: false, noteOn, noteOff: () => undefined },
      }),
    },
  ]
  it.each(kinds)('$name: the touch is cancelled and the note leaves before the pointer is captured', ({ selector, sends, mountWith }) => {
    const log: string[] = []
    const page = mountWith((p, v) => log.push(`on ${p} ${v}`))
    const el = page.find(selector).element as HTMLElement
    el.setPointerCapture = () => log.push('capture')
    const touch = new Event('touchstart', { bubbles: true, cancelable: true })
    el.dispatchEvent(touch)
    expect(touch.defaultPrevented).toBe(true)
    press(el, 'pointerdown', 1)
    expect(log).toEqual([...sends, 'capture'])
    page.unmount()
  })
})

describe('scale pads', () => {
  it('a press flashes only its own pad, for 120 ms', async () => {
    vi.useFakeTimers()
    const page = mount(ScalePads, { props: { canPlay: true, root: 0, scale: 'major', stepMode: false, noteOn: () => undefined, noteOff: () => undefined } })
    const pads = () => page.findAll('[data-testid="scale-pad"]')
    const flashing = () => pads().filter((p) => p.classes('flash')).map((p) => p.attributes('data-notes'))
    const cases: { act: () => void; flash: string[] }[] = [
      { act: () => press(pads()[0]!.element, 'pointerdown', 1), flash: ['60'] },
      { act: () => vi.advanceTimersByTime(60), flash: ['60'] },
      { act: () => press(pads()[4]!.element, 'pointerdown', 2), flash: ['60', '67'] },
      { act: () => vi.advanceTimersByTime(60), flash: ['67'] },
      { act: () => vi.advanceTimersByTime(60), flash: [] },
    ]
    for (const c of cases) {
      c.act()
      await page.vm.$nextTick()
      expect(flashing()).toEqual(c.flash)
    }
    page.unmount()
    vi.useRealTimers()
  })
})

describe('a pad pressed again while it flashes', () => {
  const pages = [
    {
      name: 'drum pad',
      pad: (page: ReturnType<typeof mount>) => page.find('[data-testid="drum-pad"][data-note="36"]'),
      mount: () => mount(PadsPage, {
        props: { canPlay: true, emptyMessage: '', song: 'Demo', track: 'Drums', session: { tracks: [] }, keyName: '', noteOn: () => undefined, noteOff: () => undefined },
      }),
    },
    {
      name: 'scale pad',
      pad: (page: ReturnType<typeof mount>) => page.findAll('[data-testid="scale-pad"]')[0]!,
      mount: () => mount(ScalePads, { props: { canPlay: true, root: 0, scale: 'major', stepMode: false, noteOn: () => undefined, noteOff: () => undefined } }),
    },
  ]
  for (const kind of pages) {
    it(`stays lit for 120 ms after the last press (${kind.name})`, async () => {
      vi.useFakeTimers()
      const page = kind.mount()
      const pad = kind.pad(page)
      const tap = (pointer: number) => { press(pad.element, 'pointerdown', pointer); press(pad.element, 'pointerup', pointer) }
      const cases: { act: () => void; flash: boolean }[] = [
        { act: () => tap(1), flash: true },
        { act: () => vi.advanceTimersByTime(80), flash: true },
        { act: () => tap(2), flash: true },
        { act: () => vi.advanceTimersByTime(80), flash: true },
        { act: () => vi.advanceTimersByTime(39), flash: true },
        { act: () => vi.advanceTimersByTime(1), flash: false },
      ]
      for (const c of cases) {
        c.act()
        await page.vm.$nextTick()
        expect(pad.classes('flash')).toBe(c.flash)
      }
      page.unmount()
      vi.useRealTimers()
    })
  }
})
