// The built pages served by the real engine: page shell, routes, tokens, and a page opened without the key.
import { describe, expect, it } from 'vitest'
import type { Browser, Request } from 'playwright-core'
import { backendPreferences, createSong, openPage, withPage, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser

studioSuite((s, b) => {
  studio = s
  browser = b
})

describe('page shell', () => {
  it('serves the studio page with its hashed scripts and style sheets, and no favicon request', () =>
    withPage(browser, 'page shell', async (page, context) => {
      const requests: Request[] = []
      page.on('request', (r) => requests.push(r))
      const response = await page.goto(studio.url())
      const served = await response!.text()
      expect(served).toMatch(/^<!doctype html>\s*<html lang="en">/)
      expect(served).toContain('<title>Studio</title>')
      await page.waitForSelector('#app[data-page]')

      const shell = await page.evaluate(() => ({
        icons: [...document.querySelectorAll('link[rel=icon]')].map((l) => l.getAttribute('href')),
        mounts: document.querySelectorAll('#app').length,
        scripts: [...document.querySelectorAll('script')].map((s) => [s.type, s.getAttribute('src')]),
        preloads: [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.getAttribute('href')),
        sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
        search: location.search,
      }))
      expect(shell.icons).toEqual(['data:,'])
      expect(shell.mounts).toBe(1)
      // The early entry (the studio's largest first reads) runs ahead of the main script.
      expect(shell.scripts).toEqual([
        ['module', expect.stringMatching(/^\/assets\/early-[\w-]{8}\.js$/)],
        ['module', expect.stringMatching(/^\/assets\/main-[\w-]{8}\.js$/)],
      ])
      expect(shell.preloads).toEqual([
        expect.stringMatching(/^\/assets\/start-[\w-]{8}\.js$/),
        expect.stringMatching(/^\/assets\/controls-[\w-]{8}\.js$/),
      ])
      expect(shell.sheets).toEqual([
        expect.stringMatching(/^\/assets\/controls-[\w-]{8}\.css$/),
        expect.stringMatching(/^\/assets\/main-[\w-]{8}\.css$/),
      ])
      // The key leaves the address for the tab's session storage; no cookie carries it.
      expect(shell.search).toBe('')
      expect(await page.evaluate(() => sessionStorage.getItem('studio-key'))).toBe(studio.key)
      expect(await context.cookies()).toEqual([])
      expect(requests.some((r) => new URL(r.url()).pathname.includes('favicon'))).toBe(false)
      const failed = requests.filter((r) => r.failure())
      expect(failed.map((r) => r.url())).toEqual([])
    }))

  it('sends the last song\'s session and peaks reads before the main script\'s first request, once each, and opens the song', async () => {
    await createSong(studio, 'early song')
    await withPage(browser, 'early reads', async (page) => {
      await page.addInitScript(() => sessionStorage.setItem('studio-last-song', 'early song'))
      const sent: string[] = []
      page.on('request', (r) => {
        const url = new URL(r.url())
        if (!url.pathname.startsWith('/api/') || url.pathname === '/api/trace') return
        const what = (JSON.parse(r.postData() ?? '{}') as { edit?: { what?: string } }).edit?.what
        sent.push(`${r.method()} ${url.pathname}${url.search}${what ? ` ${what}` : ''}`)
      })
      await openPage(page, studio)
      await page.waitForSelector('[data-testid=studio][data-song="early song"][data-loaded=true]')
      const info = 'POST /api/session/edit info'
      const peaks = 'GET /api/session/early%20song/peaks?pps=50'
      expect(sent.filter((s) => s === info || s === peaks).sort()).toEqual([peaks, info])
      // The main script's first reads (the song list among them) come after both.
      const songs = sent.indexOf('POST /api/session/edit songs')
      expect(songs).toBeGreaterThan(sent.indexOf(info))
      expect(songs).toBeGreaterThan(sent.indexOf(peaks))
    })
  })

  it('draws the root style: foreground on background, 13 px system font, a window-high mount', () =>
    withPage(browser, 'root style', async (page) => {
      await openPage(page, studio)
      const style = await page.evaluate(() => {
        const root = getComputedStyle(document.documentElement)
        const body = getComputedStyle(document.body)
        return {
          color: root.color, background: root.backgroundColor, font: [root.fontSize, root.lineHeight, root.fontFamily],
          scheme: root.colorScheme, radius: root.getPropertyValue('--radius').trim(),
          bodyMargin: body.margin, bodyOverflow: body.overflow,
          appHeight: document.getElementById('app')!.getBoundingClientRect().height, windowHeight: innerHeight,
          mono: root.getPropertyValue('--font-mono').trim(),
        }
      })
      expect(style.color).toBe('rgb(216, 220, 227)') // #d8dce3
      expect(style.background).toBe('rgb(22, 24, 29)') // #16181d
      expect(style.font[0]).toBe('13px')
      expect(Number.parseFloat(style.font[1]!)).toBeCloseTo(18.2, 1)
      expect(style.font[2]).toBe('system-ui, sans-serif')
      expect(style.scheme).toBe('dark')
      expect(style.radius).toBe('6px')
      expect(style.bodyMargin).toBe('0px')
      expect(style.bodyOverflow).toBe('hidden')
      expect(style.appHeight).toBe(style.windowHeight)
      expect(style.mono).toContain('ui-monospace')
    }))
})

describe('routes', () => {
  it.each<[string, string]>([
    ['', 'studio'],
    ['#/', 'studio'],
    ['#/kit', 'kit'],
    ['#/insert/Song%20A/Keys/3', 'insert'],
    ['#/mix/Song%20A', 'mix'],
    ['#/voice/Song%20A/Vox', 'voice'],
    ['#/insert/Song/Keys', 'studio'],
    ['#/mix/%E0%A4%A', 'studio'],
    ['#/voice//Vox', 'studio'],
    ['#/elsewhere', 'studio'],
  ])('%j mounts the %s page', (hash, kind) =>
    withPage(browser, `route ${hash || 'none'}`, async (page) => {
      const errors: string[] = []
      page.on('pageerror', (e) => errors.push(e.message))
      await openPage(page, studio, hash)
      const mounted = await page.evaluate(() => ({
        page: document.getElementById('app')!.dataset.page,
        drawn: document.getElementById('app')!.childElementCount > 0,
        hash: location.hash,
      }))
      expect(mounted).toEqual({ page: kind, drawn: true, hash })
      expect(errors).toEqual([])
    }))
})

// The theme values that carry each theme's identity.
const TELLING: Record<string, Record<string, string>> = {
  night: {
    '--background': '#16181d', '--foreground': '#d8dce3', '--card': '#20232a', '--primary': '#4fc3f7',
    '--destructive': '#e22521', '--recording': '#e53935', '--play': '#43a047', '--meter-ok': '#66bb6a',
    '--meter-warn': '#ffa726', '--meter-peak': '#ef5350', '--marker': '#ffd54f',
    tracks: '#4fc3f7 #d9a55f #86bd93 #d9887e #ab9ad1 #6fb6ae #c796ad #8f9ed1',
  },
  ember: {
    '--background': '#1b1714', '--foreground': '#f2e8dc', '--card': '#2a211c', '--primary': '#f0a860',
    '--destructive': '#da361d', '--recording': '#e5533d', '--play': '#9bb26b', '--meter-ok': '#9bb26b',
    '--meter-warn': '#e8a33f', '--meter-peak': '#e5533d', '--marker': '#f4c069',
    tracks: '#e9a65c #d98a5b #b3bd7a #dc7762 #c58fa0 #8fae9a #d2a478 #ab9bb5',
  },
  forest: {
    '--background': '#161c19', '--foreground': '#e4ece4', '--card': '#202a25', '--primary': '#a9c69b',
    '--destructive': '#d63d25', '--recording': '#e0604c', '--play': '#8fb87a', '--meter-ok': '#8fb87a',
    '--meter-warn': '#e9c47c', '--meter-peak': '#e0604c', '--marker': '#e9c47c',
    tracks: '#a9c69b #d8b77e #8fb99f #d98e7a #b7a2bd #86b4a8 #c7a58f #9fb08c',
  },
}

// Every theme redefines these 99 base tokens.
const BASE_TOKENS = `background foreground card card-foreground popover popover-foreground primary primary-foreground
  secondary secondary-foreground muted muted-foreground accent accent-foreground destructive destructive-foreground
  border input ring overlay shadow info info-muted warning success success-foreground danger-foreground field well
  knob-cap knob-cap-edge knob-track knob-readout knob-highlight hover grip toolbox-border tab-active phrase
  row-background row-selected shadow-soft badge badge-soft zoom-background error-background success-background
  recording play recording-foreground recording-live recording-badge recording-edge
  clip clip-selected clip-title clip-title-selected clip-foreground clip-ghost clip-ghost-edge fade-shade fade-curve
  handle-icon playhead start-marker selection selection-edge clip-target preview-drop loop loop-off loop-edge
  loop-locator marker marker-edge metronome pan normalized star grid-bar grid-beat
  meter-background meter-target meter-ok meter-warn meter-peak editor-grid-beat editor-grid-step editor-waveform
  preview-heard preview-unheard track-1 track-2 track-3 track-4 track-5 track-6 track-7 track-8`
  .split(/\s+/).filter(Boolean).map((name) => `--${name}`)

describe('tokens per theme', () => {
  it('lists 99 base tokens', () => expect(new Set(BASE_TOKENS).size).toBe(99))

  it.each(Object.keys(TELLING))('%s defines every base token and its telling values', (theme) =>
    withPage(browser, `tokens ${theme}`, async (page) => {
      await openPage(page, studio, '#/kit')
      const values = await page.evaluate(([name, tokens]) => {
        document.documentElement.dataset.theme = name
        const root = getComputedStyle(document.documentElement)
        return Object.fromEntries(tokens.map((t) => [t, root.getPropertyValue(t).trim()]))
      }, [theme, BASE_TOKENS] as const)
      expect(BASE_TOKENS.filter((t) => values[t] === '')).toEqual([])
      const { tracks, ...telling } = TELLING[theme]!
      for (const [token, value] of Object.entries(telling)) expect(values[token], token).toBe(value)
      expect(tracks!.split(' ')).toEqual([1, 2, 3, 4, 5, 6, 7, 8].map((n) => values[`--track-${n}`]))
    }))

  it('each theme differs from the others in its base tokens', () =>
    withPage(browser, 'themes differ', async (page) => {
      await openPage(page, studio, '#/kit')
      const sets = await page.evaluate((tokens) => ['night', 'ember', 'forest'].map((name) => {
        document.documentElement.dataset.theme = name
        const root = getComputedStyle(document.documentElement)
        return tokens.map((t) => root.getPropertyValue(t).trim()).join('|')
      }), BASE_TOKENS)
      expect(new Set(sets).size).toBe(3)
    }))
})

describe('a page opened without the key', () => {
  it('still mounts, on the defaults, when the API refuses it', () =>
    withPage(browser, 'no key', async (page, context) => {
      await backendPreferences(studio, { language: 'en', theme: 'forest' })
      const answers: number[] = []
      page.on('response', (r) => {
        if (new URL(r.url()).pathname === '/api/preferences') answers.push(r.status())
      })
      await openPage(page, studio, '#/kit', false)
      const state = await page.evaluate(() => ({
        page: document.getElementById('app')!.dataset.page,
        lang: document.documentElement.lang,
        theme: document.documentElement.dataset.theme,
        choices: [...document.querySelectorAll('[data-theme-choice]')].map((b) => b.textContent!.trim()),
      }))
      expect(state).toEqual({ page: 'kit', lang: 'fr', theme: 'night', choices: ['Nuit', 'Braise', 'Forêt'] })
      expect(answers.length).toBeGreaterThan(0)
      expect(answers.every((s) => s === 401)).toBe(true)
      expect(await context.cookies()).toEqual([])
      // The refused saves changed nothing in the backend.
      expect(await backendPreferences(studio)).toEqual({ language: 'en', theme: 'forest' })
    }))
})
