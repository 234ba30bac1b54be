// studioApi: every page action as a session edit, an engine call or a backend request.
import { editForSession, engineCall, engineCommand, engineQuery, engineState, expectData, expectDone, getOffThread, http, sendOffThread, studioEdit, type FetchResult, type Sender } from './client'
import { preferences } from './client'
import { keyedFromMessage } from './errors'
import { keyedFetch } from './page_key'
import { sendFile, type UploadProgress } from './file_upload'
import type { Edit, Preferences } from './paths'
import type { studioPaths } from './studio_paths'
import type { PluginEntry, Preset, PresetAnswer, Session, SessionInsert } from '../inserts/insert_store'

type Loose = Record<string, unknown>
type Id = string | number
type Method = 'GET' | 'POST' | 'PATCH' | 'DELETE'

/** Drops absent members, so that they are left out of the JSON. */
function present(fields: Loose): Loose {
  return Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined))
}

function request(method: Method, path: keyof studioPaths, params: { path?: Loose; query?: Loose } = {}, body?: unknown): Promise<FetchResult> {
  const call = http[method] as unknown as (path: string, init: unknown) => Promise<FetchResult>
  return call(path, { params: { path: params.path, query: params.query }, ...(body === undefined ? {} : { body }) })
}

const get = <T = unknown>(path: keyof studioPaths, params?: { path?: Loose; query?: Loose }) => expectData<T>(request('GET', path, params))
const post = <T = unknown>(path: keyof studioPaths, pathParams: Loose = {}, body: unknown = {}) =>
  expectData<T>(request('POST', path, { path: pathParams }, body), 'POST')

/** POSTs a file as it is, with no content type of its own. */
async function upload<T>(url: string, file: Blob): Promise<T> {
  return expectData<T>((async () => {
    const response = await keyedFetch(url, { method: 'POST', body: await file.arrayBuffer() })
    let data: unknown
    let error: unknown
    try {
      const text = await response.text()
      const parsed = text === '' ? undefined : JSON.parse(text)
      if (response.ok) data = parsed
      else error = parsed
    } catch {
      // A body that is no JSON.
    }
    return { data, error, response }
  })(), 'POST')
}

