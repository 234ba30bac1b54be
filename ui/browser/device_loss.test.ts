// A sound card that stalls, on the real engine: the page says what happened in its own language wherever a
// refused transport or device request lands, and the audio settings say why their lists are empty.
import { describe, expect, it } from 'vitest'
import type { Browser } from 'playwright-core'
import { createSong, openSong, withPage, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser
const SONG = 'Perte'
const SOUND = {
  wasapi: [{ name: 'Loopback', id: 'loopback', output: { channels: 2 }, input: { channels: 2 }, loopback_frames: 0, stall_after_ms: 1500 }],
  default_output: 'loopback',
  default_input: 'loopback',
}

studioSuite(async (s, b) => {
  studio = s
  browser = b
  await createSong(studio, SONG)
}, { sound: SOUND })

const LOST = 'La carte son Loopback ne répond plus : redémarre l’application'

describe('a stalled sound card', () => {
  it('is explained in the page: toasts, the audio settings and their refusals', () =>
    withPage(browser, 'device loss', async (page) => {
      await openSong(page, studio, SONG, { width: 1400, height: 900 })
      const toasts = (kind: 'info' | 'error') => page.getByTestId(`toast-${kind}`).allTextContents()
      const lost = async () => {
        const r = await fetch(`http://127.0.0.1:${studio.enginePort}/status`, { headers: { 'X-Engine-Token': studio.token } })
        return ((await r.json()) as { device_lost?: string | null }).device_lost ?? null
      }
      await expect.poll(lost, { timeout: 15000 }).toBe('the sound card Loopback stopped responding')

      // A refused play shows the engine's message, not its code.
      await page.getByTestId('transport-play').click()
      await expect.poll(() => toasts('error'), { timeout: 5000 }).toContain(LOST)
      expect(await toasts('error')).not.toContain('device')

      // The audio settings say why their lists are empty, and why a choice is refused.
      await page.getByTestId('menu-audio').click()
      await page.getByTestId('audio-settings').waitFor()
      await expect.poll(() => page.getByTestId('audio-device-lost').textContent()).toContain('Loopback')
      await expect.poll(() => page.getByTestId('audio-lists-why').textContent()).toBe('Le moteur a perdu la carte son Loopback : ses listes restent vides jusqu’à son redémarrage')
      // Validating with nothing to choose says why; choosing the driver sends the choice, which the engine refuses.
      await page.getByTestId('audio-validate').click()
      await expect.poll(() => page.getByTestId('audio-refusal').textContent()).toBe('Choix refusé : Le moteur a perdu la carte son Loopback : ses listes restent vides jusqu’à son redémarrage')
      await page.getByTestId('audio-driver').selectOption('WASAPI')
      await page.getByTestId('audio-validate').click()
      await expect.poll(() => page.getByTestId('audio-refusal').textContent()).toBe(`Choix refusé : ${LOST}`)
    }), 60000)
})
