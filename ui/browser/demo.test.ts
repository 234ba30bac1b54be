// The demo song as scripts/run.sh makes it: the home page shows it, and played on the virtual
// sound host every track, the reverb bus and the master meter move.
import { execFileSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import type { Browser } from 'playwright-core'
import { openPage, openSong, readSession, withPage, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser
const makeDemo = fileURLToPath(new URL('../../scripts/demo-song/make.sh', import.meta.url))

studioSuite((s, b) => {
  studio = s
  browser = b
  execFileSync(makeDemo, [studio.root], { stdio: 'inherit', timeout: 60000 })
})

describe('demo song', () => {
  it('is made once with its takes, tracks, inserts, send, markers and tempo', () => {
    const doc = readSession(studio, 'Demo')
    expect(doc.tracks.map((t: { name: string; kind: string }) => `${t.name}:${t.kind}`)).toEqual([
      'Batterie:audio', 'Basse:audio', 'Nappe:audio', 'Piano:instrument', 'Réverbe:bus',
    ])
    const kinds = doc.tracks.flatMap((t: { inserts?: { kind: string }[] }) => (t.inserts ?? []).map((i) => i.kind))
    expect(kinds).toEqual(['compressor', 'eq', 'reverb'])
    expect(doc.tracks.filter((t: { sends?: { target: string }[] }) => t.sends?.some((x) => x.target === 'Réverbe')).length).toBe(2)
    expect(doc.markers.length).toBeGreaterThanOrEqual(2)
    expect(doc.bpm).toBe(110)
    expect(doc.tracks[3].midi_clips[0].notes.length).toBeGreaterThan(8)
    // A second run keeps the song as it is.
    const before = JSON.stringify(doc)
    execFileSync(makeDemo, [studio.root], { timeout: 60000 })
    expect(JSON.stringify(readSession(studio, 'Demo'))).toBe(before)
  })

  it('shows on the home page and plays with every meter moving', () =>
    withPage(browser, 'demo song', async (page) => {
      await openPage(page, studio)
      await expect.poll(() => page.getByTestId('project-hero').locator('h2').textContent(), { timeout: 15000 }).toBe('Demo')

      await openSong(page, studio, 'Demo', { width: 1400, height: 900 })
      await page.getByTestId('studio').and(page.locator('[data-loaded=true]')).waitFor({ timeout: 30000 })
      await page.keyboard.press('F3')
      await page.getByTestId('master-strip').waitFor()
      await page.getByTestId('transport-play').click()
      const lit = (name: string) =>
        page.locator(`[data-testid=mix-strip][data-track="${name}"] .studio-meter-segment[data-lit=true]`).count()
      for (const name of ['Batterie', 'Basse', 'Nappe', 'Piano', 'Réverbe'])
        await expect.poll(() => lit(name), { timeout: 15000, message: name }).toBeGreaterThan(2)
      await expect.poll(() => page.getByTestId('master-strip').locator('.studio-meter-segment[data-lit=true]').count(), { timeout: 10000 }).toBeGreaterThan(3)
    }))
})
