// The transport's states on the real engine and the loopback card: the record button while a take runs,
// and Stop then Home at once.
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { createSong, openSong, withPage, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'Prise'
const PLAIN = 'Lecture'

studioSuite(async (s, b) => {
  studio = s
  browser = b
  await createSong(studio, SONG)
  await createSong(studio, PLAIN)
})

async function transportState(): Promise<{ mode?: string; busy?: boolean }> {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}/transport/state`, { headers: { 'X-Engine-Token': studio.token } })
  return (await r.json()) as { mode?: string; busy?: boolean }
}
const transportMode = async () => (await transportState()).mode ?? ''
const idle = async () => {
  const s = await transportState()
  return s.mode === 'stopped' && !s.busy
}

async function openArmed(page: Page): Promise<void> {
  await openSong(page, studio, SONG, { width: 1400, height: 900 })
  await page.getByTestId('empty-song-add').click()
  await page.getByTestId('add-track-submit').click()
  await expect.poll(() => page.getByTestId('studio').getAttribute('data-armed-tracks')).toBe('Audio 1')
}

describe('transport states', () => {
  it('the record button shows a running take, pressed on the recording colour', () =>
    withPage(browser, 'recording state', async (page) => {
      await openArmed(page)
      expect(await transportMode()).toBe('stopped')
      const record = page.getByTestId('transport-record')
      await record.click()
      await expect.poll(() => transportMode(), { timeout: 10000 }).toBe('recording')
      await expect.poll(() => record.getAttribute('data-state')).toBe('recording')
      expect(await record.getAttribute('aria-pressed')).toBe('true')
      // Not dimmed: in full, on the recording colour (once its colour transition has run).
      const look = () => record.evaluate((el) => {
        const style = getComputedStyle(el)
        const probe = document.createElement('span')
        probe.style.color = 'var(--recording)'
        document.body.append(probe)
        const red = getComputedStyle(probe).color
        probe.remove()
        return style.opacity === '1' && style.backgroundColor === red
      })
      await expect.poll(look).toBe(true)
      await page.getByTestId('transport-stop').click()
      await expect.poll(() => idle(), { timeout: 15000 }).toBe(true)
      await expect.poll(() => record.getAttribute('data-state')).toBe('stopped')
    }), 90000)

  it('Stop then Home at once stops and moves the cursor to the start', () =>
    withPage(browser, 'stop then home', async (page) => {
      await openSong(page, studio, PLAIN, { width: 1400, height: 900 })
      const play = page.getByTestId('transport-play')
      await play.click()
      await expect.poll(() => transportMode()).toBe('playing')
      await expect.poll(() => play.getAttribute('aria-pressed')).toBe('true')
      await expect.poll(() => page.getByTestId('lcd-time').textContent()).not.toBe('00:00:00.000')
      // Both in one task of the page: the stop is still on its way when Home arrives.
      await page.evaluate(() => {
        ;(document.querySelector('[data-testid="transport-stop"]') as HTMLElement).click()
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', code: 'Home', bubbles: true }))
      })
      await expect.poll(() => idle(), { timeout: 10000 }).toBe(true)
      await page.waitForTimeout(1000)
      expect(await idle()).toBe(true)
      expect(await play.getAttribute('aria-pressed')).toBe('false')
      expect(await page.getByTestId('lcd-time').textContent()).toBe('00:00:00.000')
    }), 60000)
})
