import { beforeEach, describe, expect, it } from 'vitest'
import { ApiError } from '@/shared/api/errors'
import { childFolder, duplicateName, importBody, lengthText, matchesQuery, matchesWords, overviewSpans, parentFolder, queryWords, relativeDate, sameMembers, searchKey, sortSummaries, tempoText } from './home/projects'
import { preparationOf, sameJson, sameTrackSignature, secondsText, type SignatureTrack } from './state/preparation'

// The track signature as text: the JSON of each track's name, channel, takes and clips.
const trackSignature = (tracks: readonly SignatureTrack[]) =>
  JSON.stringify(tracks.map((t) => [t.name, t.channel ?? null, t.takes ?? null, t.clips ?? null]))
import { canSubmit, checkQuery, conflictPath, defaultFolder, exportBody, exportSummary, mentionsEngine, nameIssue, openForm, PREFERENCES_KEY, rememberExport, withFormat } from './export/export_form'
import { fadeFromText, sampleRateLabel, tap, tempoFootprint, tempoFromText, tempoTitle } from './settings/song_settings'
import { bufferMessage, chosenDevice, driversOf, inputsOf, outputsOf } from './audio/audio_choice'
import { inputChoices, largestInputs, monoInput, needsTwoInputs, pairChange, routingKind, stereoPair } from './side/routing'
import { auditionAction, groupPreviews, waveformColumns, waveformWidth } from './side/previews'
import { defaultTrackName, itemEnabled, MENUS, shortcutLabel, TRACK_TYPES } from './menus/menu_model'

