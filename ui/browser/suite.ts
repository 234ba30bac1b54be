// One engine, one backend and one Chromium shared by the tests of a file.
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { launchBrowser, startStudio, type Studio } from './harness.mjs'

export function studioSuite(ready: (studio: Studio, browser: Browser) => void | Promise<void>, options?: { backendEnv?: Record<string, string>; sound?: unknown }): void {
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

/**
 * The engine finds its scan helper beside itself, as when installed: copies of both run from one
 * folder for this file's tests (CORVANE_BIN points at the copy), removed after them.
 */
export function engineBesideScanner(tag: string): void {
  const programs = mkdtempSync(join(tmpdir(), `corvane-${tag}-`))
  for (const [from, name] of [[process.env.CORVANE_BIN, 'corvane'], [process.env.CORVANE_TARNEL, 'tarnel']] as const) {
    if (from) copyFileSync(from, join(programs, name))
  }
  process.env.CORVANE_BIN = join(programs, 'corvane')
  afterAll(() => rmSync(programs, { recursive: true, force: true }))
}

/** A clip of a session document: `length` seconds of take `take` from its start, at `at` seconds. */
export const audioClip = (take: number, at: number, length: number) =>
  ({ take, position_s: at, start_s: 0, duration_s: length, gain_db: 0, fade_in_s: 0, fade_out_s: 0, name: '' })

/** A mono audio track of a session document on input 1, with its takes (paths in the song folder) and clips. */
export const audioTrack = (name: string, takes: string[], clips: unknown[], extra: Record<string, unknown> = {}) => ({
  name, kind: 'audio', channels: 1, input: 1, mute: false, solo: false, gain_db: 0, pan: 0, ...extra,
  takes: takes.map((file) => ({ file, start_bar: 1, date: '2026-12-19T10:00:00' })), clips,
})

/** Ctrl+Z once the page's focus is taken off any field by a click on the body at (5, y). */
export async function undoAt(page: Page, y: number): Promise<void> {
  await page.locator('body').click({ position: { x: 5, y } })
  await page.keyboard.press('Control+z')
}
