import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { EFFECT_WINDOW_SIZES, insertHash, mixHash, parseRoute, voiceHash, type PageKind } from './routes'
import { startPage, type PageLoaders } from './start'
import { readEarly, takeEarly } from './early_session'

describe('parseRoute', () => {
  it.each<[string, object]>([
    ['#/kit', { kind: 'kit' }],
    ['#/kit/', { kind: 'studio' }],
    ['#/insert/a%2Fb/Gtr/7', { kind: 'insert', song: 'a/b', track: 'Gtr', insertId: '7' }],
    ['#/insert/a/b', { kind: 'studio' }],
    ['#/insert/a//c', { kind: 'studio' }],
    ['#/mix/Song', { kind: 'mix', song: 'Song' }],
    ['#/mix/Song/extra', { kind: 'studio' }],
    ['#/mix/%E0%A4', { kind: 'studio' }],
    ['#/mix/', { kind: 'studio' }],
    ['#/voice/S%20one/Vox', { kind: 'voice', song: 'S one', track: 'Vox' }],
    ['#/voice/S', { kind: 'studio' }],
    ['', { kind: 'studio' }],
    ['#/elsewhere', { kind: 'studio' }],
  ])('%j', (hash, route) => {
    expect(parseRoute(hash)).toEqual(route)
  })

  it('builds hashes that parse back', () => {
    expect(parseRoute(insertHash('a/b', 'G t', 7))).toEqual({ kind: 'insert', song: 'a/b', track: 'G t', insertId: '7' })
    expect(parseRoute(mixHash('x/y'))).toEqual({ kind: 'mix', song: 'x/y' })
    expect(parseRoute(voiceHash('s', '#1'))).toEqual({ kind: 'voice', song: 's', track: '#1' })
    expect(EFFECT_WINDOW_SIZES.eq).toEqual({ width: 980, height: 590 })
  })
})

describe('startPage', () => {
  const seen: { kind: PageKind; props: Record<string, unknown> }[] = []
  const page = (kind: PageKind) =>
    defineComponent({
      inheritAttrs: false,
      setup(_, { attrs }) {
        seen.push({ kind, props: { ...attrs } })
        return () => h('main')
      },
    })
  const loaders = Object.fromEntries((['studio', 'insert', 'mix', 'voice', 'kit'] as PageKind[]).map((k) => [k, async () => page(k)])) as unknown as PageLoaders

  beforeEach(() => {
    seen.length = 0
    localStorage.clear()
    document.body.innerHTML = '<div id="app"></div>'
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    history.replaceState(null, '', '/')
  })

  it.each<[string, PageKind, boolean]>([
    ['#/kit', 'kit', false],
    ['#/insert/S/T/3', 'insert', true],
    ['#/mix/S', 'mix', true],
    ['#/voice/S/T', 'voice', true],
    ['#/mix/%E0%A4', 'studio', false],
  ])('%s mounts the %s page', async (hash, kind, withRoute) => {
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('no backend') }))
    history.replaceState(null, '', '/' + hash)
    await startPage(loaders)
    expect(document.getElementById('app')!.dataset.page).toBe(kind)
    expect(seen.map((s) => s.kind)).toEqual([kind])
    expect('route' in seen[0]!.props).toBe(withRoute)
  })

  it('starts the route\'s early requests before language and theme settle; an early read is taken once', async () => {
    const waiting: (() => void)[] = []
    let open = false
    const answer = () => new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } })
    vi.stubGlobal('fetch', vi.fn(() => open ? Promise.resolve(answer()) : new Promise<Response>((resolve) => { waiting.push(() => resolve(answer())) })))
    history.replaceState(null, '', '/#/mix/S')
    const reads: string[] = []
    const started = startPage(loaders, 'app', (route) => {
      if (route.kind === 'mix') readEarly(route.song, async (song) => { reads.push(song); return { song } })
    })
    await Promise.resolve()
    expect(reads).toEqual(['S'])
    expect(seen).toEqual([])
    expect(waiting.length).toBeGreaterThan(0)
    open = true
    for (const release of waiting) release()
    await started
    expect(seen.map((s) => s.kind)).toEqual(['mix'])
    await expect(takeEarly('S')).resolves.toEqual({ song: 'S' })
    expect(takeEarly('S')).toBeUndefined()
  })

  it('reads the preferences once for language and theme, and mounts without waiting for the language\'s save', async () => {
    const calls: string[] = []
    let saved: (() => void) | undefined
    vi.stubGlobal('fetch', vi.fn(async (request: Request) => {
      calls.push(request.method)
      const answer = () => new Response(request.method === 'GET' ? '{"language":"en","theme":"forest"}' : '{}', { status: 200, headers: { 'Content-Type': 'application/json' } })
      if (request.method === 'GET') return answer()
      return new Promise<Response>((resolve) => { saved = () => resolve(answer()) })
    }))
    history.replaceState(null, '', '/#/kit')
    await startPage(loaders)
    expect(seen.map((s) => s.kind)).toEqual(['kit'])
    expect([document.documentElement.lang, document.documentElement.dataset.theme]).toEqual(['en', 'forest'])
    expect(calls).toEqual(['GET', 'POST'])
    expect(saved).toBeTypeOf('function')
    saved!()
  })

  it('mounts once what the route\'s early start answers has settled', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } })))
    history.replaceState(null, '', '/#/kit')
    let release: () => void = () => undefined
    const started = startPage(loaders, 'app', () => new Promise<void>((resolve) => { release = resolve }))
    await new Promise((resolve) => setTimeout(resolve, 20))
    expect(seen).toEqual([])
    release()
    await started
    expect(seen.map((s) => s.kind)).toEqual(['kit'])
  })

  it('waits for language and theme, then drops the key from the address', async () => {
    vi.stubGlobal('fetch', vi.fn(async (request: Request) =>
      new Response(request.method === 'GET' ? '{"language":"en","theme":"ember"}' : '{}', { status: 200, headers: { 'Content-Type': 'application/json' } })))
    history.replaceState(null, '', '/?key=abc&x=1#/kit')
    await startPage(loaders)
    expect(document.documentElement.lang).toBe('en')
    expect(document.documentElement.dataset.theme).toBe('ember')
    expect(location.search).toBe('?x=1')
    expect(location.hash).toBe('#/kit')
  })
})
