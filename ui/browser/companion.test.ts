// The phone companion on a 390 × 844 touch screen, paired through the backend's companion
// listener: drum pads reach the engine as live notes, step mode writes notes into the song,
// and the remote mix changes it.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { programs, readSession, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser

studioSuite((s, b) => {
  studio = s
  browser = b
}, { backendEnv: { CORVANE_COMPANION_LISTEN: '127.0.0.1:0', CORVANE_UI_FOLDER: programs().dist } })

const SONG = 'Phone'
// The default second is short on a busy machine.
const poll = <T>(f: () => T | Promise<T>) => expect.poll(f, { timeout: 10000 })

async function backend(path: string, body?: unknown): Promise<unknown> {
  const response = await fetch(`http://127.0.0.1:${studio.backendPort}/api${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await response.text()
  if (!response.ok) throw new Error(`${path}: ${response.status} ${text}`)
  return text === '' ? null : JSON.parse(text)
}
const edit = (e: Record<string, unknown>) => backend('/session/edit', { song: SONG, edit: e })

interface StoredTrack { name: string; mute?: boolean; gain_db?: number; midi_clips?: { notes?: { start_beat: number; pitch: number; velocity: number }[] }[] }
function storedSession(): { tracks: StoredTrack[] } {
  return readSession(studio, SONG)
}
const storedTrack = (name: string) => storedSession().tracks.find((t) => t.name === name)
const engineNoteCalls = () =>
  (readFileSync(join(studio.dir, 'local', 'Corvane', 'trace.log'), 'utf8').match(/api \/track\/1\/live_notes \d+ ms/g) ?? []).length

async function makeSong() {
  await edit({ family: 'song', op: 'create', name: SONG, bpm: 120, sample_rate: 48000 })
  await edit({ family: 'tracks', op: 'add', name: 'Drums', kind: 'instrument', channels: 1, input: null })
  await edit({ family: 'tracks', op: 'add', name: 'Voice', kind: 'audio', channels: 1, input: null })
  await edit({ family: 'midi', op: 'create', track: 'Drums', position_bar: 0, length_bars: 2, name: 'Beat', notes: [], controllers: [] })
  await backend('/transport/prepare_by_song', { song: SONG })
  await backend('/ui/state', { song: SONG })
}

// Both tests use the one song, made once.
let made: Promise<void> | undefined
const song = () => (made ??= makeSong())

function pairingUrl(): string {
  return (JSON.parse(readFileSync(join(studio.dir, 'run', 'companion.json'), 'utf8')) as { url: string }).url
}

/** The text frames the page sent on its note socket, parsed. */
function watchFrames(page: Page): Record<string, unknown>[] {
  const frames: Record<string, unknown>[] = []
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    try {
      frames.push(JSON.parse(String(f.payload)))
    } catch {
      // Only JSON frames are sent.
    }
  }))
  return frames
}

async function tap(page: Page, selector: string) {
  const box = (await page.locator(selector).boundingBox())!
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2)
}

describe('phone companion', () => {
  it('pairs, plays drum pads, writes steps and mixes the song', async () => {
    await song()
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true })
    try {
      {
        const page = await context.newPage()
        const frames = watchFrames(page)
        await page.goto(pairingUrl())
        // The code leaves the address; the phone keeps a secret of its own, and no cookie.
        await poll(() => page.evaluate(() => localStorage.getItem('companion-device'))).toMatch(/^[0-9a-f]{64}$/)
        expect(new URL(page.url()).hash).not.toContain('pair')
        expect(await context.cookies()).toEqual([])

        // The backend announces the studio's song; the first instrument track is the target.
        await page.waitForSelector('.companion-shell[data-ready="true"]')
        await poll(() => page.locator('[data-testid="companion-status"]').textContent()).toBe('Connecté')
        expect(await page.locator('[data-testid="companion-track"]').inputValue()).toBe('Drums')
        expect(frames).toContainEqual({ type: 'target', song: SONG, track: 'Drums' })
        await poll(() => page.locator('[data-testid="companion-latency"]').textContent()).toMatch(/^\d+ ms$/)
        expect(await page.locator('[data-testid="drum-pad"]').count()).toBe(16)
        // A lit pad shows its own colour 1.5 times brighter.
        const [unlit, lit] = await page.evaluate(() => {
          const el = document.querySelector('[data-testid="drum-pad"][data-note="36"]')!
          // The background (rgb(r, g, b) in 0..255, or color(srgb r g b) in 0..1) through any brightness filter.
          const colour = () => {
            const style = getComputedStyle(el)
            const text = style.backgroundColor
            const scale = text.startsWith('color(srgb') ? 255 : 1
            const bright = Number(/brightness\(([\d.]+)\)/.exec(style.filter)?.[1] ?? 1)
            return text.replace('color(srgb', '').match(/[\d.]+/g)!.slice(0, 3).map((v) => Math.min(255, Number(v) * scale * bright))
          }
          const before = colour()
          el.classList.add('flash')
          const after = colour()
          el.classList.remove('flash')
          return [before, after]
        })
        expect(unlit.some((c) => c > 0 && c < 170)).toBe(true)
        unlit.forEach((c, i) => expect(Math.abs(lit[i]! - Math.min(255, c * 1.5))).toBeLessThanOrEqual(1))

        // A tap on the kick: on with a touch velocity, then off; both reach the engine.
        await page.evaluate(() => {
          const w = window as unknown as { padClicks: number }
          w.padClicks = 0
          document.addEventListener('click', (e) => { if ((e.target as Element).closest('[data-testid="drum-pad"]')) w.padClicks++ }, true)
        })
        const before = engineNoteCalls()
        await tap(page, '[data-testid="drum-pad"][data-note="36"]')
        await poll(() => frames.filter((f) => f.type === 'off' && f.pitch === 36).length).toBe(1)
        const on = frames.find((f) => f.type === 'on' && f.pitch === 36)!
        expect(on.velocity).toBeGreaterThanOrEqual(40)
        expect(on.velocity).toBeLessThanOrEqual(127)
        await poll(engineNoteCalls).toBe(before + 2)
        // The engine took both: no refusal replaced the status.
        await page.waitForTimeout(100)
        expect(await page.locator('[data-testid="companion-status"]').textContent()).toBe('Connecté')
        // The touch is the pad's pointer events alone: no click follows it and the focus stays put.
        expect(await page.evaluate(() => [(window as unknown as { padClicks: number }).padClicks, !!document.activeElement?.closest('[data-testid="drum-pad"]')]))
          .toEqual([0, false])

        // Step mode: two taps write a kick on beat 1 and a snare on beat 2 of the clip.
        await tap(page, '[data-testid="step-toggle"]')
        await poll(() => page.locator('[data-testid="step-clip"]').textContent()).toBe('Beat')
        expect(await page.locator('[data-testid="step-position"]').textContent()).toBe('1.1')
        await tap(page, '[data-testid="drum-pad"][data-note="36"]')
        await poll(() => page.locator('[data-testid="step-position"]').textContent()).toBe('1.2')
        await tap(page, '[data-testid="drum-pad"][data-note="38"]')
        await poll(() => page.locator('[data-testid="step-position"]').textContent()).toBe('1.3')
        await poll(() => storedTrack('Drums')?.midi_clips?.[0]?.notes?.map((n) => [n.start_beat, n.pitch]))
          .toEqual([[0, 36], [1, 38]])
        // Writing again on beat 1 replaces the kick there instead of doubling it.
        await page.locator('[aria-label="Pas précédent"]').click()
        await page.locator('[aria-label="Pas précédent"]').click()
        await poll(() => page.locator('[data-testid="step-position"]').textContent()).toBe('1.1')
        await tap(page, '[data-testid="drum-pad"][data-note="36"]')
        await poll(() => page.locator('[data-testid="step-position"]').textContent()).toBe('1.2')
        await poll(() => storedTrack('Drums')?.midi_clips?.[0]?.notes?.map((n) => [n.start_beat, n.pitch]))
          .toEqual([[0, 36], [1, 38]])
        // The steps sounded through the socket too.
        expect(frames.filter((f) => f.type === 'on' && f.pitch === 38)).toHaveLength(1)

        // The mix page: one strip per track and the master.
        await tap(page, '[data-testid="page-mix"]')
        expect(new URL(page.url()).hash).toBe('#mix')
        await page.waitForSelector('[data-testid="remote-strip"][data-track="master"]')
        expect(await page.locator('[data-testid="remote-strip"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-track'))))
          .toEqual(['Drums', 'Voice', 'master'])
        await tap(page, '[data-testid="remote-strip"][data-track="Voice"] [data-testid="strip-mute"]')
        await poll(() => storedTrack('Voice')?.mute).toBe(true)
        expect(await page.locator('[data-testid="remote-strip"][data-track="Voice"] [data-testid="strip-mute"]').getAttribute('aria-pressed')).toBe('true')

        // A fader drag of 20 px up is +4 dB, committed to the song.
        const fader = page.locator('[data-testid="remote-strip"][data-track="Drums"] [data-testid="strip-fader"]')
        const box = (await fader.boundingBox())!
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
        await page.mouse.down()
        for (let i = 1; i <= 4; i++) await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 5 * i)
        await page.mouse.up()
        await poll(() => storedTrack('Drums')?.gain_db).toBe(4)
        expect(await page.locator('[data-testid="remote-strip"][data-track="Drums"] [data-testid="strip-gain"]').textContent()).toBe('+4,0 dB')

        // Leaving the page while a note is held: the pads page lets it go.
        await tap(page, '[data-testid="page-pads"]')
        await tap(page, '[data-testid="step-toggle"]')
        const offs = frames.filter((f) => f.type === 'off').length
        const box36 = (await page.locator('[data-testid="drum-pad"][data-note="36"]').boundingBox())!
        await page.mouse.move(box36.x + 10, box36.y + 10)
        await page.mouse.down()
        await poll(() => frames.filter((f) => f.type === 'on').length).toBeGreaterThan(0)
        await page.evaluate(() => { location.hash = '#mix' })
        await poll(() => frames.filter((f) => f.type === 'off').length).toBe(offs + 1)
        await page.mouse.up()
        await page.close()
      }
    } finally {
      await context.close()
    }
  })

  it('the mix page loads without a console error, shows each pan once and its scale labels whole', async () => {
    await song()
    // A code pairs one phone: this phone gets a new one.
    await backend('/companion/pairing', {})
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true })
    try {
      const page = await context.newPage()
      const errors: string[] = []
      page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()) })
      const traces: number[] = []
      page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/trace') traces.push(r.status()) })
      await page.goto(pairingUrl())
      await page.waitForSelector('.companion-shell[data-ready="true"]')
      await tap(page, '[data-testid="page-mix"]')
      await page.waitForSelector('[data-testid="remote-strip"][data-track="master"]')
      await tap(page, '[data-testid="page-pads"]')
      await tap(page, '[data-testid="page-mix"]')
      // The page's trace lines reach the backend's log.
      await poll(() => traces.length).toBeGreaterThan(0)
      expect(traces.every((status) => status === 204 || status === 200)).toBe(true)
      expect(errors).toEqual([])

      const strip = page.locator('[data-testid="remote-strip"][data-track="Voice"]')
      // One element alone writes the centred pan.
      expect(await strip.evaluate((el) => [...el.querySelectorAll('*')].filter((e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent!.trim() === 'C')).length)).toBe(1)
      // Each scale label lies left of the fader's slot, inside the strip.
      const clipped = await strip.evaluate((el) => {
        const box = el.getBoundingClientRect()
        const slot = el.querySelector('.studio-fader-slot')!.getBoundingClientRect()
        return [...el.querySelectorAll('.studio-fader-tick')].filter((t) => {
          const r = t.getBoundingClientRect()
          return r.right > slot.left || r.left < box.left
        }).map((t) => t.textContent)
      })
      expect(clipped).toEqual([])
    } finally {
      await context.close()
    }
  })

  it('pairs one phone per code: another device replaying it gets nothing until the studio gives a new code', async () => {
    const phone = async () => {
      const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true })
      const page = await context.newPage()
      const answers: number[] = []
      page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/companion/pair') answers.push(r.status()) })
      await page.goto(pairingUrl())
      await poll(() => answers.length).toBe(1)
      const state = await page.evaluate(async () => (await fetch('/api/transport/state', {
        headers: { 'X-Corvane-Key': localStorage.getItem('companion-device') ?? '' },
      })).status)
      await context.close()
      return [answers[0], state]
    }
    await backend('/companion/pairing', {})
    expect(await phone()).toEqual([200, 200])
    // The same address on a second device: refused, and nothing answers it.
    expect(await phone()).toEqual([401, 401])
    await backend('/companion/pairing', {})
    expect(await phone()).toEqual([200, 200])
  })
})
