import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { currentTheme } from '@/shared/theme/theme'
import KitPage from './KitPage.vue'

afterEach(() => vi.unstubAllGlobals())

describe('KitPage', () => {
  it('switches the theme for good: root attribute, storage and backend', async () => {
    const saved: unknown[] = []
    vi.stubGlobal('fetch', vi.fn(async (request: Request) => {
      saved.push(await request.json())
      return new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } })
    }))
    currentTheme.value = 'night'
    const wrapper = mount(KitPage)
    expect(wrapper.get('[data-theme-choice="night"]').attributes('aria-checked')).toBe('true')
    await wrapper.get('[data-theme-choice="forest"]').trigger('click')
    await vi.waitFor(() => expect(saved).toEqual([{ theme: 'forest' }]))
    expect(document.documentElement.dataset.theme).toBe('forest')
    expect(localStorage.getItem('studio-theme')).toBe('forest')
    expect(wrapper.get('[data-theme-choice="forest"]').attributes('aria-checked')).toBe('true')
    expect(wrapper.text()).toContain('--primary')
    wrapper.unmount()
  })

  it('shows the shared controls: every button variant, a tablist, a select and a check box', () => {
    const wrapper = mount(KitPage)
    const variants = new Set(wrapper.findAll('[data-slot="button"]').map((b) => b.attributes('data-variant')))
    expect([...variants].sort()).toEqual(['danger', 'deck', 'default', 'ghost', 'link', 'primary'])
    expect(wrapper.findAll('[data-slot="button"][disabled]').length).toBeGreaterThan(0)
    expect(wrapper.find('[role="tablist"] [role="tab"][aria-selected="true"]').exists()).toBe(true)
    expect(wrapper.find('select').exists() && wrapper.find('input[type="checkbox"]').exists()).toBe(true)
    wrapper.unmount()
  })
})