describe('home page', () => {
  it('sorts dated songs newest first, then undated, ties by name', () => {
    const sorted = sortSummaries([
      { name: 'b', date: null }, { name: 'old', date: '2026-01-01T10:00:00' }, { name: 'a' },
      { name: 'new', date: '2026-12-01T10:00:00' }, { name: 'same2', date: '2026-06-01T00:00:00' }, { name: 'same1', date: '2026-06-01T00:00:00' },
      { name: 'bad', date: 'yesterday' },
    ])
    expect(sorted.map((s) => s.name)).toEqual(['new', 'same1', 'same2', 'old', 'a', 'b', 'bad'])
  })

  it.each([
    ['Élève 2', 'eleve', true],
    ['Élève 2', 'ÉLÈVE  2', true],
    ['Élève 2', 'eleve 3', false],
    ['Summer demo', 'demo sum', true],
    ['anything', '   ', true],
  ])('%s matches %j: %s', (name, query, hit) => {
    expect(matchesQuery(name, query)).toBe(hit)
  })

  it.each([
    ['Élève 2', ' ÉLÈVE  2 ', ['eleve', '2'], true],
    ['Summer demo', 'demo sum', ['demo', 'sum'], true],
    ['Summer demo', 'démo x', ['demo', 'x'], false],
    ['anything', '', [], true],
  ])('a folded key %s against the query %j', (name, query, words, hit) => {
    expect(queryWords(query)).toEqual(words)
    const summary = { name }
    expect(searchKey(summary)).toBe(name.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase())
    expect(searchKey(summary)).toBe(searchKey(summary))
    expect(matchesWords(searchKey(summary), queryWords(query))).toBe(hit)
    expect(matchesQuery(name, query)).toBe(hit)
  })

  it.each([
    [['a', 'b'], ['b', 'a'], true],
    [[], [], true],
    [['a'], ['a', 'b'], false],
    [['a', 'b'], ['a'], false],
    [['a', 'b'], ['a', 'c'], false],
  ])('the listed songs %j and %j are the same set: %s', (a, b, same) => {
    expect(sameMembers(new Set(a), new Set(b))).toBe(same)
  })

  it('dates count calendar days in local time', () => {
    const now = new Date(2026, 11, 19, 0, 1)
    expect(relativeDate(new Date(2026, 11, 18, 23, 59).toISOString(), now)).toEqual({ key: 'home.when_yesterday', params: {} })
    expect(relativeDate(new Date(2026, 11, 19, 0, 0).toISOString(), now)).toEqual({ key: 'home.when_today', params: { time: '00:00' } })
    expect(relativeDate(new Date(2026, 11, 14, 12).toISOString(), now)).toEqual({ key: 'home.when_days', params: { count: 5 } })
    expect(relativeDate('not a date', now)).toBeNull()
  })

  it('statistics, names and folders', () => {
    expect([tempoText(120), tempoText(92.54), tempoText(undefined)]).toEqual(['120', '92.5', '0'])
    expect([lengthText(61.4), lengthText(0), lengthText(599.6)]).toEqual(['1:01', '0:00', '10:00'])
    expect(duplicateName('Song', 'copy')).toBe('Song_copy')
    expect([parentFolder('/home/me/music/'), parentFolder('/home'), parentFolder('/'), parentFolder('C:\\music'), parentFolder('music')])
      .toEqual(['/home/me', '/', null, 'C:\\', null])
    expect([childFolder('/a/', 'b'), childFolder('C:\\a', 'b')]).toEqual(['/a/b', 'C:\\a\\b'])
  })

  it.each([
    ['apart clips stay apart', [[0, 10], [50, 10]], 100, [{ left: 0, width: 10 }, { left: 50, width: 10 }]],
    ['overlapping and unordered clips join', [[30, 20], [0, 10], [5, 30]], 100, [{ left: 0, width: 50 }]],
    ['a clip inside a longer one keeps the longer end', [[0, 50], [10, 5], [60, 10]], 100, [{ left: 0, width: 50 }, { left: 60, width: 10 }]],
    ['a gap under a thousandth of the song joins', [[0, 100], [100.5, 99.5]], 1000, [{ left: 0, width: 20 }]],
    ['a gap of more stays', [[0, 100], [102, 98]], 1000, [{ left: 0, width: 10 }, { left: 10.2, width: 9.8 }]],
    ['no duration counts as one second', [[0, 0.5]], 0, [{ left: 0, width: 50 }]],
    ['broken clips are left out', [[Number.NaN, 1], [0, 1]], 10, [{ left: 0, width: 10 }]],
  ] as [string, [number, number][], number, { left: number; width: number }[]][])('overview bars: %s', (_name, clips, duration, bars) => {
    const got = overviewSpans({ clips }, duration)
    expect(got.map((b) => ({ left: +b.left.toFixed(6), width: +b.width.toFixed(6) }))).toEqual(bars)
  })

  it('ten thousand close clips of a lane make one bar', () => {
    const clips = Array.from({ length: 10000 }, (_, c) => [c * 2, 1.5] as [number, number])
    expect(overviewSpans({ clips }, 20000)).toEqual([{ left: 0, width: (19999.5 / 20000) * 100 }])
  })

  it('the import body reads a comma tempo and drops a blank one', () => {
    const form = { song: ' Take ', file: ' /x.wav ', location: ' ', bpm: '92,5', model: 'htdemucs_6s', targetBar: 2, balance: true }
    expect(importBody(form)).toMatchObject({ song: 'Take', file: '/x.wav', location: null, bpm: 92.5, sample_rate: 48000, smoothing: 6 })
    expect(importBody({ ...form, bpm: '' })?.bpm).toBeNull()
    expect(importBody({ ...form, file: ' ' })).toBeNull()
  })
})

