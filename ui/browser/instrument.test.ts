// The side panel's takes and instruments tabs on the real engine and backend: every take listed with its
// waveform, one auditioned in the engine and stopped; the song's kits and the scanned test synth offered, the
// synth assigned, and its parameter drawn as an automation lane that reaches the engine's project.
import { cpSync, mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { createSong, openSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, engineBesideScanner, studioSuite } from './suite'

let studio: Studio
let browser: Browser
let plugin = ''
const SONG = 'Chutes'
type Loose = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any
const folder = () => songFolder(studio, SONG)
const session = (): Loose => readSession(studio, SONG) as Loose
const trackOf = (name: string): Loose | undefined => session().tracks.find((t: Loose) => t.name === name)

async function engine(path: string, body?: unknown): Promise<Loose> {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}${path}`, body === undefined
    ? { headers: { 'X-Engine-Token': studio.token } }
    : { method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  const text = await r.text()
  if (!r.ok) throw new Error(`${path}: ${r.status} ${text}`)
  return text ? (JSON.parse(text) as Loose) : {}
}

engineBesideScanner('instrument')

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  synthTake(join(folder(), 'pistes', 'Voix', 'prise_1.wav'), ['synth', '2', 'sine', '220', 'vol', '0.5'])
  synthTake(join(folder(), 'pistes', 'Voix', 'prise_2.wav'), ['synth', '6', 'sine', '330', 'vol', '0.2'])
  doc.tracks = [
    audioTrack('Voix', ['pistes/Voix/prise_1.wav', 'pistes/Voix/prise_2.wav'], [audioClip(0, 0, 2)]),
    { name: 'Synth', kind: 'instrument', channels: 1, input: null, mute: false, solo: false, gain_db: 0, pan: 0, instrument: 'builtin', takes: [], clips: [], midi_clips: [] },
  ]
  writeSession(studio, SONG, doc)
  mkdirSync(join(folder(), 'kits', 'Drums'), { recursive: true })
  writeFileSync(join(folder(), 'kits', 'Drums', 'kit.json'), JSON.stringify({ notes: { 36: 'k.wav', 38: 's.wav' } }))
  // The test synth in the user's VST3 folder, scanned.
  plugin = join(studio.dir, 'home', '.vst3', 'TestSynth.vst3')
  mkdirSync(dirname(plugin), { recursive: true })
  cpSync(join(dirname(process.env.CORVANE_TEST_VST3 ?? ''), 'TestSynth.vst3'), plugin, { recursive: true })
  const scanned = (await engine('/plugins/rescan', {})) as unknown as Loose[]
  if (!scanned.some((p) => p.path === plugin && p.status === 'ok')) throw new Error('the test synth was not scanned: ' + JSON.stringify(scanned))
})

async function openStudio(page: Page): Promise<void> {
  await openSong(page, studio, SONG, { width: 1400, height: 900 })
  await page.getByTestId('studio').and(page.locator('[data-loaded=true]')).waitFor()
  if (await page.getByTestId('open-side-panel').count()) await page.getByTestId('open-side-panel').click()
  await page.getByTestId('side-panel').waitFor()
}
const header = (page: Page, track: string) => page.locator(`[data-testid=track-header][data-track="${track}"]`)
const audition = async (): Promise<Loose | null> => ((await engine('/transport/state')).audition ?? null) as Loose | null

describe('side panel', () => {
  it('the takes tab lists every take with its waveform; a take auditions in the engine and stops', () =>
    withPage(browser, 'instrument takes', async (page) => {
      await openStudio(page)
      await page.getByTestId('side-tab-previews').click()
      const rows = page.getByTestId('preview-row')
      await expect.poll(() => rows.count(), { timeout: 10000 }).toBe(2)
      expect((await rows.nth(0).textContent())?.trim()).toContain('#1 · 0:02')
      expect((await rows.nth(1).textContent())?.trim()).toContain('#2 · 0:06')
      expect(await rows.nth(1).getAttribute('title')).toBe('Voix · prise 2 · 0:06 · 10:00 — glisser sur une piste')
      // Three columns a second (at least 20), drawn from the backend's peaks.
      expect(await rows.nth(1).locator('canvas').getAttribute('width')).toBe('20')
      const inked = await rows.nth(1).locator('canvas').evaluate((c: HTMLCanvasElement) => {
        const data = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data
        let n = 0
        for (let i = 3; i < data.length; i += 4) if (data[i]! > 0) n++
        return n
      })
      expect(inked).toBeGreaterThan(20)

      await rows.nth(1).getByTestId('preview-play').click()
      await expect.poll(audition, { timeout: 10000 }).toEqual(expect.objectContaining({ song: SONG, track: 'Voix', take: 2, playing: true }))
      await rows.nth(1).getByTestId('preview-stop').waitFor({ timeout: 10000 })
      expect(await rows.nth(0).getByTestId('preview-play').count()).toBe(1)
      await rows.nth(1).getByTestId('preview-stop').click()
      await expect.poll(async () => (await audition())?.playing ?? false, { timeout: 10000 }).toBe(false)
      await rows.nth(1).getByTestId('preview-play').waitFor({ timeout: 10000 })
    }))

  it('the instruments tab offers the kits and the synth; its parameter becomes a lane in the engine', () =>
    withPage(browser, 'instrument params', async (page) => {
      await openStudio(page)
      await page.getByTestId('side-tab-instruments').click()
      const side = page.getByTestId('side-panel')
      await header(page, 'Synth').click()
      await side.getByRole('button', { name: 'Drums · 2 échantillons' }).waitFor()
      await side.getByRole('button', { name: /Test Synth/ }).click()
      await expect.poll(() => trackOf('Synth')?.instrument, { timeout: 10000 }).toBe(plugin)

      // The engine loads it; its parameter is offered as an automation target.
      await header(page, 'Synth').getByTestId('automation-badge').click()
      await page.getByTestId('automation-add').click()
      await page.getByTestId('automation-target-instrument:1').click({ timeout: 15000 })
      const lane = page.locator('[data-testid=automation-lane][data-target="instrument:1"]')
      expect(await page.getByTestId('automation-header').first().textContent()).toContain('Instrument · Volume')
      const box = (await lane.boundingBox())!
      await page.mouse.click(box.x + 24, box.y + 38)
      await expect.poll(() => trackOf('Synth')?.automation, { timeout: 10000 }).toEqual([
        expect.objectContaining({ target: 'instrument:1', points: [expect.objectContaining({ value: 0.5 })] }),
      ])
      await expect.poll(async () => {
        const held = await engine('/project/held')
        return (held.project?.tracks ?? []).find((t: Loose) => t.name === 'Synth')?.automation
      }, { timeout: 15000 }).toEqual([expect.objectContaining({ target: 'instrument', param: '1' })])
    }))
})
