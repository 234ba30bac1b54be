// Start-up language and theme from local storage and the backend preferences, and the kit page's theme switch.
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import {
  backendPreferences, clearBackendPreferences, openPage, withPage, type Studio,
} from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser

studioSuite((s, b) => {
  studio = s
  browser = b
})

const started = (page: Page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  theme: document.documentElement.dataset.theme,
  stored: [localStorage.getItem('studio-language'), localStorage.getItem('studio-theme')],
  choices: [...document.querySelectorAll('[data-theme-choice]')].map((b) => b.textContent!.trim()),
}))

const NAMES = { fr: ['Nuit', 'Braise', 'Forêt'], en: ['Night', 'Ember', 'Forest'] }

async function eventually<T>(read: () => Promise<T>, want: T): Promise<void> {
  const end = Date.now() + 5000
  for (;;) {
    const got = await read()
    try {
      expect(got).toEqual(want)
      return
    } catch (error) {
      if (Date.now() > end) throw error
    }
    await new Promise((r) => setTimeout(r, 50))
  }
}

describe('start-up language and theme', () => {
  interface Case {
    name: string
    stored: [string, string] | null
    backend: Record<string, string> | null
    lang: 'fr' | 'en'
    theme: string
    after: Record<string, string>
  }
  const cases: Case[] = [
    { name: 'nothing stored, no backend preferences', stored: null, backend: null, lang: 'fr', theme: 'night',
      after: { language: 'fr' } },
    { name: 'stored en and ember, no backend preferences', stored: ['en', 'ember'], backend: null, lang: 'en',
      theme: 'ember', after: { language: 'en' } },
    { name: 'stored de and day, no backend preferences', stored: ['de', 'day'], backend: null, lang: 'fr',
      theme: 'night', after: { language: 'fr' } },
    { name: 'backend en and forest over stored fr and ember', stored: ['fr', 'ember'],
      backend: { language: 'en', theme: 'forest' }, lang: 'en', theme: 'forest',
      after: { language: 'en', theme: 'forest' } },
    { name: 'stored de and day, backend en only', stored: ['de', 'day'], backend: { language: 'en' }, lang: 'en',
      theme: 'night', after: { language: 'en' } },
    { name: 'backend theme only, stored en', stored: ['en', 'night'], backend: { theme: 'ember' }, lang: 'en',
      theme: 'ember', after: { language: 'en', theme: 'ember' } },
  ]

  it.each(cases.map((c) => [c.name, c] as const))('%s', (name, c) =>
    withPage(browser, `start-up ${name}`, async (page) => {
      // A first start gives the page its origin's storage; then the case's values are laid down.
      await openPage(page, studio, '#/kit')
      await page.evaluate((stored) => {
        localStorage.clear()
        if (stored) {
          localStorage.setItem('studio-language', stored[0])
          localStorage.setItem('studio-theme', stored[1])
        }
      }, c.stored)
      clearBackendPreferences(studio)
      if (c.backend) await backendPreferences(studio, c.backend)

      await page.reload()
      await page.waitForSelector('#app[data-page="kit"]')
      expect(await started(page)).toEqual({ lang: c.lang, theme: c.theme, stored: [c.lang, c.theme], choices: NAMES[c.lang] })
      // The start saves the language back, never the theme.
      expect(await backendPreferences(studio)).toEqual(c.after)
    }))
})

describe('the kit page theme switch', () => {
  it('applies the theme, and keeps it across reloads, new windows and in the backend', () =>
    withPage(browser, 'kit switch', async (page) => {
      clearBackendPreferences(studio)
      await openPage(page, studio, '#/kit')
      expect(await started(page)).toMatchObject({ lang: 'fr', theme: 'night' })
      const ember = page.locator('[data-theme-choice="ember"]')
      expect(await ember.getAttribute('aria-checked')).toBe('false')
      await ember.click()
      expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('ember')
      expect(await ember.getAttribute('aria-checked')).toBe('true')
      expect(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor)).toBe('rgb(27, 23, 20)')
      await eventually(() => backendPreferences(studio), { language: 'fr', theme: 'ember' })

      await page.reload()
      await page.waitForSelector('#app[data-page="kit"]')
      expect(await started(page)).toMatchObject({ theme: 'ember', stored: ['fr', 'ember'] })
      expect(await page.locator('[data-theme-choice="ember"]').getAttribute('aria-checked')).toBe('true')

      // A window with empty storage takes the backend's choice.
      await withPage(browser, 'kit switch second window', async (other) => {
        await openPage(other, studio, '')
        expect(await started(other)).toMatchObject({ theme: 'ember', stored: ['fr', 'ember'] })
      })
      await page.locator('[data-theme-choice="forest"]').click()
      await eventually(() => backendPreferences(studio), { language: 'fr', theme: 'forest' })
      await page.reload()
      await page.waitForSelector('#app[data-page="kit"]')
      expect(await started(page)).toMatchObject({ theme: 'forest' })
    }))
})