describe('preparation card', () => {
  it('follows the device, audio and instrument steps', () => {
    const start = preparationOf({ device: true, device_name: 'null', device_ms: 3, progress: null })
    expect(start).toMatchObject({ device: { state: 'now', name: '' }, audio: { state: 'waiting', tracks: 0 }, instruments: { state: 'waiting', loaded: 0 } })
    const mid = preparationOf({ device: false, device_name: 'Card', progress: { audio_tracks: 3, audio_ms: 120, instruments: [
      { track: 'a', name: 'Synth', ms: 40 }, { track: 'b', name: 'Piano', loading: true }, { track: 'c', name: 'Pad' },
    ] } })
    expect(mid.audio).toEqual({ state: 'done', tracks: 3, ms: 120 })
    expect(mid.instruments.rows.map((r) => r.state)).toEqual(['done', 'now', 'waiting'])
    expect(mid.instruments).toMatchObject({ state: 'now', loaded: 1 })
    expect(preparationOf({ progress: { audio_ms: 1, instruments: [] } }).instruments.state).toBe('done')
    expect(preparationOf({ progress: { audio_tracks: 2 } }).audio.state).toBe('now')
  })

  it('prints times with two decimals below 100 ms', () => {
    expect([secondsText(50, 'en'), secondsText(1234, 'en'), secondsText(50, 'fr')]).toEqual(['0.05 s', '1.2 s', '0,05 s'])
  })

  it('the track signature ignores everything but names, channels, takes and clips', () => {
    const a = [{ name: 'a', channel: 0, takes: [1], clips: [], gain_db: -3 } as never]
    expect(sameTrackSignature([{ name: 'a', channel: 0, takes: [1], clips: [], gain_db: 0 } as never], a)).toBe(true)
    expect(sameTrackSignature([{ name: 'a', channel: 1, takes: [1], clips: [] }], a)).toBe(false)
  })

  const clip = { take: 0, position_s: 2, duration_s: 1.5, name: 'clip 1' }
  it.each([
    ['equal copies', { tracks: [{ name: 'a', clips: [clip] }] }, { tracks: [{ name: 'a', clips: [{ ...clip }] }] }],
    ['a number changed', { a: [1, 2.5] }, { a: [1, 2.25] }],
    ['key order', { a: 1, b: 2 }, { b: 2, a: 1 }],
    ['a member left out beside an undefined one', { a: 1, b: undefined }, { a: 1 }],
    ['undefined in a list is null', [undefined, 1], [null, 1]],
    ['NaN and the infinities are null', [NaN, Infinity, -Infinity], [null, null, null]],
    ['zero and minus zero', [0], [-0]],
    ['a list is no object', { a: [] }, { a: {} }],
    ['null is no object', { a: null }, { a: {} }],
    ['a text is no number', ['1'], [1]],
    ['longer list', [1, 2], [1, 2, 3]],
    ['an extra member', { a: 1 }, { a: 1, b: null }],
    ['nested difference', { t: [{ c: [{ n: 1 }] }] }, { t: [{ c: [{ n: 2 }] }] }],
    ['top-level undefined and null', undefined, null],
  ])('sameJson tells equal texts: %s', (_, a, b) => {
    expect(sameJson(a, b)).toBe(JSON.stringify(a) === JSON.stringify(b))
    expect(sameJson(b, a)).toBe(JSON.stringify(a) === JSON.stringify(b))
  })

  it.each([
    ['only the gain differs', [{ name: 'a', channel: 0, takes: [1], clips: [clip], gain_db: -3 }], [{ name: 'a', channel: 0, takes: [1], clips: [{ ...clip }], gain_db: 0 }]],
    ['a missing channel is null', [{ name: 'a', takes: [], clips: [] }], [{ name: 'a', channel: null, takes: [], clips: [] }]],
    ['a channel differs', [{ name: 'a', channel: 0, clips: [] }], [{ name: 'a', channel: 1, clips: [] }]],
    ['a clip moved', [{ name: 'a', clips: [clip] }], [{ name: 'a', clips: [{ ...clip, position_s: 3 }] }]],
    ['a track added', [{ name: 'a', clips: [] }], [{ name: 'a', clips: [] }, { name: 'b', clips: [] }]],
    ['renamed', [{ name: 'a', clips: [] }], [{ name: 'b', clips: [] }]],
  ])('the track signature compared without its text: %s', (_, a, b) => {
    expect(sameTrackSignature(a as never, b as never)).toBe(trackSignature(a as never) === trackSignature(b as never))
  })
})

