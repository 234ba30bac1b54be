// The pitch editor's state: analyses loaded one clip at a time, corrections per note, saves in
// order, its own undo history, macros, bypass, corrected takes and its own playback cursor.
import { computed, markRaw, reactive } from 'vue'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import {
  CENTRE_DEFAULT, IN_TUNE_CENTS, SPAN_DEFAULT, UNDO_LIMIT, barTicks, correctionOf, correctionTo, editList, macroTarget,
  median, noteKey, pitchWindow, residualOf, shownPitch, snapPitch, storeCorrection, storedEdits, centsValue,
  type ClipEdits, type PitchAnalysis, type PitchNote, type SnapMode,
} from './pitch_rules'

export interface PitchApi {
  pitchAnalysis(song: string, track: string, clip: number): Promise<unknown>
  pitchArm(song: string, track: string, clip: number): Promise<unknown>
  pitchSave(song: string, track: string, clip: number, key: number, scale: string, edits: unknown[]): Promise<unknown>
  pitchLive(song: string, track: string, clip: number, bypass: boolean): Promise<unknown>
  pitchApply(song: string, track: string, clip: number, edits: unknown[]): Promise<unknown>
  play(request: Record<string, unknown>): Promise<unknown>
  stop(): Promise<unknown>
}

export interface PitchTransport { busy?: boolean; position_s?: number; [member: string]: unknown }

/** What the studio gives the editor. */
export interface PitchContext {
  song: string
  track: string
  /** The track's clips as the session lists them. */
  clips: () => { n: number; name?: string; from_bar: number; to_bar: number }[]
  opened?: number
  transport: () => PitchTransport
  startBar: () => number
  setStartBar: (bar: number) => void
  metronome: () => boolean
  snapping: () => string
  barFromSeconds: (s: number) => number
  barToSeconds: (bar: number) => number
  /** Runs a transport action: its result, or nothing on failure. */
  run: <T>(task: () => Promise<T>) => Promise<T | undefined>
  /** Takes over a transport state the editor's own commands return. */
  keepTransport?: (state: PitchTransport) => void
  /** Told when corrected takes were written. */
  changed?: () => void
  now?: () => number
}

export interface PitchClip { n: number; name: string; fromBar: number; toBar: number; start: number; end: number; duration: number }
export interface NoteRef { clip: number; key: string }
export interface Snapshot { changes: Record<string, ClipEdits>; root: number; scale: string }
export type Busy = '' | 'load' | 'save' | 'apply'
export type ClipState = 'ready' | 'loading' | 'error' | 'idle'

const HOLD_MS = 400

const refKey = (r: NoteRef) => `${r.clip}:${r.key}`

export function snapshotsEqual(a: Snapshot, b: Snapshot): boolean {
  return a.root === b.root && a.scale === b.scale && JSON.stringify(a.changes) === JSON.stringify(b.changes)
}

