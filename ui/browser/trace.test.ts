// Trace batching on the real page: a burst of traced calls reaches the backend as one request.
import { describe, expect, it } from 'vitest'
import type { Browser } from 'playwright-core'
import { openPage, traceLines, watchTraceSends, withPage, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser

studioSuite((s, b) => {
  studio = s
  browser = b
})

describe('trace batching', () => {
  it('100 traced calls in a burst: at most one trace POST per 300 ms, one when they end within 300 ms', () =>
    withPage(browser, 'trace burst', async (page) => {
      const sends = await watchTraceSends(page)
      await openPage(page, studio, '#/kit')
      // The start's own language save is sent first.
      await page.waitForFunction(() => (window as unknown as { __traceSends: unknown[] }).__traceSends.length > 0)
      await page.waitForTimeout(100)
      const earlier = (await sends()).length
      // The backend may still be writing what was sent so far: count once its file stops growing.
      let before = traceLines(studio).length
      for (let still = 0; still < 2; ) {
        await page.waitForTimeout(200)
        const now = traceLines(studio).length
        still = now === before ? still + 1 : 0
        before = now
      }

      // Each click saves the theme: one traced POST of /api/preferences.
      await page.evaluate(() => {
        const choices = [...document.querySelectorAll<HTMLButtonElement>('[data-theme-choice]')]
        for (let i = 0; i < 100; i++) choices[i % choices.length]!.click()
      })
      const end = Date.now() + 10000
      const count = async () => (await sends()).slice(earlier).reduce((n, s) => n + s.events.length, 0)
      while ((await count()) < 100 && Date.now() < end) await page.waitForTimeout(50)
      await page.waitForTimeout(400)

      const burst = (await sends()).slice(earlier)
      const events = burst.flatMap((s) => s.events)
      expect(events).toHaveLength(100)
      for (const e of events) expect(e.event).toMatch(/^POST \/api\/preferences -> 200 \d+ ms$/)
      for (let i = 1; i < burst.length; i++) expect(burst[i]!.at - burst[i - 1]!.at).toBeGreaterThanOrEqual(299)
      const spread = events[99]!.at_ms - events[0]!.at_ms
      if (spread < 290) expect(burst).toHaveLength(1)
      expect(burst.length).toBeLessThanOrEqual(Math.ceil((spread + 1) / 300) + 1)

      // The backend kept every event, one line each.
      await expect.poll(() => traceLines(studio).length - before).toBe(100)
      for (const line of traceLines(studio).slice(before)) {
        expect(line).toMatch(/^\d+ page POST \/api\/preferences -> 200 \d+ ms$/)
      }
    }))
})
