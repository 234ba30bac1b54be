import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { mount } from '@vue/test-utils'
import { companionMix } from './session'
import RemoteStrip from './RemoteStrip.vue'

// The feeds' fetched event streams stand for the browser's own, which the tests replace.
vi.mock('eventsource', () => ({ EventSource: function (url: string) { return new globalThis.EventSource(url) } }))

class FakeSource { addEventListener() {} close() {} }

describe('companionMix', () => {
  beforeEach(() => vi.stubGlobal('EventSource', FakeSource))
  afterEach(() => vi.unstubAllGlobals())

  it('a drag sends live gains, the release commits once and takes the answer; mute shows at once', async () => {
    const calls: unknown[][] = []
    const session = { master_gain_db: -1, tracks: [{ name: 'Keys', kind: 'instrument', gain_db: 0, pan: 0, mute: false, midi_clips: [{}] }] }
    let configured: (v: unknown) => void = () => undefined
    const api = {
      session: async () => session,
      liveTrack: async (...a: unknown[]) => { calls.push(['live', ...a]) },
      liveMaster: async (...a: unknown[]) => { calls.push(['master', ...a]) },
      configure: (...a: unknown[]) => { calls.push(['configure', ...a]); return new Promise((resolve) => { configured = resolve }) },
      configureMaster: async (...a: unknown[]) => { calls.push(['configureMaster', ...a]); return { ...session, master_gain_db: a[1] } },
      resetMixClip: async () => undefined,
    }
    const scope = effectScope()
    const mix = scope.run(() => companionMix(() => 'Demo', api as never))!
    await vi.waitFor(() => expect(mix.tracks.value).toHaveLength(1))
    expect([mix.gainOf('Keys'), mix.masterGain.value]).toEqual([0, -1])
    mix.setGain('Keys', -3)
    expect(mix.gainOf('Keys')).toBe(-3)
    await vi.waitFor(() => expect(calls).toContainEqual(['live', 'Demo', 'Keys', { gain_db: -3, pan: undefined }]))
    mix.release('Keys', 'gain_db')
    expect(calls.filter((c) => c[0] === 'configure')).toEqual([['configure', 'Demo', 'Keys', { gain_db: -3 }]])
    configured({ ...session, tracks: [{ ...session.tracks[0], gain_db: -3 }] })
    await vi.waitFor(() => expect(mix.session.value?.tracks[0]?.gain_db).toBe(-3))
    expect(mix.gainOf('Keys')).toBe(-3)

    void mix.toggleMute('Keys')
    expect(mix.tracks.value[0]!.mute).toBe(true)
    expect(calls.at(-1)).toEqual(['configure', 'Demo', 'Keys', { mute: true }])
    scope.stop()
  })
})

describe('RemoteStrip', () => {
  it.each([[false, 'Keys'], [true, 'master']])('a double click on the fader of master %s sets 0 dB', async (master, track) => {
    const strip = mount(RemoteStrip, { props: { name: 'Keys', master, gain: -12, pan: -0.5, color: 'red' } })
    expect(strip.attributes('data-track')).toBe(track)
    await strip.find('.companion-strip-body').trigger('dblclick')
    expect(strip.emitted('gain')).toEqual([[0]])
    expect(strip.emitted('release')).toEqual([['gain_db']])
    expect(strip.find('[data-testid="strip-gain"]').text()).toBe('-12,0 dB')
    if (!master) expect(strip.find('.studio-knob-readout').text()).toBe('G50')
    expect(strip.attributes('style')).toContain(master ? '68px' : '92px')
  })
})
