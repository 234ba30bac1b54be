import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { currentLanguage } from '../i18n/i18n'
import { TRACK_LAW } from '../mix/laws'
import { dbText, knobPosition, knobText, knobValue, panText, parseDb, parseKnobValue } from './numbers'
import { faderTicks } from './fader_ticks'
import Segmented from './Segmented.vue'
import Fader from './Fader.vue'
import MeterColumn from './MeterColumn.vue'
import RotaryKnob from './RotaryKnob.vue'
import Button from './Button.vue'

afterEach(() => { currentLanguage.value = 'fr' })

describe('number texts', () => {
  it.each([
    [-0.04, ',', '0,0'],
    [-90, ',', '−∞'],
    [-120, ',', '−∞'],
    [Number.NaN, '.', '−∞'],
    [3.25, '.', '+3.3'],
    [-6.5, ',', '−6,5'],
    [0.04, '.', '0.0'],
  ])('dbText(%s, %s) = %s', (db, sep, text) => expect(dbText(db, sep)).toBe(text))

  it.each([
    [-0.004, 'C'],
    [0.5, 'R 50'],
    [-1, 'L 100'],
    [0.006, 'R 1'],
  ])('panText(%s) = %s', (pan, text) => expect(panText(pan, 'L', 'R')).toBe(text))

  it.each([
    ['  -6,5 dB ', -6.5],
    ['−inf', -Infinity],
    ['- ∞', -Infinity],
    ['+3', 3],
    ['.5db', 0.5],
    ['6 dbfs', undefined],
    ['abc', undefined],
    ['', undefined],
    ['1e3', undefined],
  ])('parseDb(%j) = %s', (text, value) => expect(parseDb(text)).toBe(value))

  it.each([
    ['2.5k', 2500],
    ['30000', 20000],
    ['1,5 kHz', 1500],
    ['440 hz', 440],
    ['5', 20],
    ['12 %', 20],
    ['fast', undefined],
    ['3 db db', undefined],
  ])('parseKnobValue(%j, 20, 20000) = %s', (text, value) => expect(parseKnobValue(text, 20, 20000)).toBe(value))

  it('knobText uses a comma in both languages', () => {
    expect(knobText(2.345, 2)).toBe('2,35')
    expect(knobText(-1)).toBe('-1,0')
  })

  it.each([
    [0.5, 20, 20000, 'log', 0, 632.455532],
    [0.5, 0, 10, 'linear', 3, 6],
    [Number.NaN, 0, 10, 'linear', 0, 0],
    [2, 0, 10, 'linear', 0, 10],
    [0.5, -1, 1, 'log', 0, 0],
  ] as const)('knobValue(%s, %s, %s, %s, step %s) = %s', (p, min, max, scale, step, value) =>
    expect(knobValue(p, min, max, scale, step)).toBe(value))

  it.each([
    [632.455532, 20, 20000, 'log', 0.5],
    [5, 20, 20000, 'log', 0],
    [5, 0, 10, 'linear', 0.5],
    [5, 10, 10, 'linear', 0],
    [Number.NaN, 0, 10, 'linear', 0],
  ] as const)('knobPosition(%s, %s, %s, %s) = %s', (value, min, max, scale, p) =>
    expect(knobPosition(value, min, max, scale)).toBeCloseTo(p, 6))
})

describe('fader ticks', () => {
  it('keeps marks within range, labels without a trailing zero and flags unity and major', () => {
    const ticks = faderTicks(-30, 6, ',')
    expect(ticks.map((t) => t.label)).toEqual(['+6', '0', '−6', '−12', '−18', '−24', '−30'])
    expect(ticks.filter((t) => t.major).map((t) => t.db)).toEqual([6, 0, -12, -30])
    expect(ticks.filter((t) => t.unity).map((t) => t.db)).toEqual([0])
    expect(faderTicks(-100, 6, ',', [0, -10.5], TRACK_LAW).map((t) => [t.label, t.position])).toEqual([['0', 0.8], ['−10,5', expect.closeTo(0.555, 3)]])
    expect(faderTicks(-12, 0, '.').map((t) => t.db)).toEqual([0, -6, -12])
  })
})

