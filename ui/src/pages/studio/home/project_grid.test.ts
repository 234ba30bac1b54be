import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick, shallowRef } from 'vue'
import ProjectGrid from './ProjectGrid.vue'
import { gridReach, type ProjectSummary } from './projects'

const summary = (name: string): ProjectSummary => ({ name, date: '2026-01-02T10:00:00', bpm: 120, tracks: 0 })

function grid(names: string[], listed: string[], attachTo?: HTMLElement) {
  const set = shallowRef<ReadonlySet<string>>(new Set(listed))
  let updates = 0
  const wrapper = mount(ProjectGrid, {
    props: { summaries: names.map(summary), busy: false, listed: () => set.value },
    global: { mixins: [{ updated: () => { updates++ } }] },
    attachTo,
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

describe('home grid reach', () => {
  it.each([
    { name: 'the rows in view below the grid top', g: { columns: 4, pitch: 100, view: 400, top: 250, focused: -1 }, want: 8 },
    { name: 'the rows scrolled past, and half a view ahead', g: { columns: 4, pitch: 100, view: 400, top: -1000, focused: -1 }, want: 64 },
    { name: 'less ahead just scrolled into the grid', g: { columns: 4, pitch: 100, view: 400, top: -50, focused: -1 }, want: 20 },
    { name: 'a row past the focused card', g: { columns: 3, pitch: 100, view: 100, top: 0, focused: 13 }, want: 18 },
    { name: 'the new-song card, past every card, reaches them all', g: { columns: 3, pitch: 100, view: 100, top: 0, focused: 40 }, want: 45 },
    { name: 'at least a row', g: { columns: 5, pitch: 1000, view: 0, top: 0, focused: -1 }, want: 5 },
  ])('$name', ({ g, want }) => {
    expect(gridReach(g)).toBe(want)
  })
})

describe('home grid past its reach', () => {
  afterEach(() => { vi.restoreAllMocks() })
  // Two columns of rows 50 px high, 10 px apart, the grid's top at the view's top, in a view 100 px
  // high: two rows (four cards) are laid out; until measured, the view in 15rem columns by 7rem rows.
  function laidOut(count: number) {
    const names = Array.from({ length: count }, (_, i) => `s${i}`)
    Object.defineProperty(window, 'innerWidth', { value: 1024, configurable: true })
    Object.defineProperty(window, 'innerHeight', { value: 100, configurable: true })
    const g = grid(names, names, document.body)
    const el = g.wrapper.element as HTMLElement
    const original = globalThis.getComputedStyle
    const spy = vi.spyOn(globalThis, 'getComputedStyle').mockImplementation((target, pseudo) => target === el
      ? ({ gridTemplateColumns: '100px 100px', gridTemplateRows: Array(20).fill('50px').join(' '), rowGap: '10px' } as CSSStyleDeclaration)
      : original(target, pseudo))
    const measure = () => window.dispatchEvent(new Event('resize'))
    const farState = () => g.articles().map((a) => a.getAttribute('data-testid') === 'project-card' ? (a.classList.contains('home-card-out') ? 'far' : 'shown') : 'out')
    const gaps = () => [...el.querySelectorAll<HTMLElement>(':scope > div[aria-hidden]')].map((d) => d.style.display === 'none' ? 'none' : `${d.style.gridColumn || 'full'} ${d.style.height}`)
    return { ...g, el, measure, farState, gaps, done: () => { spy.mockRestore(); g.wrapper.unmount() } }
  }

  it('lists every card by its test id, lays out the rows in view and keeps room for the rest', async () => {
    const g = laidOut(17)
    await nextTick()
    expect(g.farState()).toEqual([...Array(4).fill('shown'), ...Array(13).fill('far')])
    expect(g.gaps()).toEqual(['none', 'none'])
    g.measure()
    expect(g.farState()).toEqual([...Array(4).fill('shown'), ...Array(13).fill('far')])
    expect(g.el.querySelectorAll('[data-testid=project-card]')).toHaveLength(17)
    // Six whole rows of cards never drawn, then a cell of a row never drawn beside the new-song card.
    expect(g.gaps()).toEqual(['full calc(42rem + 50px)', 'span 1 calc(7rem + 0px)'])
    g.set.value = new Set(['s1', 's3', 's4', 's5', 's6', 's7', 's8', 's9'])
    await nextTick()
    expect(g.farState()).toEqual(['out', 'shown', 'out', 'shown', 'shown', 'shown', 'far', 'far', 'far', 'far', ...Array(7).fill('out')])
    expect(g.gaps()).toEqual(['full calc(14rem + 10px)', 'none'])
    g.set.value = new Set(['s1'])
    await nextTick()
    expect(g.gaps()).toEqual(['none', 'none'])
    expect(g.updates()).toBe(0)
    g.done()
  })

  it('a search lays out the rows in view at the grid\'s new place, in the same update', async () => {
    const g = laidOut(17)
    await nextTick()
    g.measure()
    expect(g.farState()).toEqual([...Array(4).fill('shown'), ...Array(13).fill('far')])
    // What stood above the grid went with the search: the grid now starts 60 px above the view.
    vi.spyOn(g.el, 'getBoundingClientRect').mockReturnValue({ top: -60, bottom: 400, left: 0, right: 200, width: 200, height: 460, x: 0, y: -60, toJSON: () => ({}) } as DOMRect)
    g.set.value = new Set(Array.from({ length: 16 }, (_, i) => `s${i + 1}`))
    await nextTick()
    // Two rows scrolled past, the view's own and half a view ahead: four rows of two.
    expect(g.farState()).toEqual(['out', ...Array(8).fill('shown'), ...Array(8).fill('far')])
    expect(g.updates()).toBe(0)
    g.done()
  })

  it('a focused card brings the next row in, so Tab reaches every card; the new-song card brings them all', async () => {
    const g = laidOut(13)
    await nextTick()
    g.measure()
    expect(g.farState()).toEqual([...Array(4).fill('shown'), ...Array(9).fill('far')])
    g.articles()[3].querySelector('button')!.focus()
    expect(g.farState()).toEqual([...Array(6).fill('shown'), ...Array(7).fill('far')])
    g.el.querySelector<HTMLElement>(':scope > button')!.focus()
    expect(g.farState()).toEqual(Array(13).fill('shown'))
    expect(g.gaps()).toEqual(['none', 'none'])
    ;(document.activeElement as HTMLElement).blur()
    g.measure()
    expect(g.farState()).toEqual([...Array(4).fill('shown'), ...Array(9).fill('far')])
    // Drawn once, the far rows keep a drawn row's height.
    expect(g.gaps()).toEqual(['full calc(0rem + 230px)', 'span 1 calc(0rem + 50px)'])
    g.done()
  })
})
