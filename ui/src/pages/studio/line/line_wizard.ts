// The line wizard's controller: separate a clip, isolate one line in a stem, transcribe it, create the tracks.
// Every request kind carries a sequence number: an answer (or error) that is not the latest of its kind is
// dropped, and so are all answers that were asked before the wizard was reset.
import { reactive } from 'vue'
import { ApiError } from '@/shared/api/errors'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import { cutName, parsePitch, suggestionKey, validRange } from './line_notes'

type Loose = Record<string, unknown>

export type Step = 'separate' | 'line' | 'transcribe' | 'create'
export type Source = 'isolated' | 'stem' | 'original' | 'midi' | 'midi_line' | 'line'

export interface Stem { name: string; empty: boolean; rms_dbfs: number | null }
export interface Separation { stems: Stem[]; reused: boolean; device: string; duration_s: number }
export interface Suggestion { low_hz: number; high_hz: number }
export interface Analysis { stem: string; rows: number; cols: number; spectrogram: number[]; suggestions: Suggestion[] }
export interface Isolation {
  curve: { f0_hz: number[]; hop_s: number }
  report: { low_hz: number; high_hz: number; line_present: number }
  tuning_semitones: number
}
export interface LineNote { start_beat: number; duration_beats: number; start_s: number; end_s: number; pitch: number; velocity: number }
export interface Transcription {
  notes: LineNote[]; position_bar?: number | null; length_bars?: number | null; bpm?: number | null
  report: { repeated_kept?: number; ornaments?: number; repitched?: number; sounding_without_note?: number }
}

export interface Settings {
  quality: 'fast' | 'careful'
  method: 'follow' | 'band'
  lowHz: number
  highHz: number
  gapFill: boolean
  notes: 'both' | 'basic_pitch' | 'curve'
  tuning: 'measured' | 'a440'
  repeated: 'keep' | 'merge'
  ornaments: 'grace' | 'drop'
  legato: boolean
  division: 2 | 3 | 4
  strength: 0 | 0.5 | 1
}

export const DEFAULT_SETTINGS: Settings = {
  quality: 'fast', method: 'follow', lowHz: 0, highHz: 0, gapFill: true, notes: 'both', tuning: 'measured',
  repeated: 'keep', ornaments: 'grace', legato: true, division: 4, strength: 1,
}
const ISOLATION_KEYS: (keyof Settings)[] = ['method', 'lowHz', 'highHz', 'gapFill']
const TRANSCRIPTION_KEYS: (keyof Settings)[] = ['notes', 'tuning', 'repeated', 'ornaments', 'legato', 'division', 'strength']
export const SETTLE_MS = 400

/** A clip as the session info gives it: its number and its 1-based bars. */
export interface ClipEntry { n: number; fromBar: number; toBar: number }
export interface WizardTarget { track: string; clip: number; clips: ClipEntry[] }

export interface LineApi {
  separateLine(song: string, track: string, clip: number, quality: string): Promise<unknown>
  analyseLine(song: string, track: string, clip: number, stem: string): Promise<unknown>
  isolateLine(song: string, track: string, clip: number, body: Loose): Promise<unknown>
  transcribeLine(song: string, track: string, clip: number, body: Loose): Promise<unknown>
  previewLine(song: string, track: string, clip: number, body: Loose): Promise<unknown>
  applyLine(song: string, track: string, clip: number, body: Loose): Promise<unknown>
  auditionStop(): Promise<unknown>
}

export interface WizardHost {
  api: LineApi
  song(): string
  /** The song's tracks as the session has them. */
  tracks(): { name: string; clips?: { n?: number; from_bar?: number; to_bar?: number }[] }[]
  /** Reloads the session after an apply. */
  reload(): Promise<void>
}

type Kind = 'separate' | 'analyse' | 'isolate' | 'transcribe' | 'apply'
const STALE = Symbol('stale')

