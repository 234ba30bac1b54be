// A studio folder that cannot be written: the page says so in its language with the folder's
// path, and adding a track there shows that, not the system's English error.
import { execFileSync } from 'node:child_process'
import { chmodSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { createSong, openSong, songFolder, withPage, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'Lecture'
const asRoot = process.getuid?.() === 0
// Root writes through permission bits: the folders are made immutable instead.
function lock(folders: string[], locked: boolean): void {
  if (asRoot) execFileSync('chattr', [locked ? '+i' : '-i', ...folders])
  else for (const f of folders) chmodSync(f, locked ? 0o555 : 0o755)
}
const folders = () => [studio.root, songFolder(studio, SONG)]

studioSuite(async (s, b) => {
  studio = s
  browser = b
  await createSong(studio, SONG)
  lock(folders(), true)
  // Unlocked before the suite's end removes the folders.
  const stop = studio.stop
  studio.stop = async () => {
    lock(folders(), false)
    await stop()
  }
})

const toastTexts = (page: Page) => page.getByTestId('toast-error').allTextContents()

describe('read-only studio folder', () => {
  it('warns with the folder and shows that when a track is added', () =>
    withPage(browser, 'read-only folder', async (page) => {
      const warning = `Le dossier du studio ${studio.root} ne peut pas être modifié`
      await openSong(page, studio, SONG, { width: 1400, height: 900 })
      await expect.poll(async () => (await toastTexts(page)).some((t) => t.includes(warning)), { timeout: 15000 }).toBe(true)
      await page.getByTestId('studio').and(page.locator('[data-loaded=true]')).waitFor({ timeout: 30000 })
      // The warning is closed, so that what the failed add shows stands alone.
      for (const close of await page.getByTestId('toast-error').getByRole('button').all()) await close.click()
      await expect.poll(() => page.getByTestId('toast-error').count()).toBe(0)
      await page.getByTestId('empty-song-add').click()
      await page.getByTestId('add-track-submit').click()
      await expect.poll(() => page.getByTestId('toast-error').count(), { timeout: 15000 }).toBeGreaterThan(0)
      const shown = await toastTexts(page)
      expect(shown.join('\n')).not.toMatch(/denied|not permitted|Read-only file system|os error/i)
      expect(shown.at(-1)).toContain(warning)
    }))
})
