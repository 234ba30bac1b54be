import { beforeEach, describe, expect, it } from 'vitest'
import { forgetPluginTargets, instrumentTargets, isPluginInstrument, pluginTargets } from './instrument_targets'

describe('plug-in instrument targets', () => {
  beforeEach(forgetPluginTargets)

  it.each([
    [undefined, false], ['', false], ['builtin', false], ['sampler:kits/Drums', false], [3, false],
    ['/home/me/.vst3/Synth.vst3', true],
  ])('instrument %s is a plug-in: %s', (instrument, plugin) => {
    expect(isPluginInstrument(instrument)).toBe(plugin)
  })

  it.each([
    ['a volume in 0..1', { id: '1', name: 'Volume', min: 0, max: 1, value: 0.8, unit: '' },
      { id: 'instrument:1', label: 'Instrument · Volume', min: 0, max: 1, fallback: 0.8, stepped: false }],
    ['a range and a unit with its space', { id: 7, name: 'Cutoff', min: 20, max: 2000, value: 5000, unit: ' Hz' },
      { id: 'instrument:7', label: 'Instrument · Cutoff', min: 20, max: 2000, fallback: 2000, stepped: false, unit: 'Hz' }],
    ['no range and no value', { id: 'x' },
      { id: 'instrument:x', label: 'Instrument · x', min: 0, max: 1, fallback: 0, stepped: false }],
  ])('%s', (_, parameter, target) => {
    expect(instrumentTargets({ parameters: [parameter] })).toEqual([target])
  })

  it.each([[null], [{}], [{ parameters: 'no' }], [{ parameters: [{ name: 'no id' }] }]])('answer %j gives no target', (answer) => {
    expect(instrumentTargets(answer)).toEqual([])
  })

  it('reads once per song, track and instrument, shares a running read and turns a failure into none', async () => {
    const calls: string[] = []
    let fail = false
    const read = async (song: string, track: string) => {
      calls.push(`${song}/${track}`)
      if (fail) throw new Error('gone')
      return { parameters: [{ id: '1', name: 'Volume', min: 0, max: 1, value: 0.5 }] }
    }
    const [a, b] = await Promise.all([pluginTargets(read, 'S', 'Synth', '/p/A.vst3'), pluginTargets(read, 'S', 'Synth', '/p/A.vst3')])
    expect(a).toEqual(b)
    expect(a).toHaveLength(1)
    expect(await pluginTargets(read, 'S', 'Synth', '/p/A.vst3')).toHaveLength(1)
    expect(calls).toEqual(['S/Synth'])
    fail = true
    expect(await pluginTargets(read, 'S', 'Synth', '/p/B.vst3')).toEqual([])
    expect(await pluginTargets(read, 'S', 'Synth', 'builtin')).toEqual([])
    expect(calls).toEqual(['S/Synth', 'S/Synth'])
  })
})
