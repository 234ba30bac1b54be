// Insert windows on the real engine and backend: one per built-in kind and a VST3 plug-in, checked on
// the screen and in session.json; the spectrum watch is left by the page-hide beacon.
import { cpSync, existsSync, mkdirSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { openPage, readSession, withPage, type Studio } from './harness.mjs'
import { engineBesideScanner, studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'Effets'
type Loose = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

async function engine(path: string, body: unknown): Promise<Loose> {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}${path}`, {
    method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })
  const text = await r.text()
  if (!r.ok) throw new Error(`${path}: ${r.status} ${text}`)
  return text ? (JSON.parse(text) as Loose) : {}
}
const edit = (e: Loose) => engine('/session/edit_by_song', { song: SONG, edit: e })
const session = (): Loose => readSession(studio, SONG) as Loose
const insertOf = (id: string): Loose => session().tracks.flatMap((t: Loose) => t.inserts ?? []).find((i: Loose) => i.id === id)
const param = (id: string, name: string): number | undefined => insertOf(id)?.params?.find((p: Loose) => p.param === name)?.value
const ids: Record<string, string> = {}

async function add(track: string, kind: string, path = ''): Promise<string> {
  const answer = await edit({ family: 'inserts', op: 'add', name: track, kind, path })
  return String(answer.detail.id)
}

engineBesideScanner('inserts')

studioSuite(async (s, b) => {
  studio = s
  browser = b
  await edit({ family: 'song', op: 'create', name: SONG, bpm: 120, sample_rate: 48000 })
  for (const name of ['Basse', 'Voix']) await edit({ family: 'tracks', op: 'add', name, kind: 'audio', channels: 1, input: null })
  for (const kind of ['eq', 'compressor', 'delay', 'reverb', 'limiter', 'convolver']) ids[kind] = await add('Voix', kind)
  // The test plug-in in the user's VST3 folder, scanned.
  const plugin = join(studio.dir, 'home', '.vst3', 'TestGain.vst3')
  mkdirSync(join(studio.dir, 'home', '.vst3'), { recursive: true })
  cpSync(process.env.CORVANE_TEST_VST3 ?? '', plugin, { recursive: true })
  const scanned = (await engine('/plugins/rescan', {})) as unknown as Loose[]
  if (!scanned.some((p) => p.path === plugin && p.status === 'ok')) throw new Error('the test plug-in was not scanned: ' + JSON.stringify(scanned))
  ids.vst3 = await add('Basse', 'vst3', plugin)
  await engine('/transport/prepare_by_song', { song: SONG })
})

async function openInsert(page: Page, kind: string, track = 'Voix'): Promise<void> {
  await openPage(page, studio, `#/insert/${encodeURIComponent(SONG)}/${encodeURIComponent(track)}/${encodeURIComponent(ids[kind]!)}`)
  await page.getByTestId('insert-window').and(page.locator(`[data-kind="${kind}"]`)).waitFor()
}
const readout = (page: Page, testId: string) => page.getByTestId(testId).locator('.studio-knob-readout').textContent()
const slider = (page: Page, testId: string) => page.getByTestId(testId).getByRole('slider')

describe('insert windows', () => {
  it('delay: knob texts, a key step committed, undo, bypass, slots and presets', () =>
    withPage(browser, 'insert delay', async (page) => {
      await openInsert(page, 'delay')
      expect(await page.title()).toBe('Voix · Écho')
      expect(await readout(page, 'delay-time')).toBe('250 ms')
      expect(await readout(page, 'delay-feedback')).toBe('35 %')
      expect(await readout(page, 'delay-mix')).toBe('35 %')
      expect(await page.getByTestId('insert-undo').isDisabled()).toBe(false) // the set-up's edits

      await slider(page, 'delay-time').focus()
      await page.keyboard.press('ArrowUp')
      await expect.poll(() => param(ids.delay!, 'time_ms'), { timeout: 5000 }).toBe(270)
      expect(await readout(page, 'delay-time')).toBe('270 ms')
      expect(await page.getByTestId('insert-status').textContent()).toBe('Temps : 270 ms')

      await page.getByTestId('insert-undo').click()
      await expect.poll(() => param(ids.delay!, 'time_ms')).toBe(250)
      await expect.poll(() => page.getByTestId('insert-status').textContent()).toBe('Annuler')
      await expect.poll(() => readout(page, 'delay-time')).toBe('250 ms')

      await page.getByTestId('insert-bypass').click()
      await expect.poll(() => insertOf(ids.delay!).bypass).toBe(true)
      await page.getByTestId('insert-bypass').click()
      await expect.poll(() => insertOf(ids.delay!).bypass).toBe(false)

      await page.getByTestId('slot-b').click()
      await expect.poll(() => insertOf(ids.delay!).active_slot).toBe('b')
      await expect.poll(() => page.getByTestId('slot-b').getAttribute('aria-pressed')).toBe('true')
      expect(await page.getByTestId('slot-b').getAttribute('data-exists')).toBe('')
      await expect.poll(() => page.getByTestId('insert-status').textContent()).toBe('Emplacement B actif')
      // A window opened again shows the slot the session keeps.
      await page.reload()
      await page.getByTestId('insert-window').and(page.locator('[data-kind="delay"]')).waitFor()
      await expect.poll(() => page.getByTestId('slot-b').getAttribute('aria-pressed')).toBe('true')
      expect(await page.getByTestId('slot-b').getAttribute('data-exists')).toBe('')
      await page.getByTestId('slot-a').click()
      await expect.poll(() => insertOf(ids.delay!).active_slot).toBe('a')

      // A factory preset, then a knob turned: the menu shows the mark.
      await page.getByTestId('preset-menu').click()
      await page.getByTestId('preset-factory').and(page.locator('[data-name="Slapback"]')).click()
      await expect.poll(() => param(ids.delay!, 'time_ms')).toBe(110)
      await expect.poll(() => page.getByTestId('preset-menu-content').count()).toBe(0)
      await expect.poll(() => page.getByTestId('preset-menu').textContent()).toBe('Préréglages')
      await slider(page, 'delay-feedback').focus()
      await page.keyboard.press('ArrowUp')
      await expect.poll(() => page.getByTestId('preset-menu').textContent()).toBe('Préréglages *')

      // Saved under its own name, then chosen back from the user list.
      await page.getByTestId('preset-menu').click()
      await page.getByTestId('preset-save-item').click()
      await page.getByTestId('preset-name').fill('Mon écho')
      await page.getByTestId('preset-save').click()
      const folder = join(studio.root, 'presets', 'effects', 'delay')
      await expect.poll(() => existsSync(folder) && readdirSync(folder).length).toBe(1)
      await page.getByTestId('preset-menu').click()
      await page.getByTestId('preset-user').click()
      await expect.poll(() => page.getByTestId('preset-menu-content').count()).toBe(0)

      // Renamed from a field that starts with the old name.
      await page.getByTestId('preset-menu').click()
      await page.getByTestId('preset-rename').click()
      expect(await page.getByTestId('preset-name').inputValue()).toBe('Mon écho')
      await page.getByTestId('preset-name').press('End')
      await page.getByTestId('preset-name').pressSequentially(' 2')
      await page.getByTestId('preset-save').click()
      await page.getByTestId('preset-menu').click()
      await expect.poll(() => page.getByTestId('preset-user-row').getAttribute('data-name')).toBe('Mon écho 2')
      await page.keyboard.press('Escape')
    }))

  it('equaliser: spectrum watched and left by the page-hide beacon, bands added, typed and soloed', () =>
    withPage(browser, 'insert eq', async (page) => {
      const watches: { watch: boolean; beacon: boolean }[] = []
      const solos: unknown[] = []
      page.on('request', (request) => {
        const url = request.url()
        if (url.endsWith('/inserts/spectrum/watch')) watches.push({ watch: Boolean(JSON.parse(request.postData() ?? '{}').watch), beacon: request.resourceType() === 'ping' })
        if (url.endsWith('/inserts/solo-band')) solos.push(JSON.parse(request.postData() ?? '{}').band)
      })
      await openInsert(page, 'eq')
      await expect.poll(() => watches).toEqual([{ watch: true, beacon: false }])
      expect(await page.getByTestId('eq-node-0').count()).toBe(1)
      expect(await page.getByTestId('eq-node-4').count()).toBe(1)
      expect(await readout(page, 'eq-freq')).toBe('80 Hz')
      await expect(page.getByTestId('eq-selected').textContent()).resolves.toContain('BANDE 1 • Coupe-bas')

      // Bell for band 1, then band 3 soloed and unsoloed.
      await page.getByTestId('eq-type-bell').click()
      await expect.poll(() => param(ids.eq!, 'band_0_type')).toBe(4)
      expect(param(ids.eq!, 'band_0_enabled')).toBe(1)
      await page.getByTestId('eq-tile-2').click()
      await page.getByTestId('eq-solo').click()
      await expect.poll(() => solos).toEqual([2])
      await expect.poll(() => page.getByTestId('eq-curve').getAttribute('data-soloed')).toBe('2')
      await page.getByTestId('eq-solo').click()
      await expect.poll(() => solos).toEqual([2, null])

      // A double-click off the nodes adds a band where the pointer is.
      const box = (await page.getByTestId('eq-curve').boundingBox())!
      const at = { x: box.x + (456 / 900) * box.width, y: box.y + (59 / 240) * box.height } // 632 Hz, +9 dB
      await page.mouse.dblclick(at.x, at.y)
      await expect.poll(() => param(ids.eq!, 'band_count')).toBe(6)
      await expect.poll(() => param(ids.eq!, 'band_5_freq')).toBeCloseTo(632, -1)
      expect(param(ids.eq!, 'band_5_gain')).toBe(9)
      await page.getByTestId('eq-add-band').click()
      await expect.poll(() => param(ids.eq!, 'band_count')).toBe(7)

      // The page goes away without unmounting: a beacon stops the watch.
      await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')))
      await expect.poll(() => watches.at(-1)).toEqual({ watch: false, beacon: true })
    }))

  it('compressor, limiter, reverb and convolver: texts, detector, key and impulse choice', () =>
    withPage(browser, 'insert dynamics and spaces', async (page) => {
      await openInsert(page, 'compressor')
      expect(await readout(page, 'comp-threshold')).toBe('-18,0 dB')
      expect(await readout(page, 'comp-ratio')).toBe('4,0 : 1')
      expect(await readout(page, 'comp-knee')).toBe('Dur')
      expect(await page.getByTestId('comp-meter-in').getAttribute('aria-valuenow')).toBe('-120')
      await page.getByTestId('comp-detector-peak').click()
      await expect.poll(() => param(ids.compressor!, 'detector_peak')).toBe(1)
      await page.getByTestId('comp-key').selectOption('Basse')
      await expect.poll(() => insertOf(ids.compressor!).key_track).toBe('Basse')
      expect(await page.getByTestId('comp-key').locator('option').allTextContents()).toEqual(['Cette piste', 'Basse'])

      await openInsert(page, 'limiter')
      expect(await readout(page, 'limiter-ceiling')).toBe('-1.0 dBTP')
      expect(await readout(page, 'limiter-drive')).toBe('0.0 dB')
      expect(await page.getByTestId('limiter-reduction').textContent()).toBe('Réduction : 0.0 dB')

      await openInsert(page, 'reverb')
      expect(await readout(page, 'reverb-size')).toBe('50 %')
      expect(await readout(page, 'reverb-low-cut')).toBe('—')
      expect(await page.getByTestId('reverb-decay').getAttribute('d')).toMatch(/^M36\.00,/)

      await openInsert(page, 'convolver')
      expect(await page.getByTestId('convolver-room').getAttribute('aria-checked')).toBe('true')
      expect(await readout(page, 'convolver-low-cut-hz')).toBe('Off')
      await page.getByTestId('convolver-plate').click()
      await expect.poll(() => insertOf(ids.convolver!).path).toBe('builtin:plate')
      await page.getByTestId('convolver-file').click()
      await page.getByTestId('convolver-path').fill('/tmp/space.mp3')
      await page.getByTestId('convolver-path').press('Enter')
      await expect.poll(() => page.getByTestId('insert-status').textContent()).toBe('Une réponse impulsionnelle doit être un fichier WAV')
      expect(insertOf(ids.convolver!).path).toBe('builtin:plate')
    }))

  it('VST3: no native editor falls back to the searchable parameter list', () =>
    withPage(browser, 'insert vst3', async (page) => {
      await openInsert(page, 'vst3', 'Basse')
      expect(await page.getByTestId('insert-name').textContent()).toBe('TestGain')
      await page.getByTestId('native-fallback').waitFor({ timeout: 10000 })
      await page.getByTestId('vst3-panel').waitFor()
      const knobs = page.locator('[data-testid^="vst3-param-"]')
      await expect.poll(() => knobs.count(), { timeout: 10000 }).toBeGreaterThan(1)
      const labels = () => page.locator('[data-testid^="vst3-param-"] .studio-knob-label').allTextContents()
      expect((await labels()).slice(0, 2)).toEqual(['Gain', 'Output Level'])
      expect(await readout(page, 'vst3-param-5')).toBe('50%') // the plug-in's own text while untouched
      await page.getByTestId('vst3-search').fill('  OUT ')
      await expect.poll(labels).toEqual(['Output Level'])
      await page.getByTestId('vst3-search').fill('zzzz')
      await expect.poll(() => knobs.count()).toBe(0)
      expect(await page.getByTestId('vst3-empty').textContent()).toBe('Aucun paramètre ne correspond')
      await page.getByTestId('vst3-search').fill('')
      await slider(page, 'vst3-param-5').focus()
      await page.keyboard.press('ArrowUp')
      await expect.poll(() => param(ids.vst3!, '5'), { timeout: 5000 }).toBeCloseTo(0.51, 6)
      await expect.poll(() => readout(page, 'vst3-param-5')).not.toBe('50%')
      expect(insertOf(ids.vst3!).kind).toBe('vst3')
    }))
})