/** A diagnostics request: the answer as it came, or a failure with its text (else its status text). */
async function diagnosticsRequest(kind: 'report' | 'archive' | 'send', options: Loose): Promise<Response> {
  const response = await keyedFetch(`/api/diagnostics/${kind}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(options) })
  if (response.ok) return response
  let text = ''
  try {
    text = await response.text()
  } catch {
    text = ''
  }
  throw new Error(text || response.statusText || String(response.status))
}

const enc = encodeURIComponent
const edit = (family: string, op: string, fields: Loose = {}): Edit => ({ family, op, ...present(fields) })
const session = <T = Loose>(song: string, family: string, op: string, fields: Loose = {}) => editForSession<T>(song, edit(family, op, fields))
const read = <T = unknown>(song: string | null, what: string, fields: Loose = {}, sender?: Sender) =>
  studioEdit<T>(song, { family: 'read', what, ...present(fields) }, undefined, sender)
const isEmpty = (v: unknown) => v === null || v === undefined || (typeof v === 'object' && Object.keys(v as object).length === 0)

async function info<T = Loose>(song: string, sender?: Sender): Promise<T> {
  const answer = await read<T>(song, 'info', {}, sender)
  if (answer === null || answer === undefined) throw new Error('no session info for ' + song)
  return answer
}

/** A list answer, bare or under its key. */
function listOf<T>(answer: unknown, key: string): T[] {
  if (Array.isArray(answer)) return answer as T[]
  const inner = answer && typeof answer === 'object' ? (answer as Loose)[key] : undefined
  return Array.isArray(inner) ? (inner as T[]) : []
}

export interface ClipRef { track: string; n: number }
export interface PeaksAnswer { pps?: number; tracks?: Loose; duration_s?: number; [member: string]: unknown }

const PEAK_WINDOW_S = 30
const peakCache = new Map<string, PeaksAnswer>()

const clipNumber = (entry: unknown, i: number) => {
  const n = entry && typeof entry === 'object' ? (entry as Loose).n : undefined
  return typeof n === 'number' ? n : i + 1
}

// A windowed answer holds only the clips in its window: they take the place
// of the same clips (by number) and the track's other clips stay.
function mergeClips(base: unknown, more: unknown): unknown {
  if (!Array.isArray(base) || !Array.isArray(more)) return more
  const byNumber = new Map<number, unknown>()
  base.forEach((entry, i) => byNumber.set(clipNumber(entry, i), entry))
  more.forEach((entry, i) => byNumber.set(clipNumber(entry, i), entry))
  return [...byNumber.entries()].sort((a, b) => a[0] - b[0]).map(([, entry]) => entry)
}

export function mergePeaks(base: PeaksAnswer, more: PeaksAnswer): PeaksAnswer {
  const tracks: Loose = { ...(base.tracks ?? {}) }
  for (const [name, clips] of Object.entries((more.tracks ?? {}) as Loose))
    tracks[name] = name in tracks ? mergeClips(tracks[name], clips) : clips
  return {
    ...base,
    pps: more.pps,
    tracks,
    duration_s: Math.max(base.duration_s ?? 0, more.duration_s ?? 0),
  }
}

async function cachedPeaks(key: string, load: () => Promise<PeaksAnswer>): Promise<PeaksAnswer> {
  const hit = peakCache.get(key)
  if (hit) return hit
  const answer = await load()
  peakCache.set(key, answer)
  return answer
}

type Options = Loose

export const studioApi = {
  // Songs and history
  async sessions(): Promise<unknown[]> {
    const detail = await read<{ found?: unknown[] } | null>(null, 'songs')
    return detail?.found ?? []
  },
  async sessionSummaries(): Promise<unknown[]> {
    return (await read<unknown[] | null>(null, 'summaries')) ?? []
  },
  createSession: (name: string, location?: string) =>
    editForSession(name, edit('song', 'create', { name, bpm: 120, sample_rate: 48000, location })),
  updateSettings: (song: string, s: { bpm?: number; sample_rate?: number; time_signature?: string; key?: string; auto_fade_in_ms?: number; auto_fade_out_ms?: number; audio_follows?: boolean }) =>
    session(song, 'project', 'settings', s),
  async duplicateSession(song: string, name: string) {
    await studioEdit(song, edit('song', 'duplicate', { name, source: '' }))
    return info(name)
  },
  async deleteSession(song: string) {
    const detail = await studioEdit(song, edit('song', 'delete', { name: song, index: '', root: '' }))
    return isEmpty(detail) ? { deleted: song } : detail
  },
  session: (song: string) => info(song),
  /** `session` with the large answer downloaded and decoded off the page's thread. */
  sessionOffThread: (song: string) => info(song, sendOffThread),
  undo: (song: string) => editForSession(song, { family: 'history', direction: 'undo' }),
  redo: (song: string) => editForSession(song, { family: 'history', direction: 'redo' }),
  marker: (song: string, action: string, name: string, bar: number) => session(song, 'project', 'marker', { action, name, bar }),
  period: (song: string, action: string, name: string, o: { new_name?: string; start?: number; end?: number } = {}) =>
    session(song, 'project', 'period', { action, name, new_name: o.new_name, start: o.start, end: o.end }),
  batch: (song: string, edits: Edit[]) => editForSession(song, { family: 'batch', edits } as Edit),

  // Clips and tracks
  moveClips: (song: string, clips: ClipRef[], delta: number) =>
    session(song, 'clips', 'move', { clips: clips.map(({ track, n }) => ({ track, n })), delta_bars: delta }),
  pasteClips: (song: string, clips: (ClipRef & { kind: string })[], bar: number, target?: string | null) =>
    session(song, 'clips', 'paste', { clips: clips.map(({ track, n, kind }) => ({ track, n, kind })), position_bar: bar, target_track: target ?? null }),
  place: (song: string, track: string, source_track: string, take: number, bar: number) =>
    session(song, 'clips', 'place', { track, source_track, take, position_bar: bar }),
  clip: (song: string, track: string, n: number, action: string, o: Options = {}) =>
    session(song, 'clips', 'clip', {
      track, action, clip: n, position_bar: o.position_bar, left_bar: o.left_bar, right_bar: o.right_bar, gain_db: o.gain_db,
      fade_in_ms: o.fade_in_ms, fade_out_ms: o.fade_out_ms, take: o.take, times: o.times, clip_name: o.name, target_track: o.target_track,
    }),
  async chooseLap(song: string, track: string, take: number, lap: number) {
    const detail = await studioEdit(song, edit('clips', 'choose_lap', { track, take, lap }))
    return isEmpty(detail) ? { track, take, lap_on_top: lap, playback_updated: false } : detail
  },
  comp: (song: string, track: string, a: number, b: number, blocks: [number, number, string][]) => session(song, 'clips', 'comp', { track, a, b, blocks }),
  zone: (song: string, track: string, start_bar: number, end_bar: number, mode: string) => session(song, 'clips', 'zone', { track, start_bar, end_bar, mode }),
  async join(song: string, track: string, clip: number) {
    const detail = await studioEdit<{ method?: string } | null>(song, edit('clips', 'join', { track, clip }))
    if (detail && typeof detail.method === 'string' && detail.method !== 'needs_mix') {
      return { ...(await info(song)), join: { track, clip, method: detail.method } }
    }
    return post('/api/session/{song}/track/{track}/clip/{clip}/join', { song, track, clip })
  },
  configure: (song: string, name: string, settings: Loose) => session(song, 'tracks', 'configure', { ...settings, name }),
  track: (song: string, name: string, action: string, new_name?: string, position?: number) =>
    session(song, 'tracks', 'action', { name, action, new_name, position }),
  addTrack: (song: string, name: string, o: { kind?: string; channels?: number; input?: number | null } = {}) =>
    session(song, 'tracks', 'add', { name, kind: o.kind ?? 'audio', channels: o.channels ?? 1, input: o.input ?? null }),
  async splitStereo(song: string, track: string) {
    const detail = await studioEdit<{ left?: string; right?: string } | null>(song, edit('tracks', 'split_stereo', { name: track }))
    return { ...(await info(song)), split: { left: detail?.left ?? `${track}_L`, right: detail?.right ?? `${track}_R` } }
  },
  folder: (song: string, action: string, name: string, new_name?: string) => session(song, 'tracks', 'folder', { action, name, new_name }),
  reorder: (song: string, member_ids: Id[], before_id?: Id, after_id?: Id) => session(song, 'tracks', 'reorder', { member_ids, before_id, after_id }),
  configureMaster: (song: string, gain_db: number) => session(song, 'tracks', 'master_gain', { gain_db }),
  bounceTrack: (song: string, track: string) => post('/api/session/{song}/track/{track}/bounce', { song, track }),
  async freezeTrack(song: string, track: string, frozen: boolean) {
    const freeze = () => post<Loose>('/api/session/{song}/track/{track}/freeze', { song, track }, { frozen })
    if (frozen) return freeze()
    const result = await editForSession<Loose>(song, edit('tracks', 'freeze', { name: track, file: null }), async () => {
      const answer = await freeze()
      if (!answer || !('session' in answer)) throw new Error(typeof answer?.error === 'string' ? answer.error : 'freeze gave no session')
      return answer.session as Loose
    })
    return { id: '', song, track, action: 'freeze', state: 'done', progress: 1, session: result }
  },
  renderJob: (job: string) => get('/api/render/jobs/{job}', { path: { job } }),
  clipLevels: (song: string, track: string) => read<{ clips?: unknown[] } | null>(song, 'clip_levels', { track }),
  async clipWarp(song: string, track: string, clip: number) {
    const d = (await read<{ markers?: [number, number][]; added?: number[]; ignored?: number[] } | null>(song, 'clip_warp', { track, clip })) ?? {}
    return { markers: d.markers ?? [], added: d.added ?? [], ignored: d.ignored ?? [] }
  },
  warp: (song: string, track: string, clip: number, markers: [number, number][], added: number[], ignored: number[]) =>
    session(song, 'clips', 'warp', { track, clip, markers, added, ignored }),
  diagnosticsReport: async (options: Loose) => (await diagnosticsRequest('report', options)).json() as Promise<Loose>,
  diagnosticsArchive: async (options: Loose) => (await diagnosticsRequest('archive', options)).blob(),
  diagnosticsSend: async (options: Loose) => (await diagnosticsRequest('send', options)).json() as Promise<Loose>,
  cancelRenderJob: (job: string) => post('/api/render/jobs/{job}/cancel', { job }),
  normalize: (song: string, track: string, body: Loose) => post('/api/session/{song}/track/{track}/normalize', { song, track }, body),
  cutSilences: (song: string, track: string, options: Loose) => post('/api/session/{song}/track/{track}/cut', { song, track }, options),
  laps: (song: string, track: string, take: number) => get('/api/session/{song}/track/{track}/take/{take}/laps', { path: { song, track, take } }),
  clipDetail: (song: string, track: string, clip: number, subdivision: number | string) =>
    get('/api/session/{song}/track/{track}/clip/{clip}/detail', { path: { song, track, clip }, query: { subdivision, pps: 400 } }),
  transform: (song: string, track: string, clip: number, body: Loose) => post('/api/session/{song}/track/{track}/clip/{clip}/transform', { song, track, clip }, body),
  comping: (song: string, track: string, start_bar: number, end_bar: number, apply: boolean) =>
    post('/api/session/{song}/track/{track}/comping', { song, track }, { start_bar, end_bar, phrase_bars: 2, apply }),
  compingClip: (song: string, track: string, clip: number, apply: boolean) =>
    post('/api/session/{song}/track/{track}/clip/{clip}/comping', { song, track, clip }, { phrase_bars: 2, apply }),
  importFile: (song: string, file: File, name?: string, progress?: UploadProgress) =>
    expectData(sendFile(`/api/session/${enc(song)}/import?file=${enc(file.name)}${name === undefined ? '' : `&name=${enc(name)}`}`, file, progress), 'POST'),
  previews: (song: string) => get('/api/session/{song}/previews', { path: { song } }),

  // Pitch and line editing
  pitchAnalysis: (song: string, track: string, clip: number) => get('/api/session/{song}/track/{track}/clip/{clip}/pitch', { path: { song, track, clip } }),
  pitchArm: (song: string, track: string, clip: number) => post('/api/session/{song}/track/{track}/clip/{clip}/pitch/arm', { song, track, clip }),
  pitchLive: (song: string, track: string, clip: number, bypass: boolean) => post('/api/session/{song}/track/{track}/clip/{clip}/pitch/live', { song, track, clip }, { bypass }),
  pitchPreview: (song: string, track: string, clip: number, edits: unknown[], play = true) =>
    post('/api/session/{song}/track/{track}/clip/{clip}/pitch/preview', { song, track, clip }, { edits, play }),
  pitchApply: (song: string, track: string, clip: number, edits: unknown[]) => post('/api/session/{song}/track/{track}/clip/{clip}/pitch/apply', { song, track, clip }, { edits }),
  async pitchSave(song: string, track: string, clip: number, key: string | number, scale: string, edits: unknown[]) {
    const result = await studioEdit<unknown>(song, edit('clips', 'pitch', { track, clip, key, scale, edits }),
      () => post('/api/session/{song}/track/{track}/clip/{clip}/pitch', { song, track, clip }, { key, scale, edits }))
    if (result && typeof result === 'object' && 'notes' in result) return result
    return studioApi.pitchAnalysis(song, track, clip)
  },
  separateLine: (song: string, track: string, clip: number, quality: string) => post('/api/session/{song}/track/{track}/clip/{clip}/line/separate', { song, track, clip }, { quality }),
  analyseLine: (song: string, track: string, clip: number, stem: string) => post('/api/session/{song}/track/{track}/clip/{clip}/line/analyse', { song, track, clip }, { stem }),
  isolateLine: (song: string, track: string, clip: number, body: Loose) => post('/api/session/{song}/track/{track}/clip/{clip}/line/isolate', { song, track, clip }, body),
  transcribeLine: (song: string, track: string, clip: number, body: Loose) => post('/api/session/{song}/track/{track}/clip/{clip}/line/transcribe', { song, track, clip }, body),
  previewLine: (song: string, track: string, clip: number, body: Loose) => post('/api/session/{song}/track/{track}/clip/{clip}/line/preview', { song, track, clip }, body),
  applyLine: (song: string, track: string, clip: number, body: Loose) =>
    engineCall('/session/line_apply', { song, track, clip, ...body }, () => post('/api/session/{song}/track/{track}/clip/{clip}/line/apply', { song, track, clip }, body)),

  // MIDI and instruments
  importMidi: (song: string, track: string, file: File, bar = 0) =>
    upload(`/api/session/${enc(song)}/track/${enc(track)}/midi/import?file=${enc(file.name)}&position_bar=${bar}`, file),
  async midiNotes(song: string, track: string, clip: number) {
    const s = await info<{ tracks?: { name: string; midi_clips?: { notes?: unknown[] }[] }[] }>(song)
    return s.tracks?.find((t) => t.name === track)?.midi_clips?.[clip - 1]?.notes ?? []
  },
  writeMidiNotes: (song: string, track: string, clip: number, notes: unknown[], length_bars?: number) => session(song, 'midi', 'content', { track, clip, notes, length_bars }),
  async midiControllers(song: string, track: string, clip: number) {
    return (await read<unknown[] | null>(song, 'midi_controllers', { track, clip })) ?? []
  },
  writeMidiLane: (song: string, track: string, clip: number, lane: { kind: string; number?: number; channel?: number; points: [number, number][] }) =>
    session(song, 'midi', 'lane', { track, clip, kind: lane.kind, number: lane.number, channel: lane.channel, points: lane.points }),
  async midiDrums(song: string, track: string, clip: number, steps_per_beat = 4) {
    const grid = await read(song, 'drum_grid', { track, clip, steps_per_beat })
    if (grid === null || grid === undefined) throw new Error(`no drum grid for clip ${clip} of ${track}`)
    return grid
  },
  setDrumCell: (song: string, track: string, clip: number, cell: { sound: string | number; step: number; velocity: number; steps_per_beat: number }) =>
    session(song, 'midi', 'drum_cell', { track, clip, sound: cell.sound, step: cell.step, velocity: cell.velocity, steps_per_beat: cell.steps_per_beat }),
  quantizeMidiClips: (song: string, clips: ClipRef[], grid: string) => session(song, 'midi', 'quantize', { clips: clips.map((c) => [c.track, c.n]), grid, strength: 100 }),
  moveMidiClips: (song: string, clips: ClipRef[], delta: number) => session(song, 'midi', 'move', { clips: clips.map((c) => [c.track, c.n]), delta_bars: delta }),
  midiClipAction: (song: string, track: string, clip: number, action: string, o: Options = {}) =>
    session(song, 'midi', 'clip', { track, clip, action, position_bar: o.position_bar, left_bar: o.left_bar, right_bar: o.right_bar, times: o.times ?? 1, target_track: o.target_track, name: o.name }),
  setInstrument: (song: string, track: string, instrument: string) => session(song, 'midi', 'instrument', { track, instrument }),
  setInstrumentParam: (song: string, track: string, param: string, value: number) => session(song, 'inserts', 'instrument', { name: track, params: [[param, value]] }),
  samplerKits: (song: string) => get('/api/session/{song}/instrument/kits', { path: { song } }),
  instrumentParams: (song: string, track: string) => get('/api/session/{song}/track/{track}/instrument/params', { path: { song, track } }),
  liveInstrumentParam: (song: string, track: string, param: string, value: number) => post('/api/session/{song}/track/{track}/instrument/live', { song, track }, { param, value }),
  instrumentEditor: (song: string, track: string, action: string) => post('/api/session/{song}/track/{track}/instrument/editor', { song, track }, { action }),
  instrumentEditorStatus: (song: string, track: string) => get('/api/session/{song}/track/{track}/instrument/editor', { path: { song, track } }),
  saveInstrumentPreset: (song: string, track: string, body: Loose = {}) => post('/api/session/{song}/track/{track}/instrument/preset', { song, track }, body),
  previewNote: (song: string, track: string, pitch: number, velocity = 100, duration_ms = 600) =>
    expectDone(request('POST', '/api/session/{song}/track/{track}/midi/preview', { path: { song, track } }, { pitch, velocity, duration_ms })),
  toMidi: (song: string, track: string, body: Loose) => post('/api/session/{song}/track/{track}/to-midi', { song, track }, body),
  generateDrums: (song: string, body: Loose) => post('/api/session/{song}/drums/generate', { song }, body),

  // Inserts and presets
  addInsert: (song: string, track: string, kind: string, path = '') => session<Session>(song, 'inserts', 'add', { name: track, kind, path: path || '' }),
  removeInsert: (song: string, track: string, id: string) => session<Session>(song, 'inserts', 'remove', { name: track, id }),
  moveInsert: (song: string, track: string, id: string, to: number) => session<Session>(song, 'inserts', 'move', { name: track, id, to }),
  configureInsert: (song: string, track: string, id: string, param: string, value: number) => session<Session>(song, 'inserts', 'configure', { name: track, id, params: [[param, value]] }),
  configureInsertMany: (song: string, track: string, id: string, values: Record<string, number>) => session<Session>(song, 'inserts', 'configure', { name: track, id, params: Object.entries(values) }),
  configureInsertKey: (song: string, track: string, id: string, key_track: string | null) => session<Session>(song, 'inserts', 'configure', { name: track, id, key_track }),
  bypassInsert: (song: string, track: string, id: string, bypass: boolean) => session<Session>(song, 'inserts', 'configure', { name: track, id, bypass }),
  configureInsertBand: (song: string, track: string, id: string, band: number, f: { band_type?: string; enabled?: boolean; freq_hz?: number; gain_db?: number; q?: number; slope_db?: number }) =>
    session<Session>(song, 'inserts', 'band', { name: track, id, band, band_type: f.band_type, enabled: f.enabled, freq_hz: f.freq_hz, gain_db: f.gain_db, q: f.q, slope_db: f.slope_db }),
  addInsertBand: (song: string, track: string, id: string) => session<Session>(song, 'inserts', 'bands_add', { name: track, id }),
  removeInsertBand: (song: string, track: string, id: string, band: number) => session<Session>(song, 'inserts', 'bands_remove', { name: track, id, band }),
  switchInsertSlot: (song: string, track: string, id: string, slot: string) => session<Session>(song, 'inserts', 'slot', { name: track, id, slot }),
  copyInsertSlot: (song: string, track: string, id: string) => session<Session>(song, 'inserts', 'slot', { name: track, id, slot: 'copy' }),
  setInsertImpulse: (song: string, track: string, id: string, path: string) => session<Session>(song, 'inserts', 'impulse', { name: track, id, path }),
  plugins: (song: string) => get<PluginEntry[]>('/api/session/{song}/plugins', { path: { song } }),
  rescanPlugins: () => post<PluginEntry[]>('/api/plugins/rescan'),
  trackInserts: (song: string, track: string) => get<SessionInsert[]>('/api/session/{song}/track/{track}/inserts', { path: { song, track } }),
  allLiveInserts: (song: string) => get('/api/session/{song}/inserts/live', { path: { song } }),
  liveInsertParam: (song: string, track: string, id: string, param: string, value: number) => post('/api/session/{song}/track/{track}/inserts/live', { song, track }, { id, param, value }),
  liveBypassInsert: (song: string, track: string, id: string, bypass: boolean) => post('/api/session/{song}/track/{track}/inserts/live-bypass', { song, track }, { id, bypass }),
  compareInsert: (song: string, track: string, from_bar: number, to_bar: number, insert_id: string) =>
    post('/api/session/{song}/track/{track}/inserts/compare', { song, track }, { from_bar, to_bar, insert_id }),
  watchInsertSpectrum: (song: string, track: string, id: string, watch: boolean) => post('/api/session/{song}/track/{track}/inserts/spectrum/watch', { song, track }, { id, watch }),
  insertSpectrum: (song: string, track: string, insert_id: string) => get('/api/session/{song}/track/{track}/inserts/{insert_id}/spectrum', { path: { song, track, insert_id } }),
  soloBand: (song: string, track: string, id: string, band: number | null) => post('/api/session/{song}/track/{track}/inserts/solo-band', { song, track }, { id, band }),
  insertEditor: (song: string, track: string, insert_id: string, action: string) => post('/api/session/{song}/track/{track}/inserts/{insert_id}/editor', { song, track, insert_id }, { action }),
  insertEditorStatus: (song: string, track: string, insert_id: string) => get('/api/session/{song}/track/{track}/inserts/{insert_id}/editor', { path: { song, track, insert_id } }),
  presets: async (kind: string) => listOf<Preset>(await get('/api/presets/effects/{kind}', { path: { kind } }), 'presets'),
  applyPreset: (song: string, track: string, insert_id: string, kind: string, name: string) => post<PresetAnswer>('/api/presets/apply', {}, { song, track, insert_id, kind, name }),
  savePreset: (song: string, track: string, insert_id: string, name: string, overwrite = false) => post<Preset>('/api/presets/save', {}, { song, track, insert_id, name, overwrite }),
  renamePreset: (kind: string, name: string, new_name: string) => expectData(request('PATCH', '/api/presets/rename', {}, { kind, name, new_name }), 'PATCH'),
  deletePreset: (kind: string, name: string) => expectDone(request('DELETE', '/api/presets/effects/{kind}/{name}', { path: { kind, name } })),
  chainPresets: async () => listOf<Preset>(await get('/api/presets/chains'), 'chains'),
  saveChainPreset: (song: string, track: string, name: string, overwrite = false) => post('/api/presets/chains/save', {}, { song, track, name, overwrite }),
  applyChainPreset: (song: string, track: string, name: string, mode = 'replace') => post<PresetAnswer>('/api/presets/chains/apply', {}, { song, track, name, mode }),
  deleteChainPreset: (name: string) => expectDone(request('DELETE', '/api/presets/chains/{name}', { path: { name } })),

  // Mix
  mixMeters: (song: string) => get('/api/session/{song}/mix/meters', { path: { song } }),
  resetMixClip: (song: string, track: string | null) => post('/api/session/{song}/mix/meters/reset', { song }, { track }),
  trackRouting: (song: string, name: string, c: Options) =>
    session(song, 'mix', 'routing', { name, action: c.action, output: c.output, target: c.target, index: c.index, level_db: c.level_db, pre_fader: c.pre_fader }),
  sessionTempo: (song: string, c: Options, audio_follows = false) =>
    session(song, 'mix', 'tempo', { action: c.action, bar: c.bar, bpm: c.bpm, ramp: c.ramp ?? false, numerator: c.numerator, denominator: c.denominator ?? 4, audio_follows }),
  trackAutomation: (song: string, name: string, c: Options) => session(song, 'mix', 'automation', { name, action: c.action, target: c.target, points: c.points ?? [] }),
  async liveTrack(song: string, track: string, v: { gain_db?: number; pan?: number }) {
    await engineCall('/transport/track_live_by_song', present({ song, track, gain_db: v.gain_db, pan: v.pan }))
    return { applied: true }
  },
  async liveMaster(_song: string, gain_db: number) {
    await engineCall('/master/gain', { gain_db })
    return { applied: true }
  },

  // Transport, audition and devices
  transport: () => engineState(),
  play: (r: Loose) => engineCommand('/transport/pass_by_song', r),
  record: (r: Loose) => engineCommand('/transport/batch_by_song', r),
  punch: () => engineCommand('/transport/punch', {}),
  stop: () => engineCommand('/transport/stop', {}),
  metronome: (on: boolean) => engineCommand('/click', { mode: on ? 'on' : 'off', frame: null }),
  armDuringPlayback: (track: string) => engineCommand('/transport/arm_by_song', { track }),
  preview: (since: number) => engineQuery(`/transport/preview_by_name?since=${since}`),
  async locate(seconds: number) {
    const state = await engineState<{ song?: string | null } | null>()
    let rate = 48000
    if (state?.song) {
      const s = await info<{ sample_rate?: number }>(state.song)
      if (typeof s.sample_rate === 'number' && s.sample_rate > 0) rate = s.sample_rate
    }
    return engineCommand('/transport/locate', { frame: Math.round(seconds * rate) })
  },
  async recordArmed(song: string, tracks: string[], start_bar: number, end_bar: number, o: Options = {}) {
    const answer = await engineCall<Loose | null>('/transport/batch_by_song', {
      song, tracks, start_bar, end_bar, count_in_bars: o.count_in_bars ?? 0, takes: o.takes ?? 1, metronome: o.metronome ?? false,
      snapping: o.snapping ?? 'free', loop: o.loop ?? false, silent_count_in: o.silent_count_in ?? false, until_stop: o.until_stop ?? false,
    })
    return answer && typeof answer === 'object' && 'tracks' in answer ? answer : info(song)
  },
  recordPair: (song: string, left: string, right: string, start_bar: number, end_bar: number, o: Options = {}) =>
    studioApi.recordArmed(song, [left, right], start_bar, end_bar, { count_in_bars: o.count_in_bars, takes: o.takes, metronome: o.metronome, snapping: 'free', loop: false, silent_count_in: false }),
  prepareEngine: (song: string) => engineCall('/transport/prepare_by_song', { song }),
  audition: (song: string, track: string, take: number) => engineCommand('/audition/play_by_song', { song, track, take }),
  auditionPause: () => engineCommand('/audition/pause', {}),
  auditionResume: () => engineCommand('/audition/resume_by_song', {}),
  auditionStop: () => engineCommand('/audition/stop', {}),
  inputDevices: () => engineQuery('/hardware/inputs'),
  devices: () => engineQuery('/hardware/devices'),
  buffer: () => engineQuery('/hardware/buffer'),
  async configureDevice(host: string, output: string, input: string) {
    await engineCall('/hardware/device', { host, output, input })
    return { host, output, input }
  },
  monitor: (input: string | null) => engineCommand('/hardware/listen', { input }),
  level: (input: string) => post('/api/hardware/level', {}, { input, seconds: 5 }),
  calibrate: (input: string) => post('/api/hardware/calibrate', {}, { input }),

  // Export, files and application
  async checkExport(song: string, o: Options) {
    const detail = await studioEdit(song, { family: 'read', what: 'export_check', ...present({ root: '', destination: o.destination, name: o.name, stems: o.stems, mix_format: o.format }) },
      () => get('/api/session/{song}/export/check', { path: { song }, query: o }))
    return isEmpty(detail) ? { existing: [] } : detail
  },
  exportMix(song: string, o: Options) {
    const backend = () => post('/api/session/{song}/export', { song }, o)
    // The engine's "write.exists path=<p>" reaches the page as `write.exists` with `params.path`.
    const keyed = (failure: unknown) => Promise.reject(keyedFromMessage(failure))
    if (o.format !== undefined && o.format !== 'wav') return backend().catch(keyed)
    return engineCall('/transport/export_by_song', { song, ...o }, backend).catch(keyed)
  },
  openFolder: (path: string) => post('/api/fs/open-folder', {}, { path }),
  folders: (path?: string) => get('/api/fs/folders', path === undefined ? {} : { query: { path } }),
  makeFolder: (path: string, name: string) => post('/api/fs/mkdir', {}, { path, name }),
  config: () => get('/api/config'),
  startImport: (body: Loose) => post('/api/imports', {}, body),
  importStatus: (job: string) => get('/api/imports/{job}', { path: { job } }),
  components: () => get('/api/components'),
  installComponent: (name: string) => post('/api/components/{name}/install', { name }),
  componentStatus: (job: string) => get('/api/components/jobs/{job}', { path: { job } }),
  setState: (state: unknown) => post('/api/ui/state', {}, state),
  uiState: () => get('/api/ui/state'),
  preferences: (language?: Preferences['language'], theme?: Preferences['theme']) => preferences(present({ language, theme }) as Preferences),

  // Peaks
  peaks: (song: string, pps = 50) =>
    cachedPeaks(`${song}:${pps}`, () => get<PeaksAnswer>('/api/session/{song}/peaks', { path: { song }, query: { pps } })),
  peakWindow(song: string, pps: number, from_s: number, to_s: number) {
    // One entry serves every request inside the same 30 s windows, so ask for the windows' whole span.
    const first = Math.floor(from_s / PEAK_WINDOW_S)
    const last = Math.floor(to_s / PEAK_WINDOW_S)
    return cachedPeaks(`${song}:${pps}:${first}:${last}`, () => get<PeaksAnswer>('/api/session/{song}/peaks', {
      path: { song }, query: { pps, from_s: first * PEAK_WINDOW_S, to_s: (last + 1) * PEAK_WINDOW_S },
    }))
  },
  /** `peaks` (the same cache) with the large answer downloaded and decoded off the page's thread. */
  peaksOffThread: (song: string, pps = 50) =>
    cachedPeaks(`${song}:${pps}`, () => expectData<PeaksAnswer>(getOffThread(`/api/session/${enc(song)}/peaks?pps=${encodeURIComponent(pps)}`))),
  mergePeaks,
  forgetPeaks(song?: string) {
    if (song === undefined) {
      peakCache.clear()
      return
    }
    for (const key of [...peakCache.keys()]) if (key.startsWith(song + ':')) peakCache.delete(key)
  },
}

export type StudioApi = typeof studioApi