export function createPitchEditor(api: PitchApi, ctx: PitchContext) {
  const state = reactive({
    root: 0, scale: 'chromatic', snap: 'scale' as SnapMode, scope: 'track' as 'track' | 'clip',
    edits: {} as Record<number, ClipEdits>, analyses: {} as Record<number, PitchAnalysis>, errors: {} as Record<number, string>,
    loading: null as number | null, queue: [] as number[],
    selected: null as NoteRef | null, multi: [] as NoteRef[], bypass: false, busy: '' as Busy, message: '',
    progress: { done: 0, total: 0 }, centre: CENTRE_DEFAULT, span: SPAN_DEFAULT, centreSet: false, keySet: false,
    undo: [] as Snapshot[], redo: [] as Snapshot[], window: { from: 0, to: 10 },
    cursor: null as number | null, startedPlayback: false, position: { at: 0, received: 0 }, closed: false,
  })
  const now = ctx.now ?? (() => (typeof performance === 'undefined' ? Date.now() : performance.now()))

  const clips = computed<PitchClip[]>(() => ctx.clips().map((c) => {
    const start = ctx.barToSeconds(c.from_bar)
    const end = ctx.barToSeconds(c.to_bar)
    return {
      n: c.n, name: c.name?.trim() || translate('pitch.clip_label', { n: c.n }), fromBar: c.from_bar, toBar: c.to_bar,
      start, end, duration: Math.max(0.01, end - start),
    }
  }))
  const openedClip = computed(() => clips.value.find((c) => c.n === ctx.opened) ?? clips.value[0])
  const clipState = (n: number): ClipState =>
    state.analyses[n] ? 'ready' : state.loading === n ? 'loading' : state.errors[n] !== undefined ? 'error' : 'idle'

  // Loading.
  let working = false
  const idleWaiters: (() => void)[] = []
  function ask(n: number, front = false): void {
    if (state.analyses[n] || state.loading === n || state.queue.includes(n)) return
    if (front) state.queue.unshift(n)
    else state.queue.push(n)
    void work()
  }
  async function work(): Promise<void> {
    if (working) return
    working = true
    try {
      while (state.queue.length && !state.closed) {
        const n = state.queue.shift()!
        state.loading = n
        try {
          const answer = (await api.pitchAnalysis(ctx.song, ctx.track, n)) as PitchAnalysis
          delete state.errors[n]
          state.loading = null
          adopt(n, answer)
        } catch (failure) {
          state.errors[n] = errorMessage(failure) || String(failure)
        }
        state.loading = null
        if (state.busy === 'load' && state.progress.total) state.progress.done = Math.min(state.progress.total, state.progress.done + 1)
      }
    } finally {
      working = false
      for (const w of idleWaiters.splice(0)) w()
    }
  }
  const idle = () => (working ? new Promise<void>((r) => idleWaiters.push(r)) : Promise.resolve())

  function adopt(n: number, analysis: PitchAnalysis): void {
    // Analyses are replaced whole, never changed: their long curves stay plain arrays.
    state.analyses[n] = markRaw(analysis)
    if (!state.edits[n]) state.edits[n] = storedEdits(analysis)
    if (!state.centreSet) {
      state.centreSet = true
      const m = median(Object.values(state.analyses).flatMap((a) => a.notes.map((note) => note.midi)))
      if (m !== undefined) state.centre = m
    }
    if (!state.keySet && n === openedClip.value?.n) {
      state.keySet = true
      state.root = analysis.key
      state.scale = analysis.scale
      const first = analysis.notes[0]
      if (first && !state.selected) select(n, noteKey(first.start_s), false)
    } else if (state.keySet && (analysis.key !== state.root || analysis.scale !== state.scale)) {
      void saveClip(n)
    }
  }

  /** The clips of the visible window plus one before and one after. */
  const laneClips = computed(() => {
    const list = clips.value
    const inside = list.map((c, i) => (c.end > state.window.from && c.start < state.window.to ? i : -1)).filter((i) => i >= 0)
    if (!inside.length) return list.length && openedClip.value ? [openedClip.value] : []
    const lo = Math.max(0, inside[0]! - 1)
    const hi = Math.min(list.length - 1, inside[inside.length - 1]! + 1)
    return list.slice(lo, hi + 1)
  })

  function setWindow(from: number, to: number): void {
    state.window = { from, to }
    for (const c of laneClips.value) ask(c.n)
  }

  async function loadAll(which: number[] = clips.value.map((c) => c.n)): Promise<void> {
    const missing = which.filter((n) => !state.analyses[n])
    if (!missing.length) return
    const before = state.busy
    state.busy = 'load'
    state.progress = { done: 0, total: missing.length }
    for (const n of missing) ask(n)
    await idle()
    if (state.busy === 'load') state.busy = before === 'load' ? '' : before
    state.progress = { done: 0, total: 0 }
  }

  function open(): void {
    const first = openedClip.value
    if (!first) return
    ask(first.n, true)
    for (const c of laneClips.value) ask(c.n)
    void api.pitchArm(ctx.song, ctx.track, first.n).catch(() => undefined)
  }

  // Saving.
  const versions = new Map<number, number>()
  const saves = new Map<number, Promise<void>>()
  let pendingSaves = 0
  function saveClip(n: number): Promise<void> {
    if (state.bypass) {
      // The engine plays the uncorrected take while bypassed: it is told before the page shows corrections again.
      state.bypass = false
      void api.pitchLive(ctx.song, ctx.track, n, false).catch(() => undefined)
    }
    const version = (versions.get(n) ?? 0) + 1
    versions.set(n, version)
    pendingSaves++
    const previous = saves.get(n) ?? Promise.resolve()
    const next = previous.catch(() => undefined).then(async () => {
      state.busy = state.busy === '' ? 'save' : state.busy
      try {
        const answer = await api.pitchSave(ctx.song, ctx.track, n, state.root, state.scale, editList(state.analyses[n], state.edits[n]))
        if (versions.get(n) === version && answer && typeof answer === 'object' && Array.isArray((answer as PitchAnalysis).notes)) {
          state.analyses[n] = markRaw(answer as PitchAnalysis)
        }
      } catch (failure) {
        state.message = errorMessage(failure) || String(failure)
      } finally {
        pendingSaves--
        if (pendingSaves === 0 && state.busy === 'save') state.busy = ''
      }
    })
    saves.set(n, next)
    return next
  }
  async function saveEach(list: Iterable<number>): Promise<void> {
    for (const n of list) await saveClip(n)
  }

  // History.
  function snapshot(): Snapshot {
    const changes: Record<string, ClipEdits> = {}
    for (const [n, e] of Object.entries(state.edits)) if (Object.keys(e).length) changes[n] = { ...e }
    return { changes, root: state.root, scale: state.scale }
  }
  function record(before: Snapshot): boolean {
    if (snapshotsEqual(before, snapshot())) return false
    state.undo.push(before)
    if (state.undo.length > UNDO_LIMIT) state.undo.shift()
    state.redo = []
    return true
  }
  function restore(s: Snapshot): void {
    for (const n of Object.keys(state.edits)) state.edits[Number(n)] = { ...(s.changes[n] ?? {}) }
    for (const [n, e] of Object.entries(s.changes)) state.edits[Number(n)] = { ...e }
    state.root = s.root
    state.scale = s.scale
  }
  function travel(from: Snapshot[], to: Snapshot[]): Promise<void> {
    const target = from.pop()
    if (!target) return Promise.resolve()
    const current = snapshot()
    to.push(current)
    restore(target)
    const named = new Set([...Object.keys(target.changes), ...Object.keys(current.changes)].map(Number))
    return saveEach([...named].sort((a, b) => a - b))
  }
  const undo = () => travel(state.undo, state.redo)
  const redo = () => travel(state.redo, state.undo)

  // Notes.
  const noteOf = (r: NoteRef): PitchNote | undefined => state.analyses[r.clip]?.notes.find((n) => noteKey(n.start_s) === r.key)
  const correction = (clip: number, note: PitchNote) => correctionOf(state.edits[clip], note)
  const edited = (clip: number) => (state.edits[clip] ??= {})
  function bring(clip: number, note: PitchNote, p: number): void {
    storeCorrection(edited(clip), noteKey(note.start_s), correctionTo(p, note.midi))
  }
  const shown = (clip: number, note: PitchNote) => shownPitch(note, correction(clip, note), state.bypass)
  const residual = (clip: number, note: PitchNote) => (state.bypass ? note.cents : residualOf(note, correction(clip, note)))

  let dragStart: Snapshot | null = null
  function begin(): void {
    dragStart = snapshot()
  }
  function drag(clip: number, key: string, pitch: number): void {
    const note = noteOf({ clip, key })
    if (!note) return
    if (!dragStart) dragStart = snapshot()
    bring(clip, note, snapPitch(pitch, state.snap, state.root, state.scale))
    select(clip, key, false)
    state.message = ''
  }
  function commit(clip: number): Promise<void> {
    const before = dragStart
    dragStart = null
    if (before) record(before)
    return saveClip(clip)
  }
  function changeOne(r: NoteRef, p: (note: PitchNote) => number): Promise<void> {
    const note = noteOf(r)
    if (!note) return Promise.resolve()
    const before = snapshot()
    bring(r.clip, note, p(note))
    record(before)
    return saveClip(r.clip)
  }
  const setCents = (r: NoteRef, value: unknown) => changeOne(r, (note) => note.target_midi + centsValue(value) / 100)
  const setTarget = (r: NoteRef, p: number) => changeOne(r, () => p)

  const targets = (): NoteRef[] => (state.multi.length ? state.multi : state.selected ? [state.selected] : [])
  function changeMany(refs: NoteRef[], apply: (r: NoteRef, note: PitchNote) => void): Promise<void> {
    const before = snapshot()
    const touched = new Set<number>()
    for (const r of refs) {
      const note = noteOf(r)
      if (!note) continue
      apply(r, note)
      touched.add(r.clip)
    }
    record(before)
    return saveEach([...touched].sort((a, b) => a - b))
  }
  const tune = () => changeMany(targets(), (r, note) => bring(r.clip, note, note.target_midi))
  const raw = () => changeMany(targets(), (r, note) => storeCorrection(edited(r.clip), noteKey(note.start_s), 0))
  const zero = (clip: number, key: string) => setCents({ clip, key }, 0)

  // Root and scale.
  async function setKey(root: number, scale: string): Promise<void> {
    if (root === state.root && scale === state.scale) return
    const before = snapshot()
    state.root = root
    state.scale = scale
    record(before)
    await saveEach(Object.keys(state.analyses).map(Number).sort((a, b) => a - b))
  }

  // Macros.
  function scopeClips(scope: 'track' | 'clip'): number[] {
    if (scope === 'clip') {
      const n = state.selected?.clip ?? openedClip.value?.n
      return n === undefined ? [] : [n]
    }
    return clips.value.map((c) => c.n)
  }
  async function macro(strength: number, force: boolean, scope: 'track' | 'clip' = state.scope): Promise<void> {
    const list = scopeClips(scope)
    await loadAll(list)
    const before = snapshot()
    const changed: number[] = []
    for (const n of list) {
      const analysis = state.analyses[n]
      if (!analysis) continue
      const old = state.edits[n] ?? {}
      const next: ClipEdits = { ...old }
      for (const note of analysis.notes) {
        const current = note.midi + correctionOf(old, note) / 100
        storeCorrection(next, noteKey(note.start_s), correctionTo(macroTarget(current, note.target_midi, strength, force), note.midi))
      }
      if (JSON.stringify(next) !== JSON.stringify(old)) {
        state.edits[n] = next
        changed.push(n)
      }
    }
    record(before)
    await saveEach(changed)
  }
  const snapAll = () => macro(100, true)
  const onlyThisClip = (strength: number, force: boolean) => macro(strength, force, 'clip')
  async function reset(): Promise<void> {
    const before = snapshot()
    const changed = scopeClips(state.scope).filter((n) => Object.keys(state.edits[n] ?? {}).length)
    for (const n of changed) state.edits[n] = {}
    record(before)
    await saveEach(changed)
  }

  // Corrected takes.
  async function apply(): Promise<void> {
    const list = clips.value.map((c) => c.n).filter((n) => editList(state.analyses[n], state.edits[n]).length)
    if (!list.length) return
    state.busy = 'apply'
    state.progress = { done: 0, total: list.length }
    try {
      for (const n of list) {
        await api.pitchApply(ctx.song, ctx.track, n, editList(state.analyses[n], state.edits[n]))
        state.progress.done++
      }
      ctx.changed?.()
    } catch (failure) {
      state.message = errorMessage(failure) || String(failure)
    } finally {
      state.busy = ''
      state.progress = { done: 0, total: 0 }
    }
  }

  // Bypass.
  async function toggleBypass(): Promise<void> {
    state.bypass = !state.bypass
    const n = state.selected?.clip ?? openedClip.value?.n
    if (n !== undefined) await api.pitchLive(ctx.song, ctx.track, n, state.bypass).catch((f) => { state.message = errorMessage(f) })
  }

  // Selection.
  function select(clip: number, key: string, additive: boolean): void {
    const ref = { clip, key }
    if (!additive) {
      state.selected = ref
      state.multi = [ref]
      return
    }
    if (!state.multi.length && state.selected) state.multi = [state.selected]
    const at = state.multi.findIndex((r) => refKey(r) === refKey(ref))
    if (at >= 0) state.multi.splice(at, 1)
    else state.multi.push(ref)
    state.selected = state.multi[state.multi.length - 1] ?? null
  }
  function selectMany(refs: NoteRef[], additive: boolean): void {
    const list = additive ? [...state.multi] : []
    for (const r of refs) if (!list.some((x) => refKey(x) === refKey(r))) list.push(r)
    state.multi = list
    state.selected = list[list.length - 1] ?? (additive ? state.selected : null)
  }
  function selectClip(n: number): void {
    const notes = state.analyses[n]?.notes ?? []
    selectMany(notes.map((note) => ({ clip: n, key: noteKey(note.start_s) })), false)
  }
  const visibleNotes = computed(() => {
    const out: { clip: number; note: PitchNote; start: number; end: number }[] = []
    for (const c of laneClips.value) {
      const a = state.analyses[c.n]
      if (!a) continue
      for (const note of a.notes) {
        const start = c.start + note.start_s
        const end = start + note.duration_s
        if (end > state.window.from && start < state.window.to) out.push({ clip: c.n, note, start, end })
      }
    }
    return out
  })
  const selectVisible = () => selectMany(visibleNotes.value.map((v) => ({ clip: v.clip, key: noteKey(v.note.start_s) })), false)
  function escape(): boolean {
    if (state.multi.length > 1) {
      state.multi = state.selected ? [state.selected] : []
      return true
    }
    return false
  }
  const isSelected = (clip: number, key: string) => state.multi.some((r) => r.clip === clip && r.key === key) || (state.selected?.clip === clip && state.selected.key === key)
  const allInTune = computed(() => targets().every((r) => {
    const note = noteOf(r)
    return !note || Math.abs(residual(r.clip, note)) < IN_TUNE_CENTS
  }))

  // The pitch window.
  const window = computed(() => pitchWindow(state.centre, state.span))
  function wheel(deltaY: number, alt: boolean): void {
    if (alt) state.span = Math.min(60, Math.max(12, state.span + (deltaY > 0 ? 2 : -2)))
    else state.centre = state.centre + (deltaY > 0 ? -1 : 1)
  }
  const ticks = (firstBarPx: number) => barTicks(ctx.barFromSeconds(state.window.from), ctx.barFromSeconds(state.window.to), firstBarPx)

  // Playback.
  function reported(position: number): void {
    state.position = { at: position, received: now() }
  }
  function shownPosition(at = now()): number {
    const t = ctx.transport()
    if (t.busy) return state.position.at + Math.min(HOLD_MS, Math.max(0, at - state.position.received)) / 1000
    return typeof t.position_s === 'number' ? t.position_s : (state.cursor ?? 0)
  }
  const cursor = computed(() => state.cursor ?? ctx.barToSeconds(ctx.startBar()))
  function placeCursor(seconds: number, restart: boolean): Promise<void> | void {
    const list = clips.value
    const lo = list.length ? Math.min(...list.map((c) => c.start)) : 0
    const hi = list.length ? Math.max(...list.map((c) => c.end)) : seconds
    state.cursor = Math.min(hi, Math.max(lo, seconds))
    ctx.setStartBar(ctx.barFromSeconds(state.cursor))
    if (restart && ctx.transport().busy) return play()
  }
  async function play(): Promise<void> {
    const from = state.cursor ?? openedClip.value?.start ?? 0
    const answer = await ctx.run(() => api.play({
      song: ctx.song, start_bar: ctx.barFromSeconds(from), loop: false, metronome: ctx.metronome(), snapping: ctx.snapping(),
      hear_previous: true, punch_at_start: false,
    }))
    if (answer && typeof answer === 'object') {
      ctx.keepTransport?.(answer as PitchTransport)
      ctx.setStartBar(ctx.barFromSeconds(from))
      reported(from)
      state.startedPlayback = true
    }
  }
  async function stop(): Promise<void> {
    const at = shownPosition()
    const answer = await ctx.run(() => api.stop())
    state.startedPlayback = false
    state.cursor = at
    ctx.setStartBar(ctx.barFromSeconds(at))
    ctx.keepTransport?.({ ...((answer && typeof answer === 'object' ? answer : {}) as PitchTransport), position_s: at })
  }
  const togglePlay = () => (ctx.transport().busy ? stop() : play())

  async function close(): Promise<void> {
    state.closed = true
    if (state.bypass) {
      state.bypass = false
      const n = openedClip.value?.n
      if (n !== undefined) await api.pitchLive(ctx.song, ctx.track, n, false).catch(() => undefined)
    }
    if (state.startedPlayback && ctx.transport().busy) await stop()
  }

  const hasEdits = computed(() => Object.entries(state.edits).some(([n, e]) => editList(state.analyses[Number(n)], e).length > 0))
  const analysed = computed(() => Object.keys(state.analyses).length > 0)
  const statusText = computed(() => {
    if (state.message) return state.message
    if (state.busy === 'save') return translate('pitch.saving')
    if (state.busy === 'apply') return state.progress.total > 1
      ? translate('pitch.applying', { done: state.progress.done, total: state.progress.total })
      : translate('pitch.writing')
    if (state.busy === 'load' && state.progress.total) return translate('pitch.analysing', { done: state.progress.done, total: state.progress.total })
    return ''
  })

  return {
    state, clips, openedClip, laneClips, visibleNotes, window, allInTune, hasEdits, analysed, statusText, cursor,
    clipState, open, setWindow, loadAll, saveClip, undo, redo, snapshot, begin, drag, commit, setCents, setTarget,
    tune, raw, zero, setKey, macro, snapAll, onlyThisClip, reset, apply, toggleBypass, select, selectMany, selectClip,
    selectVisible, escape, isSelected, wheel, ticks, shown, residual, correction, noteOf, reported, shownPosition,
    placeCursor, play, stop, togglePlay, close, idle,
  }
}

export type PitchEditor = ReturnType<typeof createPitchEditor>
