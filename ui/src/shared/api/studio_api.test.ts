import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { studioApi } from './studio_api'

interface Seen { method: string; path: string; query: Record<string, string>; body: unknown }

let seen: Seen[] = []
let answer: (seen: Seen) => { status?: number; body?: unknown } = () => ({ body: { detail: { tracks: [] } } })

beforeEach(() => {
  seen = []
  answer = (s) => (s.path === '/api/session/edit' ? { body: { detail: { tracks: [] } } } : { body: {} })
  vi.stubGlobal('fetch', vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = input instanceof Request ? input : new Request(new URL(String(input), 'http://localhost'), init)
    const url = new URL(request.url)
    const type = request.headers.get('Content-Type')
    const text = request.method === 'GET' || request.method === 'DELETE' ? '' : await request.text()
    let body: unknown = text
    if (text && type?.includes('json')) body = JSON.parse(text)
    const s = { method: request.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body }
    seen.push(s)
    const { status = 200, body: reply } = answer(s)
    return new Response(reply === undefined ? '' : JSON.stringify(reply), { status, headers: { 'Content-Type': 'application/json' } })
  }))
  studioApi.forgetPeaks()
})
afterEach(() => vi.unstubAllGlobals())

const edits = () => seen.filter((s) => s.path === '/api/session/edit').map((s) => s.body)

describe('edit shapes', () => {
  it.each<[string, () => Promise<unknown>, unknown]>([
    ['createSession', () => studioApi.createSession('Nouveau'), { song: 'Nouveau', edit: { family: 'song', op: 'create', name: 'Nouveau', bpm: 120, sample_rate: 48000 } }],
    ['moveClips', () => studioApi.moveClips('S', [{ track: 'V', n: 2 }], -1.5), { song: 'S', edit: { family: 'clips', op: 'move', clips: [{ track: 'V', n: 2 }], delta_bars: -1.5 } }],
    ['pasteClips', () => studioApi.pasteClips('S', [{ track: 'V', n: 1, kind: 'audio' }], 5), { song: 'S', edit: { family: 'clips', op: 'paste', clips: [{ track: 'V', n: 1, kind: 'audio' }], position_bar: 5, target_track: null } }],
    ['clip', () => studioApi.clip('S', 'V', 3, 'rename', { name: 'Refrain', gain_db: -3 }), { song: 'S', edit: { family: 'clips', op: 'clip', track: 'V', action: 'rename', clip: 3, gain_db: -3, clip_name: 'Refrain' } }],
    ['track', () => studioApi.track('S', 'V', 'rename', 'W'), { song: 'S', edit: { family: 'tracks', op: 'action', name: 'V', action: 'rename', new_name: 'W' } }],
    ['addTrack', () => studioApi.addTrack('S', 'Basse'), { song: 'S', edit: { family: 'tracks', op: 'add', name: 'Basse', kind: 'audio', channels: 1, input: null } }],
    ['undo', () => studioApi.undo('S'), { song: 'S', edit: { family: 'history', direction: 'undo' } }],
    ['configureInsertMany', () => studioApi.configureInsertMany('S', 'V', 'e1', { gain: 2, q: 0.7 }), { song: 'S', edit: { family: 'inserts', op: 'configure', name: 'V', id: 'e1', params: [['gain', 2], ['q', 0.7]] } }],
    ['copyInsertSlot', () => studioApi.copyInsertSlot('S', 'V', 'e1'), { song: 'S', edit: { family: 'inserts', op: 'slot', name: 'V', id: 'e1', slot: 'copy' } }],
    ['quantizeMidiClips', () => studioApi.quantizeMidiClips('S', [{ track: 'P', n: 1 }], '1/16'), { song: 'S', edit: { family: 'midi', op: 'quantize', clips: [['P', 1]], grid: '1/16', strength: 100 } }],
    ['midiClipAction', () => studioApi.midiClipAction('S', 'P', 2, 'repeat'), { song: 'S', edit: { family: 'midi', op: 'clip', track: 'P', clip: 2, action: 'repeat', times: 1 } }],
    ['sessionTempo', () => studioApi.sessionTempo('S', { action: 'set', bar: 1, bpm: 90 }), { song: 'S', edit: { family: 'mix', op: 'tempo', action: 'set', bar: 1, bpm: 90, ramp: false, denominator: 4, audio_follows: false } }],
    ['trackAutomation', () => studioApi.trackAutomation('S', 'V', { action: 'clear', target: 'gain' }), { song: 'S', edit: { family: 'mix', op: 'automation', name: 'V', action: 'clear', target: 'gain', points: [] } }],
  ])('%s', async (_, call, body) => {
    await call()
    expect(edits()[0]).toEqual(body)
  })

  it('deleteSession without a detail answers {deleted}', async () => {
    answer = () => ({ body: {} })
    expect(await studioApi.deleteSession('Vieux')).toEqual({ deleted: 'Vieux' })
    expect(edits()[0]).toEqual({ song: 'Vieux', edit: { family: 'song', op: 'delete', name: 'Vieux', index: '', root: '' } })
  })

  it('splitStereo with an empty detail names the halves after the track', async () => {
    answer = (s) => ({ body: { detail: (s.body as { edit: { what?: string } }).edit.what === 'info' ? { tracks: [{ name: 'Gtr' }] } : {} } })
    const result = await studioApi.splitStereo('S', 'Gtr')
    expect(result).toMatchObject({ tracks: [{ name: 'Gtr' }], split: { left: 'Gtr_L', right: 'Gtr_R' } })
  })

  it('a refused edit throws its key with text params', async () => {
    answer = () => ({ body: { refused: { key: 'write.exists', params: { path: 'a.wav', n: 2 } } } })
    await expect(studioApi.addTrack('S', 'V')).rejects.toMatchObject({ code: 'write.exists', params: { path: 'a.wav', n: '2' } })
  })
})

