// One engine, one backend and one Chromium shared by the tests of a file.
import { afterAll, beforeAll } from 'vitest'
import type { Browser } from 'playwright-core'
import { launchBrowser, startStudio, type Studio } from './harness.mjs'

export function studioSuite(ready: (studio: Studio, browser: Browser) => void | Promise<void>, options?: { backendEnv?: Record<string, string> }): void {
  let studio: Studio | undefined
  let browser: Browser | undefined
  beforeAll(async () => {
    studio = await startStudio(options)
    browser = await launchBrowser()
    await ready(studio, browser)
  })
  afterAll(async () => {
    await browser?.close()
    await studio?.stop()
  })
}
