import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick, shallowRef } from 'vue'
import ProjectGrid from './ProjectGrid.vue'
import type { ProjectSummary } from './projects'

const summary = (name: string): ProjectSummary => ({ name, date: '2026-01-02T10:00:00', bpm: 120, tracks: 0 })

function grid(names: string[], listed: string[]) {
  const set = shallowRef<ReadonlySet<string>>(new Set(listed))
  let updates = 0
  const wrapper = mount(ProjectGrid, {
    props: { summaries: names.map(summary), busy: false, listed: () => set.value },
    global: { mixins: [{ updated: () => { updates++ } }] },
  })
  const articles = () => wrapper.findAll('article').map((a) => a.element as HTMLElement)
  const state = () => articles().map((a) => `${a.querySelector('span.font-medium')?.textContent}:${a.getAttribute('data-testid') === 'project-card' && !a.classList.contains('home-card-out') ? 'shown' : a.classList.contains('home-card-out') && !a.hasAttribute('data-testid') ? 'out' : 'mixed'}`)
  return { wrapper, set, articles, state, updates: () => updates }
}

describe('home grid', () => {
  it.each([
    { name: 'a search hides and shows cards on their elements, rendering none', first: ['a', 'c'], then: ['b', 'c', 'd'], want: ['a:out', 'b:shown', 'c:shown', 'd:shown'] },
    { name: 'an empty result leaves every card out', first: ['a', 'b', 'c', 'd'], then: [], want: ['a:out', 'b:out', 'c:out', 'd:out'] },
    { name: 'the same set changes nothing', first: ['d'], then: ['d'], want: ['a:out', 'b:out', 'c:out', 'd:shown'] },
  ])('$name', async ({ first, then, want }) => {
    const g = grid(['a', 'b', 'c', 'd'], first)
    await nextTick()
    expect(g.state()).toEqual(['a', 'b', 'c', 'd'].map((n) => `${n}:${first.includes(n) ? 'shown' : 'out'}`))
    const before = g.articles()
    g.set.value = new Set(then)
    await nextTick()
    expect(g.state()).toEqual(want)
    expect(g.articles()).toEqual(before)
    expect(g.updates()).toBe(0)
    g.wrapper.unmount()
  })

  it('a card that mounts later takes the search state; one that goes is forgotten', async () => {
    const g = grid(['a', 'b'], ['a', 'e'])
    await g.wrapper.setProps({ summaries: ['a', 'e', 'b'].map(summary) })
    expect(g.state()).toEqual(['a:shown', 'e:shown', 'b:out'])
    await g.wrapper.setProps({ summaries: ['e', 'b'].map(summary) })
    g.set.value = new Set(['b'])
    await nextTick()
    expect(g.state()).toEqual(['e:out', 'b:shown'])
    g.wrapper.unmount()
  })
})