describe('engine calls', () => {
  it('locate (2.5) with no song in the state sends frame 120000', async () => {
    answer = (s) => ({ body: s.path === '/api/transport/state' ? { mode: 'stopped', song: null } : {} })
    await studioApi.locate(2.5)
    expect(seen.find((s) => s.path === '/api/transport/locate')?.body).toEqual({ frame: 120000 })
  })

  it('locate uses the song sample rate when the state names one', async () => {
    answer = (s) => ({ body: s.path === '/api/transport/state' ? { mode: 'stopped', song: 'S' } : s.path === '/api/session/edit' ? { detail: { tracks: [], sample_rate: 44100 } } : {} })
    await studioApi.locate(2)
    expect(seen.find((s) => s.path === '/api/transport/locate')?.body).toEqual({ frame: 88200 })
  })

  it.each([
    [{ format: 'mp3' }, ['/api/session/S/export']],
    [{ format: 'wav' }, ['/api/transport/export_by_song']],
    [{}, ['/api/transport/export_by_song']],
  ])('exportMix %j', async (options, paths) => {
    await studioApi.exportMix('S', options)
    expect(seen.map((s) => s.path)).toEqual(paths)
  })

  it('exportMix falls back to the backend when the engine route is missing', async () => {
    answer = (s) => (s.path === '/api/transport/export_by_song' ? { status: 404, body: {} } : { body: { job: 'j' } })
    expect(await studioApi.exportMix('S', {})).toEqual({ job: 'j' })
    expect(seen.map((s) => s.path)).toEqual(['/api/transport/export_by_song', '/api/session/S/export'])
  })

  it.each<[string, { error: string; code?: string }, { message: string; code: string | undefined; params: Record<string, string> }]>([
    ['a key and its path', { error: 'write.exists path=/r/S/exports/S mix (2).wav', code: 'invalid_request' },
      { message: 'write.exists', code: 'write.exists', params: { path: '/r/S/exports/S mix (2).wav' } }],
    ['a bare key', { error: 'export.nothing', code: 'invalid_request' }, { message: 'export.nothing', code: 'export.nothing', params: {} }],
    ['a sentence', { error: 'the engine is busy', code: 'busy' }, { message: 'the engine is busy', code: 'busy', params: {} }],
    ['a key with two values', { error: 'write.exists path=a n=2', code: 'invalid_request' }, { message: 'write.exists', code: 'write.exists', params: { path: 'a n=2' } }],
  ])('exportMix: an engine refusal with %s', async (_, body, error) => {
    for (const format of ['wav', 'mp3']) {
      answer = () => ({ status: 400, body })
      const failure = await studioApi.exportMix('S', { format }).catch((e: unknown) => e)
      expect(failure).toMatchObject(error)
    }
  })

  it('liveTrack and configureDevice answer fixed shapes', async () => {
    expect(await studioApi.liveTrack('S', 'V', { gain_db: -3 })).toEqual({ applied: true })
    expect(seen[0]!.body).toEqual({ song: 'S', track: 'V', gain_db: -3 })
    expect(await studioApi.configureDevice('ASIO', 'out', 'in')).toEqual({ host: 'ASIO', output: 'out', input: 'in' })
  })
})

