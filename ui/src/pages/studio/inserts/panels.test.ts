import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import ParamKnob from './ParamKnob.vue'
import InsertPanel from './InsertPanel.vue'
import ConvolverPanel from './ConvolverPanel.vue'
import EqBandSelector from './EqBandSelector.vue'
import PresetNameDialog from '../mix/PresetNameDialog.vue'
import { defaultBand } from '@/shared/inserts/eq'

const readout = (w: ReturnType<typeof mount>) => w.find('.studio-knob-readout').text()

describe('ParamKnob', () => {
  const base = { id: 'gain', fallback: 0, min: -10, max: 10, label: 'Gain', param: { id: 'gain', value: 0, unit: ' dB' } }

  it('holds its value while touched and follows the engine after the release', async () => {
    const w = mount(ParamKnob, { props: base })
    const dial = w.find('[role=slider]')
    await dial.trigger('pointerdown', { button: 0, clientY: 100 })
    await dial.trigger('pointermove', { clientY: 82 }) // +0.1 of the range
    expect(w.emitted('change')?.at(-1)).toEqual(['gain', 2, 'drag'])
    expect(readout(w)).toBe('+2.0 dB')
    await w.setProps({ param: { id: 'gain', value: -5, unit: ' dB' } })
    expect(readout(w)).toBe('+2.0 dB')
    await dial.trigger('pointerup')
    expect(w.emitted('release')).toHaveLength(1)
    await w.setProps({ param: { id: 'gain', value: -4, unit: ' dB' } })
    expect(readout(w)).toBe('-4.0 dB')
  })

  it.each([
    ['dB at 0', { id: 'g', value: 0, unit: ' dB' }, -10, 10, '0.0 dB'],
    ['0..1 without unit', { id: 'm', value: 0.25, unit: '' }, 0, 1, '25 %'],
    ['blank display', { id: 'f', value: 1200, unit: ' Hz', display: ' ' }, 20, 20000, '1.2 kHz'],
    ['own display', { id: 'f', value: 1200, unit: ' Hz', display: '1k2' }, 20, 20000, '1k2'],
  ])('%s', (_, param, min, max, text) => {
    const w = mount(ParamKnob, { props: { id: param.id, fallback: 0, min, max, label: 'X', param } })
    expect(readout(w)).toBe(text)
  })
})

describe('panels', () => {
  it('an unknown kind shows nothing; a delay shows its three knobs', () => {
    expect(mount(InsertPanel, { props: { track: 'T', tracks: ['T'], insert: { id: 'x', kind: 'chorus' } } }).text()).toBe('')
    const delay = mount(InsertPanel, { props: { track: 'T', tracks: ['T'], insert: { id: 'd', kind: 'delay' } } })
    expect(delay.findAll('.studio-knob-readout').map((b) => b.text())).toEqual(['250 ms', '35 %', '35 %'])
  })

  it.each([
    ['/ir/Hall.WAV', ['/ir/Hall.WAV'], ''],
    ['/ir/hall.mp3', [], 'Une réponse impulsionnelle doit être un fichier WAV'],
    ['  ', [], ''],
  ])('typed impulse %j', async (typed, sent, status) => {
    const w = mount(ConvolverPanel, { props: { insert: { path: 'builtin:cave' } } })
    expect(w.find('[data-testid=convolver-file]').attributes('aria-checked')).toBe('true')
    const field = w.find('[data-testid=convolver-path]')
    expect((field.element as HTMLInputElement).value).toBe('builtin:cave')
    await field.setValue(typed)
    await field.trigger('keydown', { key: 'Enter' })
    expect((w.emitted('impulseChange') ?? []).map((e) => e[0])).toEqual(sent)
    expect((w.emitted('status') ?? []).map((e) => e[0])).toEqual(status ? [status] : [])
  })

  it('a built-in space is sent as builtin:<space>', async () => {
    const w = mount(ConvolverPanel, { props: { insert: { path: '' } } })
    await w.find('[data-testid=convolver-hall]').trigger('click')
    expect(w.emitted('impulseChange')).toEqual([['builtin:hall']])
  })

  it.each([[8, true, false], [1, false, true], [3, false, false]])('with %s bands: add disabled %s, remove disabled %s', async (n, addOff, removeOff) => {
    const bands = Array.from({ length: n }, (_, i) => defaultBand(i))
    const w = mount(EqBandSelector, { props: { bands, selected: 0, soloBand: null, automated: bands.map(() => false) } })
    await nextTick()
    expect(w.find('[data-testid=eq-add-band]').attributes('disabled') !== undefined).toBe(addOff)
    expect(w.find('[data-testid=eq-remove-band]').attributes('disabled') !== undefined).toBe(removeOff)
  })
})

describe('preset name dialog', () => {
  it.each([
    ['save', undefined, undefined, '', 'Enregistrer'],
    ['rename', 'Mon écho', 'Renommer', 'Mon écho', 'Renommer'],
  ])('%s starts from %j', async (_, initial, action, shown, button) => {
    const w = mount(PresetNameDialog, { props: { open: false, title: 'T', existing: [], initial, action }, attachTo: document.body })
    await w.setProps({ open: true })
    await nextTick()
    const field = document.querySelector<HTMLInputElement>('[data-testid=preset-name]')!
    expect(field.value).toBe(shown)
    const submit = document.querySelector<HTMLButtonElement>('[data-testid=preset-save]')!
    expect(submit.textContent?.trim()).toBe(button)
    expect(submit.disabled).toBe(shown === '')
    w.unmount()
  })
})
