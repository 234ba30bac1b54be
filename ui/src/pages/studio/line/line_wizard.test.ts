import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/shared/api/errors'
import { translate } from '@/shared/i18n/i18n'
import { createLineWizard, SETTLE_MS, type LineApi } from './line_wizard'

interface Call { op: string; clip: number; body: unknown }

/** An api whose answers the test releases one by one, in any order. */
function deferredApi() {
  const calls: Call[] = []
  const waiting: { op: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = []
  const ask = (op: string) => (_song: string, _track: string, clip: number, body?: unknown) => {
    calls.push({ op, clip, body })
    return new Promise((resolve, reject) => waiting.push({ op, resolve, reject }))
  }
  const api: LineApi = {
    separateLine: (s, t, c, q) => ask('separate')(s, t, c, q),
    analyseLine: (s, t, c, stem) => ask('analyse')(s, t, c, stem),
    isolateLine: ask('isolate'),
    transcribeLine: ask('transcribe'),
    previewLine: ask('preview'),
    applyLine: ask('apply'),
    auditionStop: async () => { calls.push({ op: 'stop', clip: 0, body: null }) },
  }
  const take = (op: string, index = 0) => {
    const matching = waiting.filter((w) => w.op === op)
    const w = matching[index]!
    waiting.splice(waiting.indexOf(w), 1)
    return w
  }
  return { api, calls, take }
}

const stems = (names: [string, boolean][]) => ({ stems: names.map(([name, empty]) => ({ name, empty, rms_dbfs: empty ? null : -12 })), reused: false, device: 'none', duration_s: 4 })
const analysis = (stem: string) => ({ stem, rows: 1, cols: 1, spectrogram: [1], suggestions: [{ low_hz: 200, high_hz: 800 }, { low_hz: 100, high_hz: 300 }] })
const isolation = (low: number) => ({ curve: { f0_hz: [low], hop_s: 0.01 }, report: { low_hz: low, high_hz: 800, line_present: 0.5 }, tuning_semitones: 0 })
const flush = () => new Promise((r) => setTimeout(r, 0))

function wizard(clips = 2) {
  const d = deferredApi()
  const reload = vi.fn(async () => {})
  const tracks = [{ name: 'Voix', clips: Array.from({ length: clips }, (_, i) => ({ n: i + 1, from_bar: 1 + i * 2, to_bar: 3 + i * 2 })) }]
  const w = createLineWizard({ api: d.api, song: () => 'song', tracks: () => tracks, reload })
  return { ...d, w, reload }
}

describe('stale answers', () => {
  it('a separation answer for a clip left behind is dropped', async () => {
    const { w, take } = wizard()
    w.openDialog('Voix', 1)
    w.setClip(2)
    take('separate', 1).resolve(stems([['vocals', false]]))
    await flush()
    take('separate', 0).resolve(stems([['drums', false]]))
    await flush()
    expect(w.state.target!.clip).toBe(2)
    expect(w.state.separation!.stems[0]!.name).toBe('vocals')
    expect(w.state.selectedStem).toBe('vocals')
    expect(w.state.busy).toBe(false)
  })

  it('an older analysis landing last keeps the newer one, and its error is not shown', async () => {
    const { w, take } = wizard()
    w.openDialog('Voix', 1)
    take('separate').resolve(stems([['vocals', false], ['bass', false]]))
    await flush()
    w.chooseStem('vocals')
    await flush()
    w.state.step = 'separate'
    w.chooseStem('bass')
    await flush()
    take('analyse', 1).resolve(analysis('bass'))
    await flush()
    take('analyse', 0).reject(new ApiError('old', 'session.broken'))
    await flush()
    expect(w.state.analysis!.stem).toBe('bass')
    expect(w.state.error).toBe('')
  })

  it('only the latest isolation is kept and clears busy', async () => {
    vi.useFakeTimers()
    try {
      const { w, take, calls } = wizard()
      w.openDialog('Voix', 1)
      take('separate').resolve(stems([['vocals', false]]))
      await vi.advanceTimersByTimeAsync(0)
      w.chooseStem('vocals')
      await vi.advanceTimersByTimeAsync(0)
      take('analyse').resolve(analysis('vocals'))
      await vi.advanceTimersByTimeAsync(0)
      expect(calls.filter((c) => c.op === 'isolate')).toHaveLength(1)
      w.update({ lowHz: 250 })
      await vi.advanceTimersByTimeAsync(SETTLE_MS)
      take('isolate', 1).resolve(isolation(250))
      await vi.advanceTimersByTimeAsync(0)
      expect(w.state.busy).toBe(false)
      take('isolate', 0).resolve(isolation(200))
      await vi.advanceTimersByTimeAsync(0)
      expect(w.state.isolation!.report.low_hz).toBe(250)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('settings and steps', () => {
  beforeEach(() => { vi.useFakeTimers() })
  afterEach(() => { vi.useRealTimers() })

  async function onLine() {
    const x = wizard()
    x.w.openDialog('Voix', null)
    x.take('separate').resolve(stems([['vocals', false]]))
    await vi.advanceTimersByTimeAsync(0)
    x.w.chooseStem('vocals')
    await vi.advanceTimersByTimeAsync(0)
    x.take('analyse').resolve(analysis('vocals'))
    await vi.advanceTimersByTimeAsync(0)
    x.take('isolate').resolve(isolation(200))
    await vi.advanceTimersByTimeAsync(0)
    return x
  }

  it('takes the first suggestion and moving a range end three times within 400 ms sends one isolation', async () => {
    const { w, calls } = await onLine()
    expect([w.state.settings.lowHz, w.state.settings.highHz]).toEqual([200, 800])
    for (const low of [210, 220, 230]) {
      w.update({ lowHz: low })
      await vi.advanceTimersByTimeAsync(100)
    }
    await vi.advanceTimersByTimeAsync(SETTLE_MS)
    w.update({ method: 'follow', lowHz: 230 })
    await vi.advanceTimersByTimeAsync(SETTLE_MS * 2)
    const isolations = calls.filter((c) => c.op === 'isolate')
    expect(isolations).toHaveLength(2)
    expect(isolations[1]!.body).toMatchObject({ low_hz: 230, high_hz: 800, mode: 'follow', stem: 'vocals' })
    expect((isolations[1]!.body as { gap_low_hz: number }).gap_low_hz).toBeCloseTo(230 * 0.69)
  })

  it.each([
    ['highHz', 'Do2'],
    ['highHz', '150'],
    ['lowHz', 'nonsense'],
    ['lowHz', '900 Hz'],
  ] as const)('typing %s = %s is refused with line.range_invalid and keeps the range', async (field, text) => {
    const { w, calls } = await onLine()
    const before = calls.length
    expect(w.setPitch(field, text)).toBe(false)
    expect(w.state.error).toBe(translate('line.range_invalid'))
    expect([w.state.settings.lowHz, w.state.settings.highHz]).toEqual([200, 800])
    await vi.advanceTimersByTimeAsync(SETTLE_MS * 2)
    expect(calls.length).toBe(before)
  })

  it('moving on while a range change waits to settle isolates it once, then transcribes once', async () => {
    const { w, take, calls } = await onLine()
    const ops = () => calls.map((c) => c.op).filter((op) => op === 'isolate' || op === 'transcribe')
    const before = ops().length
    w.update({ highHz: 700 })
    void w.goTranscribe()
    await vi.advanceTimersByTimeAsync(0)
    take('isolate').resolve(isolation(200))
    await vi.advanceTimersByTimeAsync(0)
    take('transcribe').resolve({ notes: [], report: {} })
    await vi.advanceTimersByTimeAsync(SETTLE_MS * 2)
    expect(ops().slice(before)).toEqual(['isolate', 'transcribe'])
  })

  it('in the transcription step a note setting re-transcribes alone, a range change isolates first', async () => {
    const { w, take, calls } = await onLine()
    void w.goTranscribe()
    await vi.advanceTimersByTimeAsync(0)
    take('transcribe').resolve({ notes: [], report: {} })
    await vi.advanceTimersByTimeAsync(0)
    const ops = () => calls.map((c) => c.op).filter((op) => op === 'isolate' || op === 'transcribe')
    const before = ops().length
    w.update({ division: 3 })
    w.update({ legato: false })
    await vi.advanceTimersByTimeAsync(SETTLE_MS)
    expect(ops().slice(before)).toEqual(['transcribe'])
    expect(calls.at(-1)!.body).toMatchObject({ division: 3, legato: false, method: 'both' })
    take('transcribe').resolve({ notes: [], report: {} })
    await vi.advanceTimersByTimeAsync(0)
    w.update({ highHz: 700 })
    await vi.advanceTimersByTimeAsync(SETTLE_MS)
    expect(ops().slice(before)).toEqual(['transcribe', 'isolate'])
    take('isolate').resolve(isolation(200))
    await vi.advanceTimersByTimeAsync(0)
    expect(ops().slice(before)).toEqual(['transcribe', 'isolate', 'transcribe'])
  })

  it('typing B4 and Si4 give the same high end', async () => {
    const { w } = await onLine()
    w.setPitch('highHz', 'B4')
    const b = w.state.settings.highHz
    w.setPitch('highHz', 'Si4')
    expect(w.state.settings.highHz).toBe(b)
    expect(b).toBeCloseTo(493.88, 1)
  })

  it('falls back to the first non-empty stem when the chosen one is now empty', async () => {
    const { w, take } = wizard()
    w.openDialog('Voix', 1)
    take('separate').resolve(stems([['vocals', false], ['bass', false]]))
    await vi.advanceTimersByTimeAsync(0)
    w.state.selectedStem = 'bass'
    w.setQuality('careful')
    take('separate').resolve(stems([['vocals', false], ['bass', true]]))
    await vi.advanceTimersByTimeAsync(0)
    expect(w.state.selectedStem).toBe('vocals')
  })

  it('a refusal naming line.engine_required marks the engine missing', async () => {
    const { w, take } = wizard()
    w.openDialog('Voix', 1)
    take('separate').reject(new ApiError('needs the engine', 'line.engine_required'))
    await vi.advanceTimersByTimeAsync(0)
    expect(w.state.engineMissing).toBe(true)
    expect(w.state.error).not.toBe('')
  })

  it('a track without clips separates nothing', () => {
    const { w, calls } = wizard(0)
    w.openDialog('Voix', null)
    expect(w.state.noClip).toBe(true)
    expect(calls).toHaveLength(0)
  })

  it('cuts the proposed track name to 40 characters and refuses to create without notes', async () => {
    const { w } = await onLine()
    w.state.target!.track = 'A very long track name that goes on and on'
    w.goCreate()
    expect(Array.from(w.state.trackName)).toHaveLength(40)
    await w.create()
    expect(w.state.error).toBe(translate('line.no_notes'))
  })

  it('creates with the transcription, closes, reloads and shows the result', async () => {
    const { w, take, reload, calls } = await onLine()
    w.state.transcription = {
      notes: [{ start_beat: 0, duration_beats: 1, start_s: 0, end_s: 0.5, pitch: 60, velocity: 90 }],
      position_bar: 2, length_bars: 4, bpm: 120, report: {},
    }
    w.goCreate()
    const done = w.create()
    take('apply').resolve({ instrument_track: 'Voix - ligne haute', audio_track: null })
    await done
    expect(calls.at(-1)!.body).toEqual({
      track_name: w.state.trackName, notes: [{ start_beat: 0, duration_beats: 1, pitch: 60, velocity: 90 }],
      add_audio: false, position_bar: 2, length_bars: 4,
    })
    expect(w.state.open).toBe(false)
    expect(reload).toHaveBeenCalled()
    expect(w.state.result).toMatchObject({ instrument_track: 'Voix - ligne haute', notes: 1, from: 2, to: 6 })
  })
})