describe('backend requests', () => {
  it.each<[string, () => Promise<unknown>, Partial<Seen>]>([
    ['names in paths are encoded', () => studioApi.trackInserts('a b/c', 'Voix #1'), { method: 'GET', path: '/api/session/a%20b%2Fc/track/Voix%20%231/inserts' }],
    ['liveInsertParam', () => studioApi.liveInsertParam('S', 'V', 'e1', 'gain', 3), { method: 'POST', path: '/api/session/S/track/V/inserts/live', body: { id: 'e1', param: 'gain', value: 3 } }],
    ['resetMixClip', () => studioApi.resetMixClip('S', null), { path: '/api/session/S/mix/meters/reset', body: { track: null } }],
    ['renamePreset', () => studioApi.renamePreset('eq', 'A', 'B'), { method: 'PATCH', path: '/api/presets/rename', body: { kind: 'eq', name: 'A', new_name: 'B' } }],
    ['deletePreset', () => studioApi.deletePreset('eq', 'Doux é'), { method: 'DELETE', path: '/api/presets/effects/eq/Doux%20%C3%A9' }],
    ['clipDetail', () => studioApi.clipDetail('S', 'V', 2, 4), { method: 'GET', path: '/api/session/S/track/V/clip/2/detail', query: { subdivision: '4', pps: '400' } }],
    ['comping', () => studioApi.comping('S', 'V', 1, 9, true), { body: { start_bar: 1, end_bar: 9, phrase_bars: 2, apply: true } }],
    ['level', () => studioApi.level('in 1'), { path: '/api/hardware/level', body: { input: 'in 1', seconds: 5 } }],
    ['folders', () => studioApi.folders('/home'), { path: '/api/fs/folders', query: { path: '/home' } }],
    ['applyChainPreset', () => studioApi.applyChainPreset('S', 'V', 'Voix'), { body: { song: 'S', track: 'V', name: 'Voix', mode: 'replace' } }],
  ])('%s', async (_, call, expected) => {
    await call()
    expect(seen[0]).toMatchObject(expected)
  })

  it('uploads MIDI files raw, with the file name and bar in the query', async () => {
    await studioApi.importMidi('S é', 'P', new File(['MThd'], 'Air #2.mid'), 3)
    expect(seen[0]).toMatchObject({ method: 'POST', path: '/api/session/S%20%C3%A9/track/P/midi/import', query: { file: 'Air #2.mid', position_bar: '3' } })
  })

  it('peakWindow asks for whole 30 s windows, so a wider request in the same windows is served from the cache', async () => {
    answer = () => ({ body: { pps: 50, tracks: {}, duration_s: 90 } })
    await studioApi.peakWindow('S', 50, 29, 61)
    await studioApi.peakWindow('S', 50, 0, 89)
    expect(seen).toHaveLength(1)
    expect(seen[0]!.query).toEqual({ pps: '50', from_s: '0', to_s: '90' })
    await studioApi.peakWindow('S', 50, 0, 90)
    expect(seen).toHaveLength(2)
  })

  it('the peak cache keeps answers only and forgets by song', async () => {
    answer = () => ({ status: 500, body: { error: 'busy' } })
    await expect(studioApi.peaks('S')).rejects.toThrow('busy')
    answer = () => ({ body: { pps: 50, tracks: {} } })
    await studioApi.peaks('S')
    await studioApi.peaks('S')
    await studioApi.peaks('S2')
    studioApi.forgetPeaks('S')
    await studioApi.peaks('S2')
    await studioApi.peaks('S')
    expect(seen.map((s) => s.path)).toEqual(['/api/session/S/peaks', '/api/session/S/peaks', '/api/session/S2/peaks', '/api/session/S/peaks'])
  })

  it('mergePeaks overlays the tracks and keeps the longer duration', () => {
    expect(studioApi.mergePeaks({ pps: 10, tracks: { A: 1, B: 2 }, duration_s: 60 }, { pps: 50, tracks: { B: 3 }, duration_s: 30 }))
      .toEqual({ pps: 50, tracks: { A: 1, B: 3 }, duration_s: 60 })
  })

  it('mergePeaks lays a window\'s clips over the same clips and keeps the others', () => {
    const clip = (n: number, peaks: number[]) => ({ n, position_s: n, duration_s: 1, peaks })
    const base = { pps: 50, tracks: { A: [clip(1, [1]), clip(2, [2]), clip(3, [3])], B: [clip(1, [4])] }, duration_s: 9 }
    const window = { pps: 400, tracks: { A: [clip(2, [5, 5]), clip(4, [6, 6])], C: [clip(1, [7])] }, duration_s: 9 }
    expect(studioApi.mergePeaks(base, window).tracks).toEqual({
      A: [clip(1, [1]), clip(2, [5, 5]), clip(3, [3]), clip(4, [6, 6])],
      B: [clip(1, [4])],
      C: [clip(1, [7])],
    })
  })
})

describe('the insert store', () => {
  it('takes studioApi as its API', async () => {
    const { insertStore } = await import('../inserts/insert_store')
    const { ref } = await import('vue')
    const store = insertStore(studioApi, { song: ref('S'), tracks: ref([{ name: 'V' }]), changed: async () => undefined, report: () => undefined })
    await store.configure('V', 'e1', 'gain', 1)
    expect(edits()[0]).toEqual({ song: 'S', edit: { family: 'inserts', op: 'configure', name: 'V', id: 'e1', params: [['gain', 1]] } })
    store.dispose()
  })
})
