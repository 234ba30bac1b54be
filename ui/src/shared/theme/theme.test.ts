import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { applyTheme, colorOf, cssVar, currentTheme, dragGesture, initTheme, resolveCssVar, setTheme, trackColor } from './theme'

const themesCss = readFileSync(join(import.meta.dirname, 'themes.css'), 'utf8')

function themeBlock(theme: string): Map<string, string> {
  const m = new RegExp(`\\[data-theme="${theme}"\\]\\s*\\{([^}]*)\\}`).exec(themesCss)
  const out = new Map<string, string>()
  for (const line of m![1]!.split(';')) {
    const d = /--([\w-]+):\s*(.+)/.exec(line.trim())
    if (d) out.set(d[1]!, d[2]!.trim())
  }
  return out
}

function preferencesBackend(get: { status: number; body?: unknown } | 'network') {
  const saved: unknown[] = []
  vi.stubGlobal('fetch', vi.fn(async (request: Request) => {
    if (request.method === 'POST') {
      saved.push(await request.json())
      return new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } })
    }
    if (get === 'network') throw new TypeError('Failed to fetch')
    return new Response(JSON.stringify(get.body ?? {}), { status: get.status, headers: { 'Content-Type': 'application/json' } })
  }))
  return saved
}

beforeEach(() => {
  localStorage.clear()
  currentTheme.value = 'night'
})
afterEach(() => {
  vi.unstubAllGlobals()
  document.head.querySelectorAll('style').forEach((s) => s.remove())
  document.body.className = ''
})

describe('theme tokens', () => {
  it('every theme defines the same 99 tokens', () => {
    const night = [...themeBlock('night').keys()]
    expect(night).toHaveLength(99)
    expect(new Set(night).size).toBe(99)
    for (const theme of ['ember', 'forest']) expect([...themeBlock(theme).keys()]).toEqual(night)
  })

  it.each([
    ['background', '#16181d', '#1b1714', '#161c19'],
    ['foreground', '#d8dce3', '#f2e8dc', '#e4ece4'],
    ['card', '#20232a', '#2a211c', '#202a25'],
    ['primary', '#4fc3f7', '#f0a860', '#a9c69b'],
    ['destructive', '#e22521', '#da361d', '#d63d25'],
    ['recording', '#e53935', '#e5533d', '#e0604c'],
    ['play', '#43a047', '#9bb26b', '#8fb87a'],
    ['meter-ok', '#66bb6a', '#9bb26b', '#8fb87a'],
    ['meter-warn', '#ffa726', '#e8a33f', '#e9c47c'],
    ['meter-peak', '#ef5350', '#e5533d', '#e0604c'],
    ['marker', '#ffd54f', '#f4c069', '#e9c47c'],
    ['track-1', '#4fc3f7', '#e9a65c', '#a9c69b'],
    ['track-8', '#8f9ed1', '#ab9bb5', '#9fb08c'],
  ])('--%s per theme', (token, night, ember, forest) => {
    expect(themeBlock('night').get(token)).toBe(night)
    expect(themeBlock('ember').get(token)).toBe(ember)
    expect(themeBlock('forest').get(token)).toBe(forest)
  })
})

describe('token helpers', () => {
  it.each([[0, '--track-1'], [8, '--track-1'], [9, '--track-2'], [7, '--track-8'], [-1, '--track-8']])('trackColor(%i)', (i, token) => {
    expect(trackColor(i)).toBe(token)
  })

  it('colorOf prefers the named colour', () => {
    expect(colorOf('track-5', 0)).toBe('--track-5')
    expect(colorOf(undefined, 2)).toBe('--track-3')
    expect(cssVar('primary')).toBe('var(--primary)')
  })

  it('resolveCssVar reads the root under the applied theme', () => {
    const style = document.createElement('style')
    style.textContent = themesCss
    document.head.append(style)
    applyTheme('ember')
    expect(resolveCssVar('var(--primary)')).toBe('#f0a860')
    expect(resolveCssVar('#123456')).toBe('#123456')
    expect(resolveCssVar('var(--no-such-token)')).toBe('var(--no-such-token)')
  })
})

describe('theme start-up', () => {
  it.each<[string, string | null, { status: number; body?: unknown } | 'network', string]>([
    ['stored day, backend silent', 'day', { status: 200, body: {} }, 'night'],
    ['stored day, backend forest', 'day', { status: 200, body: { theme: 'forest' } }, 'forest'],
    ['stored ember, backend forest wins', 'ember', { status: 200, body: { theme: 'forest' } }, 'forest'],
    ['stored ember, backend junk', 'ember', { status: 200, body: { theme: 'day' } }, 'ember'],
    ['stored ember, backend down', 'ember', 'network', 'ember'],
  ])('%s', async (_, stored, reply, expected) => {
    if (stored !== null) localStorage.setItem('studio-theme', stored)
    const saved = preferencesBackend(reply)
    await initTheme()
    expect(currentTheme.value).toBe(expected)
    expect(document.documentElement.dataset.theme).toBe(expected)
    expect(localStorage.getItem('studio-theme')).toBe(expected)
    expect(saved).toEqual([])
  })

  it('setTheme saves the choice in the backend; a failed save is ignored', async () => {
    const saved = preferencesBackend({ status: 200 })
    await setTheme('ember')
    expect(saved).toEqual([{ theme: 'ember' }])
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('offline') }))
    await expect(setTheme('forest')).resolves.toBeUndefined()
    expect(currentTheme.value).toBe('forest')
  })
})

describe('dragGesture', () => {
  const down = () => new Event('pointerdown', { cancelable: true })

  it('overlapping gestures keep the class until the first one finishes', () => {
    const a = dragGesture()
    const b = dragGesture()
    const e = down()
    a.start(e)
    expect(e.defaultPrevented).toBe(true)
    b.start(down())
    b.finish()
    expect(document.body.classList.contains('studio-dragging')).toBe(true)
    a.finish()
    expect(document.body.classList.contains('studio-dragging')).toBe(false)
  })

  it('refuses text selection only while a gesture is active', () => {
    const selecting = (target: EventTarget) => {
      const e = new Event('selectstart', { bubbles: true, cancelable: true })
      target.dispatchEvent(e)
      return e.defaultPrevented
    }
    const text = document.body.appendChild(document.createElement('p'))
    const g = dragGesture()
    expect(selecting(text)).toBe(false)
    g.start(down())
    expect([selecting(text), selecting(document)]).toEqual([true, true])
    g.finish()
    expect(selecting(text)).toBe(false)
    text.remove()
  })

  it('finishes when its scope goes away', () => {
    const scope = effectScope()
    scope.run(() => dragGesture().start(down()))
    expect(document.body.classList.contains('studio-dragging')).toBe(true)
    scope.stop()
    expect(document.body.classList.contains('studio-dragging')).toBe(false)
  })
})
