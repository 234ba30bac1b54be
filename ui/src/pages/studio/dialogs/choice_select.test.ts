import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import ChoiceSelect from './ChoiceSelect.vue'

const options = [{ value: 'a', label: 'Alpha' }, { value: 'b', label: 'Beta' }]

describe('choice select', () => {
  it.each([
    ['labelled', false, 'Pick', null, 14],
    ['compact', true, null, 'Pick', 12],
  ] as const)('%s', (_, compact, shownLabel, title, icon) => {
    const w = mount(ChoiceSelect, { props: { modelValue: 'b', options, label: 'Pick', testid: 'pick', compact } })
    const trigger = w.get('[data-testid=pick]')
    expect(trigger.attributes('aria-label')).toBe('Pick')
    expect(trigger.attributes('data-value')).toBe('b')
    expect(trigger.attributes('title') ?? null).toBe(title)
    expect(trigger.classes('h-6')).toBe(compact)
    expect(trigger.get('svg').attributes('width')).toBe(String(icon))
    expect(w.find('span.text-sm').exists() ? w.get('span.text-sm').text() : null).toBe(shownLabel)
  })
})
