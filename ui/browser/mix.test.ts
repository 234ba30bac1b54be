// The mix console on the real engine and backend: strips and meters, live fader and pan gestures
// (spaced live sends, one commit), mute, sends, typed readouts, and the drawer with its detached window.
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { backendPreferences, createSong, openSong, readSession, songFolder, synthTake, withPage, writeSession, type Studio } from './harness.mjs'
import { audioClip, audioTrack, studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'mixdemo'
const folder = () => songFolder(studio, SONG)
const session = () => readSession(studio, SONG)
const track = (name: string) => session().tracks.find((t: { name: string }) => t.name === name)
// session.json as the engine writes it; a loaded machine can take a few seconds.
const stored = <T>(read: () => T) => expect.poll(read, { timeout: 15000 })

async function engineEdit(edit: Record<string, unknown>): Promise<void> {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}/session/edit_by_song`, {
    method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify({ song: SONG, edit }),
  })
  expect(r.status, await r.clone().text()).toBe(200)
}

studioSuite(async (s, b) => {
  studio = s
  browser = b
  const doc = await createSong(studio, SONG)
  synthTake(join(folder(), 'takes', 'tone.wav'), ['synth', '30', 'sine', '220', 'vol', '0.5'])
  doc.tracks = [
    audioTrack('Voix', ['takes/tone.wav'], [audioClip(0, 0, 30)]),
    audioTrack('Basse', ['takes/tone.wav'], []),
  ]
  writeSession(studio, SONG, doc)
  await engineEdit({ family: 'tracks', op: 'add', name: 'Bus A', kind: 'bus', channels: 2, input: null })
  await engineEdit({ family: 'mix', op: 'routing', name: 'Voix', action: 'send_add', target: 'Bus A' })
  await engineEdit({ family: 'mix', op: 'routing', name: 'Voix', action: 'send_configure', index: 0, pre_fader: true })
  await backendPreferences(studio, { language: 'en' })
})

interface Sent { path: string; start: number; end: number; body: unknown }

/** Notes every live send and session edit the page makes, with its start and end on the page clock. */
async function watchSends(page: Page): Promise<() => Promise<Sent[]>> {
  await page.addInitScript(() => {
    const sent: { path: string; start: number; end: number; body: unknown }[] = []
    Object.defineProperty(window, '__mixSends', { value: sent })
    const original = window.fetch
    window.fetch = async function (input, init) {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
      const path = new URL(url, location.href).pathname
      if (!['/api/transport/track_live_by_song', '/api/master/gain', '/api/session/edit'].includes(path)) return original.call(this, input, init)
      let body: unknown = null
      try {
        body = JSON.parse(String(init?.body ?? (input instanceof Request ? await input.clone().text() : '')))
      } catch {
        // Counted without its body.
      }
      const entry = { path, start: performance.now(), end: -1, body }
      sent.push(entry)
      try {
        return await original.call(this, input, init)
      } finally {
        entry.end = performance.now()
      }
    }
  })
  // @ts-ignore: the page's own property
  return () => page.evaluate(() => window.__mixSends)
}

const configures = (sent: Sent[], op = 'configure') =>
  sent.filter((s) => s.path === '/api/session/edit' && (s.body as { edit?: { op?: string } })?.edit?.op === op)

async function openMix(page: Page, height = 900): Promise<void> {
  await openSong(page, studio, SONG, { width: 1400, height })
  await page.getByTestId('studio').and(page.locator('[data-loaded=true]')).waitFor()
  await page.keyboard.press('F3')
  await page.getByTestId('master-strip').waitFor()
  // The first opening slides in: pointer gestures wait until it stands still.
  await page.locator('[data-testid=mix-drawer][data-shown]').waitFor()
  await page.waitForTimeout(300)
}
const strip = (page: Page, name: string) => page.locator(`[data-testid=mix-strip][data-track="${name}"]`)

function spacing(sends: Sent[]): { minGap: number; overlap: boolean } {
  let minGap = Infinity
  let overlap = false
  for (let i = 1; i < sends.length; i++) {
    minGap = Math.min(minGap, sends[i]!.start - sends[i - 1]!.start)
    if (sends[i - 1]!.end < 0 || sends[i - 1]!.end > sends[i]!.start) overlap = true
  }
  return { minGap, overlap }
}

describe('mix console', () => {
  it('shows a strip per track and the master, and meters move while playing', () =>
    withPage(browser, 'mix strips', async (page) => {
      await openMix(page)
      expect(await page.getByTestId('mix-strip').evaluateAll((all) => all.map((e) => e.getAttribute('data-track')))).toEqual(['Voix', 'Basse', 'Bus A'])
      expect(await strip(page, 'Voix').getByTestId('mix-readout').textContent()).toBe('0.0 dB')
      expect(await strip(page, 'Voix').getByTestId('mix-send').getAttribute('data-target')).toBe('Bus A')
      expect(await strip(page, 'Voix').getByTestId('mix-send-pre').textContent()).toBe('P')
      const fader = strip(page, 'Voix').getByRole('slider', { name: 'Volume of Voix' })
      expect(await fader.getAttribute('aria-valuetext')).toBe('0.0 dB')
      await page.getByTestId('transport-play').click()
      await expect.poll(() => strip(page, 'Voix').locator('.studio-meter-segment[data-lit=true]').count(), { timeout: 10000 }).toBeGreaterThan(3)
      await expect.poll(() => page.getByTestId('master-peak').textContent(), { timeout: 5000 }).not.toBe('—')
      // The playhead moves on while the meters stream.
      const playhead = page.getByTestId('playhead')
      const first = (await playhead.boundingBox())!.x
      await expect.poll(async () => (await playhead.boundingBox())!.x, { timeout: 5000 }).toBeGreaterThan(first + 2)
      await page.getByTestId('transport-stop').click()
    }))

  it('a fader drag is heard through spaced live sends and stored once', () =>
    withPage(browser, 'mix drag', async (page) => {
      const sends = await watchSends(page)
      await openMix(page)
      const fader = strip(page, 'Basse').getByTestId('mix-fader')
      const box = (await fader.boundingBox())!
      const x = box.x + box.width / 2
      const y = box.y + box.height * 0.2
      const cap = fader.locator('.studio-fader-cap')
      const before = (await cap.boundingBox())!
      await page.mouse.move(x, y)
      await page.mouse.down()
      const capStyle = () => cap.evaluate((el) => (el as HTMLElement).style.transform)
      const touchedStyle = await capStyle()
      for (let i = 1; i <= 60; i++) {
        await page.mouse.move(x, y + i)
        await page.waitForTimeout(8)
      }
      // The cap held during the drag sits where it rests once released at the same value; its style is
      // written once, at the release, not at every step.
      await page.waitForTimeout(100)
      const held = (await cap.boundingBox())!
      const heldValue = await fader.getAttribute('aria-valuenow')
      expect(await capStyle()).toBe(touchedStyle)
      await page.mouse.up()
      expect(await capStyle()).not.toBe(touchedStyle)
      await expect.poll(async () => configures(await sends()).length).toBe(1)
      expect(await fader.getAttribute('aria-valuenow')).toBe(heldValue)
      const rest = (await cap.boundingBox())!
      expect(held.y).toBeGreaterThan(before.y + 10)
      expect([Math.abs(rest.x - held.x), Math.abs(rest.y - held.y)].every((d) => d < 0.5)).toBe(true)
      const all = await sends()
      const live = all.filter((s) => s.path === '/api/transport/track_live_by_song')
      expect(live.length).toBeGreaterThan(3)
      const { minGap, overlap } = spacing(live)
      expect(minGap).toBeGreaterThanOrEqual(29.5)
      expect(overlap).toBe(false)
      const gain = (configures(all)[0]!.body as { edit: { gain_db: number } }).edit.gain_db
      expect(gain).toBeLessThan(0)
      await stored(() => track('Basse').gain_db).toBe(gain)
      const readout = await strip(page, 'Basse').getByTestId('mix-readout').textContent()
      expect(readout).toBe(`${gain.toFixed(1).replace('-', '−')} dB`)
    }))

  it('a wheel turn on the pan knob is stored once after the pause; mute shows and is stored', () =>
    withPage(browser, 'mix wheel', async (page) => {
      const sends = await watchSends(page)
      await openMix(page)
      await strip(page, 'Basse').getByTestId('mix-pan').hover()
      for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -100)
      await stored(() => track('Basse').pan).toBe(0.06)
      await page.waitForTimeout(400)
      expect(configures(await sends()).length).toBe(1)
      expect(await strip(page, 'Basse').getByRole('slider', { name: 'Pan of Basse' }).getAttribute('aria-valuetext')).toBe('R 6')

      const mute = strip(page, 'Voix').getByTestId('mix-mute')
      await mute.click()
      expect(await mute.getAttribute('aria-pressed')).toBe('true')
      await stored(() => track('Voix').mute).toBe(true)
      await mute.click()
      await stored(() => track('Voix').mute).toBe(false)
    }))

  it('sends: pre/post, level, removal; typed readouts with bad input', () =>
    withPage(browser, 'mix sends', async (page) => {
      await openMix(page)
      const voix = strip(page, 'Voix')
      await voix.getByTestId('mix-send-pre').click()
      await stored(() => track('Voix').sends[0].pre_fader).toBe(false)
      await expect.poll(() => voix.getByTestId('mix-send-pre').textContent()).toBe('L')
      const level = voix.getByTestId('mix-send-level')
      await level.fill('-6')
      await level.press('Enter')
      await stored(() => track('Voix').sends[0].level_db).toBe(-6)
      await level.fill('')
      await level.press('Enter')
      await page.waitForTimeout(300)
      expect(track('Voix').sends[0].level_db).toBe(-6)

      const readout = () => strip(page, 'Voix').getByTestId('mix-readout')
      await readout().click()
      await readout().fill('-4,5')
      await readout().press('Enter')
      await stored(() => track('Voix').gain_db).toBe(-4.5)
      await readout().click()
      await readout().fill('loud')
      await readout().press('Enter')
      await page.waitForTimeout(300)
      expect(track('Voix').gain_db).toBe(-4.5)
      await readout().click()
      await readout().fill('-inf')
      await readout().press('Enter')
      await stored(() => track('Voix').gain_db).toBe(-100)
      await expect.poll(() => readout().textContent()).toBe('−∞')

      await voix.getByTestId('mix-send-remove').click()
      await stored(() => track('Voix').sends?.length ?? 0).toBe(0)
    }))

  it('the drawer: height bounds, keys, F3, detach into the mix window, shared selection and dock', () =>
    withPage(browser, 'mix drawer', async (page, context) => {
      await page.addInitScript(() => localStorage.setItem('studio-panel-heights', JSON.stringify({ mix: 2000 })))
      await openMix(page, 900)
      const height = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--panel-height'))
      await expect.poll(height).toBe('580px')
      expect(await page.getByTestId('studio').getAttribute('class')).toContain('drawer-open')
      const handle = page.getByRole('separator', { name: 'Resize the panel' })
      await handle.focus()
      await page.keyboard.press('ArrowDown')
      await expect.poll(height).toBe('560px')
      expect(await page.evaluate(() => localStorage.getItem('studio-panel-heights'))).toBe('{"mix":560}')
      await page.keyboard.press('ArrowUp')
      await page.keyboard.press('ArrowUp')
      await expect.poll(height).toBe('580px')

      await page.locator('body').click({ position: { x: 5, y: 200 } })
      await page.keyboard.press('F3')
      await expect.poll(height).toBe('')
      await page.keyboard.press('F3')
      await expect.poll(height).toBe('580px')

      const popup = context.waitForEvent('page')
      await page.getByTestId('panel-detach').click()
      const mixPage = await popup
      await mixPage.getByTestId('mix-window').waitFor()
      await mixPage.locator('[data-testid=mix-strip][data-track="Basse"]').waitFor()
      expect(await mixPage.title()).toBe(`Mix · ${SONG}`)
      await page.getByTestId('panel-show-mix-window').waitFor()
      expect(await page.getByTestId('mix-drawer').getAttribute('data-shown')).toBeNull()

      await mixPage.locator('[data-testid=mix-strip][data-track="Basse"] .mix-plate').click()
      await expect.poll(() => page.getByTestId('studio').getAttribute('data-selected-track')).toBe('Basse')

      const closed = mixPage.waitForEvent('close')
      await mixPage.getByTestId('mix-dock').click()
      await closed
      await expect.poll(() => page.getByTestId('mix-drawer').getAttribute('data-shown')).toBe('')
      expect(await strip(page, 'Basse').getAttribute('data-selected')).toBe('')
    }))
})