describe('Segmented', () => {
  it('is a tablist whose chosen tab is selected and whose clicks emit the value', async () => {
    const wrapper = mount(Segmented, { props: { modelValue: 'b', options: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }], size: 'sm' } })
    expect(wrapper.get('[role="tablist"]').attributes('data-size')).toBe('sm')
    const tabs = wrapper.findAll('[role="tab"]')
    expect(tabs.map((t) => t.attributes('aria-selected'))).toEqual(['false', 'true'])
    expect(tabs.map((t) => t.attributes('data-active') !== undefined)).toEqual([false, true])
    await tabs[0]!.trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual([['a']])
  })
})

describe('Button', () => {
  it('carries its slot, variant and size', () => {
    const wrapper = mount(Button, { props: { variant: 'ghost', size: 'sm' }, slots: { default: 'Go' } })
    expect(wrapper.get('button').attributes()).toMatchObject({ 'data-slot': 'button', 'data-variant': 'ghost', 'data-size': 'sm' })
  })
})

function pointer(type: string, clientY: number) {
  return new PointerEvent(type, { clientY, bubbles: true, pointerId: 1, button: 0 })
}

describe('Fader', () => {
  const props = { value: -6, min: -100, max: 6, display: '−6,0 dB', label: 'Gain', testId: 'f', hint: 'glisser', taper: TRACK_LAW, tapToJump: true }

  it('is a slider with its range, value, text and hint', () => {
    const wrapper = mount(Fader, { props })
    expect(wrapper.get('[role="slider"]').attributes()).toMatchObject({
      'aria-label': 'Gain', 'aria-valuemin': '-100', 'aria-valuemax': '6', 'aria-valuenow': '-6',
      'aria-valuetext': '−6,0 dB', title: 'glisser', tabindex: '0', 'data-testid': 'f',
    })
  })

  it('a tap without moving jumps then releases; a 7 px move only drags', async () => {
    const tap = mount(Fader, { props })
    const el = tap.get('[role="slider"]').element
    el.dispatchEvent(pointer('pointerdown', 50))
    el.dispatchEvent(pointer('pointerup', 50))
    expect(Object.keys(tap.emitted())).toEqual(expect.arrayContaining(['jump', 'release']))
    expect(tap.emitted('drag')).toBeUndefined()

    const drag = mount(Fader, { props })
    const d = drag.get('[role="slider"]').element
    d.dispatchEvent(pointer('pointerdown', 50))
    d.dispatchEvent(pointer('pointermove', 47))
    d.dispatchEvent(pointer('pointermove', 43))
    d.dispatchEvent(pointer('pointerup', 43))
    expect(drag.emitted('drag')).toEqual([[3], [4]])
    expect(drag.emitted('jump')).toBeUndefined()
    expect(drag.emitted('release')).toHaveLength(1)
    expect(document.body.classList.contains('studio-dragging')).toBe(false)
  })

  it('emits its keys, lets others pass and resets on double click', async () => {
    const wrapper = mount(Fader, { props })
    const slider = wrapper.get('[role="slider"]')
    await slider.trigger('keydown', { key: 'PageUp', shiftKey: true })
    await slider.trigger('keydown', { key: 'a' })
    await slider.trigger('dblclick')
    expect(wrapper.emitted('key')).toEqual([[{ key: 'PageUp', shiftKey: true }]])
    expect(wrapper.emitted('reset')).toHaveLength(1)
  })
})