describe('export form', () => {
  beforeEach(() => localStorage.clear())

  it.each([
    ['', 'empty'], ['  ', 'empty'], [' mix', 'invalid'], ['mix.', 'invalid'], ['..', 'invalid'], ['a/b', 'invalid'], ['a:b', 'invalid'],
    ['a'.repeat(81), 'long'], ['a'.repeat(80), null], ['Mix final', null],
  ])('name %j gives %s', (name, issue) => {
    expect(nameIssue(name)).toBe(issue)
  })

  it('opens with remembered or default name and folder', () => {
    expect(openForm('demo', '/studio/', 'wav', null)).toMatchObject({ name: 'demo_mix', folder: '/studio/demo/exports', normalize: false, lufs: -14 })
    expect(defaultFolder('D:\\studio', 'demo')).toBe('D:\\studio\\demo\\exports')
    expect(defaultFolder('', 'demo')).toBe('exports')
    rememberExport('demo', 'take one', '/out')
    expect(openForm('demo', '/studio', 'mp3', null)).toMatchObject({ name: 'take one', folder: '/out', normalize: true })
    rememberExport('demo', 'bad/name', '/out')
    expect(openForm('demo', '/studio', 'flac', null).name).toBe('demo_mix')
    localStorage.setItem(PREFERENCES_KEY, '[')
    expect(openForm('demo', '/s', 'wav', null).folder).toBe('/s/demo/exports')
  })

  it('builds the check and export bodies; the selection needs a zone', () => {
    const form = withFormat(openForm('demo', '/s', 'wav', null), 'mp3')
    expect(form.normalize).toBe(true)
    const noZone = { ...form, passage: 'selection' as const }
    expect(exportBody(noZone)).toEqual({ destination: '/s/demo/exports', name: 'demo_mix', stems: false, format: 'mp3', lufs: -14, overwrite: false })
    const zoned = { ...noZone, zone: { a: 2, b: 6 }, normalize: false }
    expect(exportBody(zoned)).toMatchObject({ lufs: null, start_bar: 2, end_bar: 6 })
    expect(checkQuery(zoned)).toEqual({ destination: '/s/demo/exports', name: 'demo_mix', format: 'mp3', stems: false, start_bar: 2, end_bar: 6 })
    expect(canSubmit({ ...form, conflict: ['/x'] }, false)).toBe(false)
    expect(canSubmit({ ...form, conflict: ['/x'], replace: true }, false)).toBe(true)
    expect(canSubmit(form, true)).toBe(false)
  })

  it('reads the conflicting path of a write refusal', () => {
    expect(conflictPath(new ApiError('x', 'write.exists', { path: '/a/b.wav' }))).toBe('/a/b.wav')
    expect(conflictPath(new ApiError('Already exists: D:\\x\\song_mix.wav (choose another name)', 'write.exists'))).toBe('D:\\x\\song_mix.wav')
    expect(conflictPath(new Error('Existe déjà :  /x/y.flac'))).toBe('/x/y.flac')
    expect(conflictPath(new Error('disk full'))).toBeNull()
    expect([mentionsEngine('Audio DEVICE lost'), mentionsEngine('moteur absent'), mentionsEngine('disk full')]).toEqual([true, true, false])
  })

  it('summarises the answer, adding the stem note for several files', () => {
    const one = exportSummary({ folder: '/o', files: { mix: '/o/m.wav' }, notes: ['n'], cubase: 'c', loudness_lufs: -14.2, warning: '' })
    expect(one).toEqual({ folder: '/o', files: { mix: '/o/m.wav' }, notes: ['n'], loudness: -14.2, warning: null })
    expect(exportSummary({ files: { a: '1', b: '2' }, notes: [], cubase: 'c' }).notes).toEqual(['c'])
  })
})