export function createLineWizard(host: WizardHost) {
  const state = reactive({
    open: false,
    step: 'separate' as Step,
    target: null as WizardTarget | null,
    noClip: false,
    trackName: '',
    addAudio: false,
    result: null as { instrument_track?: string | null; audio_track?: string | null; notes: number; from: number; to: number } | null,
    busy: false,
    error: '',
    engineMissing: false,
    separation: null as Separation | null,
    selectedStem: null as string | null,
    analysis: null as Analysis | null,
    isolation: null as Isolation | null,
    transcription: null as Transcription | null,
    transcribing: false,
    settings: { ...DEFAULT_SETTINGS } as Settings,
    suggestionIndex: 0,
    preview: { source: 'isolated' as Source, loop: true, playing: false, busy: false },
  })

  const seq: Record<Kind, number> = { separate: 0, analyse: 0, isolate: 0, transcribe: 0, apply: 0 }
  const inflight = new Set<Kind>()
  let settle: ReturnType<typeof setTimeout> | undefined
  // An isolation setting changed since the last isolation.
  let isolationStale = false

  function fail(failure: unknown): void {
    if (failure instanceof ApiError && failure.code === 'line.engine_required') state.engineMissing = true
    state.error = errorMessage(failure) || String(failure)
  }

  /** Runs one request of a kind; an answer or error that is no longer the latest gives STALE and changes nothing. */
  async function ask<T>(kind: Kind, task: () => Promise<unknown>): Promise<T | typeof STALE> {
    const n = ++seq[kind]
    inflight.add(kind)
    state.busy = true
    try {
      const answer = await task()
      return n === seq[kind] ? (answer as T) : STALE
    } catch (failure) {
      if (n === seq[kind]) fail(failure)
      return STALE
    } finally {
      if (n === seq[kind]) {
        inflight.delete(kind)
        state.busy = inflight.size > 0
      }
    }
  }

  /** Drops every request in flight. */
  function supersedeAll(): void {
    for (const k of Object.keys(seq) as Kind[]) seq[k]++
    inflight.clear()
    state.busy = false
    state.transcribing = false
    cancelSettle()
  }

  const ref = () => state.target!
  const song = () => host.song()

  function resetWork(): void {
    supersedeAll()
    state.step = 'separate'
    state.trackName = ''
    state.addAudio = false
    state.error = ''
    state.engineMissing = false
    state.separation = null
    state.selectedStem = null
    state.analysis = null
    state.isolation = null
    state.transcription = null
    state.settings = { ...DEFAULT_SETTINGS }
    state.suggestionIndex = 0
    resetPreview('isolated')
  }

  function clipsOf(track: string): ClipEntry[] {
    const t = host.tracks().find((x) => x.name === track)
    return (t?.clips ?? []).map((c, i) => ({ n: typeof c.n === 'number' ? c.n : i + 1, fromBar: c.from_bar ?? 1, toBar: c.to_bar ?? c.from_bar ?? 1 }))
      .sort((a, b) => a.n - b.n)
  }

  function openDialog(track: string, clip: number | null): void {
    const clips = clipsOf(track)
    resetWork()
    state.result = null
    state.open = true
    state.noClip = clips.length === 0
    const chosen = clips.find((c) => c.n === clip) ?? clips[0]
    state.target = { track, clip: chosen?.n ?? 0, clips }
    if (chosen) void separate()
  }

  function close(): void {
    void stop()
    supersedeAll()
    state.open = false
  }

  function closeResult(): void {
    state.result = null
  }

  function setClip(n: number): void {
    if (!state.target || !state.target.clips.some((c) => c.n === n)) return
    const target = { ...state.target, clip: n }
    resetWork()
    state.target = target
    void separate()
  }

  async function separate(): Promise<void> {
    if (!state.target || state.noClip) return
    const t = ref()
    const answer = await ask<Separation>('separate', () => host.api.separateLine(song(), t.track, t.clip, state.settings.quality))
    if (answer === STALE) return
    state.separation = answer
    const stems = answer.stems ?? []
    const keep = stems.find((s) => s.name === state.selectedStem && !s.empty)
    state.selectedStem = keep ? keep.name : (stems.find((s) => !s.empty)?.name ?? null)
  }

  function setQuality(quality: Settings['quality']): void {
    if (quality === state.settings.quality || state.busy) return
    state.settings.quality = quality
    state.analysis = null
    state.isolation = null
    state.transcription = null
    state.suggestionIndex = 0
    void separate()
  }

  function chooseStem(name: string): void {
    const stem = state.separation?.stems.find((s) => s.name === name)
    if (!stem || stem.empty) return
    state.selectedStem = name
    if (state.step === 'separate') void goLine()
  }

  const rangeOk = () => validRange(state.settings.lowHz, state.settings.highHz)

  async function ensureAnalysis(): Promise<boolean> {
    const stem = state.selectedStem
    if (!stem) return false
    if (state.analysis?.stem === stem) return true
    const t = ref()
    const answer = await ask<Analysis>('analyse', () => host.api.analyseLine(song(), t.track, t.clip, stem))
    if (answer === STALE) return false
    state.analysis = { ...answer, stem: answer.stem ?? stem }
    state.suggestionIndex = 0
    const first = answer.suggestions?.[0]
    if (!rangeOk() && first) {
      state.settings.lowHz = first.low_hz
      state.settings.highHz = first.high_hz
    }
    return true
  }

  function isolationBody(): Loose {
    const s = state.settings
    return {
      stem: state.selectedStem, mode: s.method, low_hz: s.lowHz, high_hz: s.highHz,
      gap_low_hz: s.method === 'follow' && s.gapFill ? s.lowHz * 0.69 : null,
    }
  }

  async function isolate(): Promise<boolean> {
    if (!rangeOk() || !state.selectedStem) return false
    const t = ref()
    const body = isolationBody()
    isolationStale = false
    const answer = await ask<Isolation>('isolate', () => host.api.isolateLine(song(), t.track, t.clip, body))
    if (answer === STALE) return false
    state.isolation = answer
    return true
  }

  async function transcribe(): Promise<void> {
    if (!rangeOk() || !state.selectedStem) return
    const s = state.settings
    const t = ref()
    const body = {
      stem: state.selectedStem, low_hz: s.lowHz, high_hz: s.highHz, method: s.notes, tuning: s.tuning,
      repeated: s.repeated, ornaments: s.ornaments, legato: s.legato, division: s.division, strength: s.strength,
    }
    state.transcribing = true
    const answer = await ask<Transcription>('transcribe', () => host.api.transcribeLine(song(), t.track, t.clip, body))
    if (answer === STALE) return
    state.transcribing = false
    state.transcription = answer
  }

  async function goLine(): Promise<void> {
    if (!state.selectedStem) return
    state.step = 'line'
    resetPreview('isolated')
    if (!(await ensureAnalysis())) return
    if (rangeOk()) await isolate()
  }

  async function goTranscribe(): Promise<void> {
    if (!rangeOk()) {
      state.error = translate('line.range_invalid')
      return
    }
    // A settings change still waiting to settle is carried out here, once.
    cancelSettle()
    state.step = 'transcribe'
    resetPreview('midi_line')
    if (!(await ensureAnalysis())) return
    if ((isolationStale || !state.isolation) && !(await isolate())) return
    await transcribe()
  }

  function goCreate(): void {
    cancelSettle()
    state.step = 'create'
    resetPreview('isolated')
    const count = state.analysis?.suggestions?.length ?? 0
    const name = `${state.target?.track ?? ''} - ${translate(suggestionKey(state.suggestionIndex, count))}`
    state.trackName = cutName(name)
  }

  function goBack(): void {
    cancelSettle()
    if (state.step === 'create') {
      state.step = 'transcribe'
      resetPreview('midi_line')
    } else {
      state.step = 'line'
      resetPreview('isolated')
    }
  }

  function cancelSettle(): void {
    if (settle !== undefined) clearTimeout(settle)
    settle = undefined
  }

  function schedule(): void {
    cancelSettle()
    settle = setTimeout(() => {
      settle = undefined
      if (state.step === 'line') void isolate()
      else if (state.step === 'transcribe') void rerunTranscription()
    }, SETTLE_MS)
  }

  async function rerunTranscription(): Promise<void> {
    if ((isolationStale || !state.isolation) && !(await isolate())) return
    await transcribe()
  }

  /** Merges a settings patch; a patch that makes the range invalid is refused and changes nothing. */
  function update(patch: Partial<Settings>): boolean {
    const merged = { ...state.settings, ...patch }
    const touchesRange = 'lowHz' in patch || 'highHz' in patch
    if (touchesRange && !validRange(merged.lowHz, merged.highHz)) {
      state.error = translate('line.range_invalid')
      return false
    }
    state.error = ''
    // Only what actually changes counts as a change.
    const keys = (Object.keys(patch) as (keyof Settings)[]).filter((k) => patch[k] !== state.settings[k])
    state.settings = merged
    const isolation = keys.some((k) => ISOLATION_KEYS.includes(k))
    const transcription = keys.some((k) => TRANSCRIPTION_KEYS.includes(k))
    if (isolation) isolationStale = true
    if ((state.step === 'line' && isolation) || (state.step === 'transcribe' && (isolation || transcription))) schedule()
    return true
  }

  function setPitch(field: 'lowHz' | 'highHz', text: string): boolean {
    const hz = parsePitch(text)
    if (hz === null) {
      state.error = translate('line.range_invalid')
      return false
    }
    return update({ [field]: hz } as Partial<Settings>)
  }

  function applySuggestion(index: number): void {
    const s = state.analysis?.suggestions?.[index]
    if (!s) return
    state.suggestionIndex = index
    state.settings = { ...state.settings, lowHz: s.low_hz, highHz: s.high_hz }
    isolationStale = true
    state.error = ''
    if (state.step === 'line' || state.step === 'transcribe') schedule()
  }

  async function apply(body: Loose): Promise<boolean> {
    const t = ref()
    const answer = await ask<Loose>('apply', () => host.api.applyLine(song(), t.track, t.clip, body))
    if (answer === STALE) return false
    const notes = Array.isArray(body.notes) ? body.notes.length : 0
    const from = typeof body.position_bar === 'number' ? body.position_bar : 0
    const length = typeof body.length_bars === 'number' ? body.length_bars : 0
    await stop()
    supersedeAll()
    state.open = false
    try {
      await host.reload()
    } catch {
      // The result stands; the next load shows it.
    }
    state.result = {
      instrument_track: (answer?.instrument_track as string | null | undefined) ?? null,
      audio_track: (answer?.audio_track as string | null | undefined) ?? null,
      notes, from, to: from + length,
    }
    return true
  }

  async function create(): Promise<void> {
    const tr = state.transcription
    if (!tr || tr.notes.length === 0) {
      state.error = translate('line.no_notes')
      return
    }
    await apply({
      track_name: state.trackName.trim(),
      notes: tr.notes.map((n) => ({ start_beat: n.start_beat, duration_beats: n.duration_beats, pitch: n.pitch, velocity: n.velocity })),
      add_audio: state.addAudio,
      position_bar: tr.position_bar ?? null,
      length_bars: tr.length_bars ?? null,
    })
  }

  async function createAudioOnly(): Promise<void> {
    await apply({ track_name: '', notes: [], add_audio: true })
  }

  // Preview.
  function resetPreview(source: Source): void {
    if (state.preview.playing) void stop()
    state.preview.source = source
  }

  function setSource(source: Source): void {
    resetPreview(source)
  }

  async function play(): Promise<void> {
    if (state.preview.busy || !state.target) return
    state.preview.busy = true
    const t = ref()
    const source = state.preview.source
    try {
      const answer = (await host.api.previewLine(song(), t.track, t.clip, {
        what: source === 'line' ? 'isolated' : source,
        stem: state.selectedStem,
        notes: (state.transcription?.notes ?? []).map((n) => ({ start_s: n.start_s, end_s: n.end_s, pitch: n.pitch, velocity: n.velocity })),
        loop: state.preview.loop,
      })) as { played?: boolean } | null
      state.preview.playing = !!answer?.played
    } catch (failure) {
      fail(failure)
    } finally {
      state.preview.busy = false
    }
  }

  async function stop(): Promise<void> {
    const was = state.preview.playing
    state.preview.playing = false
    if (!was) return
    try {
      await host.api.auditionStop()
    } catch (failure) {
      fail(failure)
    }
  }

  return {
    state, openDialog, close, closeResult, setClip, chooseStem, setQuality, goLine, goTranscribe, goBack, goCreate,
    update, setPitch, applySuggestion, create, createAudioOnly, play, stop, setSource,
  }
}

export type LineWizard = ReturnType<typeof createLineWizard>
