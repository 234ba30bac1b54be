import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { activeClass, centsOf, groupDigits, instrumentName, keyboardKeys, labelPoint, meterBars, noteName, readVoiceState, tuneKey, tunerPosition } from './voice'
import { createVoiceWindow, POLL_MS, THRESHOLD_SETTLE_MS } from './voice_window'

describe('pitch readings', () => {
  it.each([
    [60.04, 'C4', 4, 'voice_midi.in_tune'],
    [59.9, 'C4', -10, 'voice_midi.low'],
    [69.3, 'A4', 30, 'voice_midi.high'],
    [61.5, 'D4', -50, 'voice_midi.low'],
    [null, '—', null, null],
  ] as const)('pitch %s shows %s, %s cents, %s', (pitch, name, cents, key) => {
    expect(noteName(pitch)).toBe(name)
    expect(centsOf(pitch)).toBe(cents)
    expect(tuneKey(centsOf(pitch))).toBe(key)
  })

  it.each([[null, 0.5], [0, 0.5], [-50, 0], [50, 1], [-80, 0], [25, 0.75]])('cents %s puts the tuner at %f', (c, x) => {
    expect(tunerPosition(c)).toBe(x)
  })

  it.each([[null, 62, 50, 2], [61.6, null, null, 2], [null, null, 59, 11], [null, null, null, null]])('active class of %s/%s/%s is %s', (p, n, l, c) => {
    expect(activeClass(p, n, l)).toBe(c)
  })

  it('places dial labels clockwise from the top', () => {
    expect(labelPoint(0)).toEqual({ x: 159, y: 28 })
    expect(labelPoint(3).x).toBeCloseTo(290)
    expect(labelPoint(3).y).toBeCloseTo(159)
  })
})

describe('meter and keyboard', () => {
  it.each([
    [null, 0, false], [-60, 0, false], [-30, 6, false], [0, 12, true], [-10, 10, true], [-12, 10, false],
  ])('level %s lights %i bars, hot %s', (level, lit, hot) => {
    const bars = meterBars(level)
    expect(bars.filter((b) => b.lit)).toHaveLength(lit)
    expect(bars.some((b) => b.hot)).toBe(hot)
    expect(bars.map((b) => b.height)).toEqual([40, 62, 85, 95, 100, 72, 95, 100, 80, 62, 45, 32])
  })

  it('lays the keys from 48 to 96', () => {
    const keys = keyboardKeys()
    const naturals = keys.filter((k) => !k.black)
    expect(naturals).toHaveLength(29)
    expect(keys.filter((k) => k.black)).toHaveLength(20)
    const w = 100 / 29
    expect(keys.find((k) => k.midi === 49)).toMatchObject({ left: 0.7 * w, width: 0.6 * w, black: true })
    expect(naturals.filter((k) => k.label).map((k) => k.label)).toEqual(['C3', 'C4', 'C5', 'C6', 'C7'])
    expect(keys.at(-1)!.midi).toBe(96)
  })

  it.each([[48000, '48 000'], [44100, '44 100'], [0, '0']])('rate %i reads %s', (rate, text) => {
    expect(groupDigits(rate).replace(/\s/g, ' ')).toBe(text)
  })

  it.each([
    [null, '—'], [{ instrument: '' }, 'Synth'], [{ instrument: 'builtin' }, 'Synth'],
    [{ instrument: 'C:\\VST3\\Lead Synth.vst3' }, 'Lead Synth'], [{ instrument: '/kits/piano.sfz' }, 'piano'],
  ])('instrument of %j is %s', (t, name) => {
    expect(instrumentName(t, 'Synth')).toBe(name)
  })

  it('reads the engine answer over the defaults', () => {
    expect(readVoiceState({ active: true, level_db: -20, history: [{ pitch: 60, velocity: 90, cents: 3 }, { bad: 1 }] }))
      .toMatchObject({ active: true, threshold_db: -45, level_db: -20, pitch_midi: null, history: [{ pitch: 60, velocity: 90, cents: 3 }] })
    expect(readVoiceState(null).fmax_hz).toBe(1000)
  })
})

describe('the voice window controller', () => {
  beforeEach(() => { vi.useFakeTimers() })
  afterEach(() => { vi.useRealTimers() })

  function api(tracks: { name: string; kind: string }[]) {
    const listens: Record<string, unknown>[] = []
    let reads = 0
    let inFlight = 0
    let most = 0
    return {
      listens,
      reads: () => reads,
      most: () => most,
      api: {
        voiceState: async () => {
          reads++
          inFlight++
          most = Math.max(most, inFlight)
          await new Promise((r) => setTimeout(r, 200))
          inFlight--
          return { active: true }
        },
        listen: async (b: Record<string, unknown>) => { listens.push(b) },
        session: async () => ({ tracks, sample_rate: 44100 }),
      },
    }
  }

  it('takes the first instrument track and a threshold drag sends one listen 220 ms after the last move', async () => {
    const a = api([{ name: 'Voix', kind: 'audio' }, { name: 'Lead', kind: 'instrument' }])
    const w = createVoiceWindow(a.api, 'song', 'Voix')
    await w.open()
    expect(w.state.target).toBe('Lead')
    expect(a.listens).toEqual([{ song: 'song', track: 'Lead', input: 1, threshold_db: -45, fmin_hz: 70, fmax_hz: 1000 }])
    for (let t = -44; t <= -30; t++) {
      w.setThreshold(t)
      await vi.advanceTimersByTimeAsync(20)
    }
    expect(a.listens).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(THRESHOLD_SETTLE_MS)
    expect(a.listens).toHaveLength(2)
    expect(a.listens[1]).toMatchObject({ threshold_db: -30 })
    w.setInput(40)
    expect(a.listens[2]).toMatchObject({ input: 16 })
    w.onMessage({ kind: 'target', song: 'other', track: 'Voix' })
    w.onMessage({ kind: 'target', song: 'song', track: 'Lead' })
    expect(a.listens).toHaveLength(3)
    await w.stopListening()
    expect(a.listens.at(-1)).toEqual({ enabled: false })
    w.dispose()
  })

  it('without instrument tracks never sends listen', async () => {
    const a = api([{ name: 'Voix', kind: 'audio' }])
    const w = createVoiceWindow(a.api, 'song', 'Voix')
    await w.open()
    w.setThreshold(-20)
    await vi.advanceTimersByTimeAsync(THRESHOLD_SETTLE_MS * 2)
    expect(a.listens).toHaveLength(0)
    w.dispose()
  })

  it('polls every 80 ms with never two reads in flight', async () => {
    const a = api([])
    const w = createVoiceWindow(a.api, 'song', 'x')
    await w.open()
    await vi.advanceTimersByTimeAsync(POLL_MS * 20)
    expect(a.most()).toBe(1)
    expect(a.reads()).toBeGreaterThan(3)
    w.dispose()
    const after = a.reads()
    await vi.advanceTimersByTimeAsync(POLL_MS * 10)
    expect(a.reads()).toBe(after)
  })
})