describe('song settings', () => {
  it.each([['95,5', 95.5], ['500', 400], ['3', 20], ['120.04', 120], ['', null], ['abc', null]])('tempo text %j commits %s', (text, bpm) => {
    expect(tempoFromText(text)).toBe(bpm)
  })

  it('taps within 2.2 s propose a tempo; a late tap starts again', () => {
    let state = tap([], 0)
    state = tap(state.taps, 500)
    state = tap(state.taps, 1000)
    expect(state.bpm).toBe(120)
    state = tap(state.taps, 4000)
    expect(state).toEqual({ taps: [4000], bpm: null })
  })

  it('fades, titles, rates and footprints', () => {
    expect([fadeFromText('1500'), fadeFromText(''), fadeFromText('x'), fadeFromText('-3'), fadeFromText('12,6')]).toEqual([1000, null, null, 0, 13])
    expect(tempoTitle(120, 95.5)).toBe('120 → 95.5 BPM')
    expect([sampleRateLabel(96000), sampleRateLabel(22050), sampleRateLabel(48000)]).toEqual(['96 000 Hz', '22 050 Hz', '48 000 Hz'])
    expect(tempoFootprint([{ kind: 'audio', clips: [1, 2] }, { kind: 'instrument', clips: [1] }, { kind: 'audio', clips: [] }])).toEqual({ clips: 2, tracks: 1 })
  })
})

describe('audio settings', () => {
  const hw = [
    { host: 'null', id: 'n', name: 'None', outputs: 2, inputs: 2, busy: false },
    { host: 'ALSA', id: 'a', name: 'Card', outputs: 2, inputs: 0, busy: false },
    { host: 'ALSA', id: 'b', name: 'Mic', outputs: 0, inputs: 1, busy: false },
    { host: 'ALSA', id: 'c', name: 'Busy', outputs: 2, inputs: 2, busy: true },
    { host: 'JACK', id: 'j', name: 'Jack', outputs: 8, inputs: 8, busy: false },
  ]

  it('preselects the remembered card while the engine is on its null device', () => {
    expect(chosenDevice({ host: 'null', remembered_host: 'ALSA', remembered_output: 'a', remembered_input: null })).toEqual({ driver: 'ALSA', output: 'a', input: null })
    expect(chosenDevice({ host: 'JACK', output_device_id: 'j', input_device_id: 'j', remembered_host: 'ALSA' })).toEqual({ driver: 'JACK', output: 'j', input: 'j' })
    expect(chosenDevice({ host: 'JACK', device_lost: 'Card', remembered_host: 'ALSA', remembered_output: 'a' }).driver).toBe('ALSA')
    expect(chosenDevice({ host: '' }).driver).toBe('')
  })

  it('never offers the null host or busy devices', () => {
    expect(driversOf(hw)).toEqual(['ALSA', 'JACK'])
    expect(outputsOf(hw, 'ALSA').map((d) => d.id)).toEqual(['a'])
    expect(inputsOf(hw, 'ALSA').map((d) => d.id)).toEqual(['b'])
  })

  it('reports the buffer with or without a preferred size', () => {
    expect(bufferMessage({ api: 'ALSA', note: 'shared' })).toEqual({ text: 'ALSA — shared' })
    expect(bufferMessage({ driver: 'ALSA', preferred: 256, ms: 5.3 })).toEqual({ key: 'app.buffer', params: { driver: 'ALSA', samples: 256, ms: 5.3, min: '', max: '', note: '' } })
  })
})