describe('MeterColumn', () => {
  const reading = { peak_db: -3, peak_hold_db: -1, clip: true, pre_clip: false }

  it('labels the clip light; its click resets without reaching the column', async () => {
    let columnClicks = 0
    const wrapper = mount(MeterColumn, { props: { reading, master: true, scale: true }, attrs: { onClick: () => columnClicks++ } })
    const light = wrapper.get('button')
    expect(light.attributes('aria-label')).toBe('Effacer le témoin d’écrêtage')
    expect(light.attributes('title')).toBe(light.attributes('aria-label'))
    expect(light.attributes('data-clip')).toBe('')
    await light.trigger('click')
    expect(wrapper.emitted('reset')).toHaveLength(1)
    expect(columnClicks).toBe(0)
    expect(wrapper.attributes('data-testid')).toBe('master-meter')
    expect(wrapper.text()).toContain('−3,0')
    expect(wrapper.findAll('[data-lit="true"]')).toHaveLength(23)
    expect(wrapper.findAll('[data-hold="true"]')).toHaveLength(1)
  })

  it('shows a dash without a reading', () => {
    currentLanguage.value = 'en'
    const wrapper = mount(MeterColumn, { props: { reading: null } })
    expect(wrapper.get('.studio-meter-peak').text()).toBe('—')
    expect(wrapper.attributes('data-testid')).toBe('mix-meter')
    expect(wrapper.get('button').attributes('aria-label')).toBe('Reset the clip light')
  })
})

describe('RotaryKnob', () => {
  const base = { modelValue: 1000, min: 20, max: 20000, scale: 'log' as const, label: 'Fréq', testId: 'k' }

  it('is a slider with its range and formatted value', () => {
    const wrapper = mount(RotaryKnob, { props: base })
    expect(wrapper.get('[role="slider"]').attributes()).toMatchObject({
      'aria-valuemin': '20', 'aria-valuemax': '20000', 'aria-valuenow': '1000', 'aria-valuetext': '1000,0', tabindex: '0', 'aria-disabled': 'false',
    })
    const disabled = mount(RotaryKnob, { props: { ...base, disabled: true } })
    expect(disabled.get('[role="slider"]').attributes('tabindex')).toBeUndefined()
  })

  it.each([
    ['Home', 20],
    ['End', 20000],
  ])('key %s goes to %s and releases', async (key, value) => {
    const wrapper = mount(RotaryKnob, { props: base })
    await wrapper.get('[role="slider"]').trigger('keydown', { key })
    expect(wrapper.emitted('update:modelValue')).toEqual([[value]])
    expect(wrapper.emitted('release')).toHaveLength(1)
    expect(wrapper.emitted('status')![0]).toEqual([`Fréq : ${knobText(value)}`])
  })

  it.each([
    [{}, 'ArrowUp', false, 51],
    [{}, 'ArrowLeft', true, 49.9],
    [{ step: 5 }, 'ArrowRight', false, 55],
    [{ step: 5 }, 'ArrowDown', true, null], // a tenth of the step rounds back to the step
    [{}, 'PageUp', false, 60],
    [{ inverted: true }, 'PageUp', false, 40],
    [{ inverted: true }, 'ArrowUp', false, 51],
  ])('a 0..100 knob %j at 50 with %s (shift %s) goes to %s', async (extra, key, shiftKey, value) => {
    const wrapper = mount(RotaryKnob, { props: { modelValue: 50, min: 0, max: 100, ...extra } })
    await wrapper.get('[role="slider"]').trigger('keydown', { key, shiftKey })
    if (value === null) expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    else expect(wrapper.emitted('update:modelValue')![0]![0]).toBeCloseTo(value, 6)
    expect(wrapper.emitted('release')).toHaveLength(1)
  })

  it('text entry commits a valid value and drops an invalid one', async () => {
    const wrapper = mount(RotaryKnob, { props: base })
    await wrapper.get('button').trigger('click')
    const input = wrapper.get('input')
    expect(input.attributes('aria-label')).toBe('Fréq — saisie')
    await input.setValue('2.5k')
    await input.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('update:modelValue')).toEqual([[2500]])
    await wrapper.get('button').trigger('click')
    await wrapper.get('input').setValue('vite')
    await wrapper.get('input').trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('update:modelValue')).toHaveLength(1)
    expect(wrapper.find('input').exists()).toBe(false)
  })

  it('double click sets the value at the middle position without a default', async () => {
    const wrapper = mount(RotaryKnob, { props: base })
    await wrapper.get('[role="slider"]').trigger('dblclick')
    expect(wrapper.emitted('update:modelValue')).toEqual([[632.455532]])
  })
})