describe('menus', () => {
  const t = (key: string) => ({ 'key.space': 'Space', 'app.track_default_stereo': 'Stereo', 'app.track_default_audio': 'Audio', 'app.track_default_instrument': 'Instrument' })[key] ?? key

  it('labels shortcuts with the first key, or all of them', () => {
    expect(shortcutLabel('play', t)).toBe('Space')
    expect(shortcutLabel('redo', t, true)).toBe('Ctrl+Y · Ctrl+Shift+Z')
    expect(shortcutLabel('nothing', t)).toBe('')
  })

  it('the audio menu is a button; exports wait for the running one', () => {
    const audio = MENUS.find((m) => m.id === 'audio')!
    expect(audio).toMatchObject({ items: [], button: 'audio-settings' })
    expect(itemEnabled('export-wav', { exportBusy: true, canRecordZone: false, hasSong: true })).toBe(false)
    expect(itemEnabled('export-wav', { exportBusy: false, canRecordZone: false, hasSong: true })).toBe(true)
    expect(itemEnabled('record-zone', { exportBusy: false, canRecordZone: false, hasSong: true })).toBe(false)
  })

  it('proposes the first free default track name', () => {
    expect(defaultTrackName(TRACK_TYPES['new-track-stereo']!, ['Stereo 1', 'Audio 1'], t)).toBe('Stereo 2')
    expect(defaultTrackName(TRACK_TYPES['new-track-instrument']!, [], t)).toBe('Instrument 1')
    expect(defaultTrackName(TRACK_TYPES['new-track-mono']!, ['Audio 1', 'Audio 3'], t)).toBe('Audio 2')
  })
})

describe('side panel', () => {
  it('routing: kinds, choices, pairs and the two-inputs warning', () => {
    expect([routingKind({ name: 'a', kind: 'instrument', channels: 2 }), routingKind({ name: 'a', channels: 2 }), routingKind({ name: 'a' })]).toEqual(['instrument', 'stereo', 'mono'])
    expect([inputChoices(1), inputChoices(8), inputChoices(40)].map((c) => c.length)).toEqual([2, 8, 16])
    expect([monoInput({ name: 'a', input: 3 }), monoInput({ name: 'a', input: null }), monoInput({ name: 'a', kind: 'instrument', input: 2 })]).toEqual([3, 1, 0])
    expect([stereoPair({ name: 'a', input: 3 }), stereoPair({ name: 'a', input: 3, input_right: 7 }), stereoPair({ name: 'a' })]).toEqual([[3, 4], [3, 7], [1, 2]])
    expect(pairChange(2, 2)).toBeNull()
    expect(pairChange(1, 3)).toEqual({ input: 1, input_right: 3 })
    expect([needsTwoInputs([1, 2], 1), needsTwoInputs([1, 2], 2)]).toEqual([true, false])
    expect([largestInputs([{ inputs: 2 }, { inputs: 8 }]), largestInputs([]), largestInputs('x')]).toEqual([8, 0, 0])
  })

  it('takes: groups in arrival order, the filter, the play button and the waveform', () => {
    const takes = [
      { track: 'b', take: 1, file: 'takes/b1.wav', date: '2026-12-19T10:30:00' }, { track: 'a', take: 2, file: 'takes/a2.wav' }, { track: 'b', take: 3, file: 'x/b3.wav' },
    ]
    expect(groupPreviews(takes, '').map((g) => [g.track, g.previews.length])).toEqual([['b', 2], ['a', 1]])
    expect(groupPreviews(takes, 'B3.WAV #3').map((g) => g.previews.map((p) => p.take))).toEqual([[3]])
    expect(groupPreviews(takes, '10:30').map((g) => g.track)).toEqual(['b'])
    const row = takes[0]!
    expect([auditionAction(row, null), auditionAction(row, { track: 'b', take: 1, playing: true }), auditionAction(row, { track: 'b', take: 1, playing: false })]).toEqual(['play', 'stop', 'resume'])
    expect([waveformWidth(2), waveformWidth(100)]).toEqual([20, 300])
    const columns = waveformColumns([0, 0.5, 1, 0.25], 2)
    expect(columns).toEqual([6, 12])
  })
})
