import { computed, markRaw, reactive, watch, type Ref } from 'vue'
import { bridgeInvoke } from '../api/bridge'
import { gestureStep, restingGesture, type GestureState, type GestureValue } from '../live/gesture'
import { insertFeed, type Spectrum } from '../live/feeds'
import { errorText } from '../api/errors'
import { translate } from '../i18n/i18n'
import type { EqBand } from './eq'

export const MASTER = '@master'
export const REFRESH_DEBOUNCE_MS = 120
export const INSERT_KINDS = ['eq', 'compressor', 'delay', 'reverb', 'limiter', 'convolver'] as const
const SHORT: Record<string, string> = { eq: 'EQ', compressor: 'COMP', delay: 'DELAY', reverb: 'REV', limiter: 'LIM', convolver: 'IR', vst3: 'VST' }
const COLOR: Record<string, string> = {
  eq: '--plugin-eq', compressor: '--plugin-comp', delay: '--plugin-delay', reverb: '--plugin-reverb',
  limiter: '--plugin-limiter', convolver: '--plugin-convolver',
}

export function shortLabel(kind: string): string {
  return SHORT[kind] ?? kind.toUpperCase()
}

export function kindColor(kind: string): string | undefined {
  return COLOR[kind]
}

export interface SessionInsert { id: string | number; kind: string; [member: string]: unknown }
export interface SessionTrack { name: string; inserts?: SessionInsert[] }
export interface Session { tracks: SessionTrack[]; master_inserts?: SessionInsert[] }
export interface LiveInsert { id: string | number; [member: string]: unknown }
export interface PluginEntry { kind: 'effect' | 'instrument' | string; status?: string; [member: string]: unknown }
export interface Preset { name: string; [member: string]: unknown }
export interface PresetAnswer { ignored?: string[]; [member: string]: unknown }

/** The studio API members the store calls. */
export interface InsertApi {
  plugins(song: string): Promise<PluginEntry[]>
  rescanPlugins(): Promise<PluginEntry[]>
  allLiveInserts(song: string): Promise<unknown>
  liveInsertParam(song: string, track: string, id: string, param: string, value: number): Promise<unknown>
  trackInserts(song: string, track: string): Promise<SessionInsert[]>
  addInsert(song: string, track: string, kind: string, path: string): Promise<Session>
  removeInsert(song: string, track: string, id: string): Promise<Session>
  moveInsert(song: string, track: string, id: string, to: number): Promise<Session>
  configureInsert(song: string, track: string, id: string, param: string, value: number): Promise<Session>
  bypassInsert(song: string, track: string, id: string, bypass: boolean): Promise<Session>
  configureInsertMany(song: string, track: string, id: string, values: Record<string, number>): Promise<Session>
  configureInsertKey(song: string, track: string, id: string, keyTrack: string | null): Promise<Session>
  configureInsertBand(song: string, track: string, id: string, band: number, fields: EqBand): Promise<Session>
  addInsertBand(song: string, track: string, id: string): Promise<Session>
  removeInsertBand(song: string, track: string, id: string, band: number): Promise<Session>
  switchInsertSlot(song: string, track: string, id: string, slot: string): Promise<Session>
  copyInsertSlot(song: string, track: string, id: string): Promise<Session>
  setInsertImpulse(song: string, track: string, id: string, path: string): Promise<Session>
  liveBypassInsert(song: string, track: string, id: string, bypass: boolean): Promise<unknown>
  compareInsert(song: string, track: string, fromBar: number, toBar: number, id: string): Promise<unknown>
  watchInsertSpectrum(song: string, track: string, id: string, watch: boolean): Promise<unknown>
  soloBand(song: string, track: string, id: string, band: number | null): Promise<unknown>
  presets(kind: string): Promise<Preset[]>
  applyPreset(song: string, track: string, id: string, kind: string, name: string): Promise<PresetAnswer>
  savePreset(song: string, track: string, id: string, name: string, overwrite?: boolean): Promise<Preset>
  renamePreset(kind: string, name: string, newName: string): Promise<unknown>
  deletePreset(kind: string, name: string): Promise<unknown>
  chainPresets(): Promise<Preset[]>
  saveChainPreset(song: string, track: string, name: string, overwrite?: boolean): Promise<unknown>
  applyChainPreset(song: string, track: string, name: string, mode?: string): Promise<PresetAnswer>
  deleteChainPreset(name: string): Promise<unknown>
}

export interface InsertStoreOptions {
  song: Ref<string | null>
  tracks: Ref<SessionTrack[]>
  changed: () => unknown
  report: (message: string) => void
  range?: Ref<{ a: number; b: number }>
  playing?: Ref<boolean>
  metersVisible?: Ref<boolean>
  windows?: { openInsertWindow(track: string, id: string): unknown; closeInsertWindow(id: string): unknown }
}

export function chainOf(session: Session, track: string): SessionInsert[] {
  if (track === MASTER) return session.master_inserts ?? []
  return session.tracks.find((t) => t.name === track)?.inserts ?? []
}

/**
 * Live chains by track name, from a list of {track, inserts} or a map of track name to inserts.
 * Entries of any other form are skipped.
 */
export function liveChains(answer: unknown): Record<string, LiveInsert[]> {
  const chains: Record<string, LiveInsert[]> = {}
  const entries: [unknown, unknown][] = Array.isArray(answer)
    ? answer.filter((c) => c && typeof c === 'object').map((c) => [(c as Record<string, unknown>).track, (c as Record<string, unknown>).inserts])
    : answer && typeof answer === 'object' ? Object.entries(answer) : []
  for (const [track, inserts] of entries) {
    if (typeof track === 'string' && Array.isArray(inserts)) chains[track] = inserts as LiveInsert[]
  }
  return chains
}

export const GESTURE_INTERVAL_MS = 30
export const WHEEL_RELEASE_MS = 300

export function insertStore(api: InsertApi, options: InsertStoreOptions) {
  const { song, tracks, changed, report } = options
  const state = reactive({
    supported: false,
    probed: false,
    plugins: [] as PluginEntry[],
    liveByTrack: {} as Record<string, LiveInsert[]>,
    selectedId: null as string | null,
    comparison: null as unknown,
    spectrum: null as unknown,
    watchedId: null as string | null,
    chainTrack: null as string | null,
    range: { a: 1, b: 8 },
    presetsByKind: {} as Record<string, Preset[]>,
    chains: [] as Preset[],
    loadedPresetByInsert: {} as Record<string, Preset>,
    ignoredPresetParams: [] as string[],
  })
  if (options.range) watch(options.range, (r) => { state.range = { ...r } }, { immediate: true, deep: true })

  const usableEffects = () => state.plugins.filter((p) => p.kind === 'effect' && (p.status ?? 'ok') === 'ok')
  const unavailable = () => state.plugins.filter((p) => !(p.kind === 'effect' && (p.status ?? 'ok') === 'ok'))

  // One queue: each change starts when the previous one has ended; a failure is reported and the queue goes on.
  let tail: Promise<void> = Promise.resolve()
  // Counts the starts and ends of queued writes: a chain read that saw one is older than what the
  // engine now holds and is read again instead of shown.
  let writes = 0
  function queued<T>(action: () => Promise<T>): Promise<T | undefined> {
    const counted = async () => {
      writes++
      try {
        return await action()
      } finally {
        writes++
      }
    }
    const run = tail.then(counted).catch((error: unknown) => {
      report(errorText(error))
      return undefined
    })
    tail = run.then(() => undefined)
    return run
  }

  function currentSong(): string {
    if (!song.value) throw new Error('no song')
    return song.value
  }

  let refreshing: Promise<void> | null = null
  let again = false
  // `early` is an answer of the live chains already asked for this song; it stands for the first read.
  async function refreshAll(early?: { song: string; answer: Promise<unknown> }): Promise<void> {
    if (!song.value || !state.supported) return
    if (refreshing) {
      again = true
      return refreshing
    }
    refreshing = (async () => {
      do {
        again = false
        const name = song.value
        if (!name) break
        const asked = early?.song === name ? early.answer : undefined
        early = undefined
        try {
          const before = writes
          const chains = liveChains(await (asked ?? api.allLiveInserts(name)))
          if (writes !== before) {
            again = true
            continue
          }
          for (const [track, inserts] of Object.entries(chains)) state.liveByTrack[track] = markRaw(inserts)
        } catch (error) {
          report(errorText(error))
        }
      } while (again)
    })()
    try {
      await refreshing
    } finally {
      refreshing = null
    }
  }

  /** A queued change of the current song, then a session reload and a live refresh. */
  function mutation<T>(action: (song: string) => Promise<T>): Promise<T | undefined> {
    return queued(async () => {
      const result = await action(currentSong())
      await changed()
      await refreshAll()
      return result
    })
  }

  let debounce: ReturnType<typeof setTimeout> | undefined
  function scheduleReload(): void {
    if (debounce !== undefined) clearTimeout(debounce)
    debounce = setTimeout(async () => {
      debounce = undefined
      try {
        await changed()
        await refreshAll()
      } catch (error) {
        report(errorText(error))
      }
    }, REFRESH_DEBOUNCE_MS)
  }

  const sid = (id: string | number) => String(id)
  const trackPosition = (track: string) => tracks.value.findIndex((t) => t.name === track) + 1

  async function loadPlugins(): Promise<void> {
    try {
      state.plugins = await api.plugins(currentSong())
      state.supported = true
    } catch {
      state.supported = false
      state.plugins = []
    } finally {
      state.probed = true
    }
  }

  async function refresh(track: string): Promise<void> {
    if (!song.value || !state.supported) return
    try {
      for (let tries = 0; tries < 3; tries++) {
        const before = writes
        const inserts = await api.trackInserts(song.value, track)
        if (writes !== before && tries < 2) continue
        state.liveByTrack[track] = markRaw(inserts)
        break
      }
    } catch (error) {
      report(errorText(error))
    }
  }

  // Live parameter gestures, one per (track, insert id).
  interface Gesture { track: string; id: string; state: GestureState; timer?: ReturnType<typeof setTimeout> }
  const gestures = new Map<string, Gesture>()
  const gestureKey = (track: string, id: string) => `${track}\u0001${id}`

  function sendLive(gesture: Gesture, value: GestureValue): void {
    const name = song.value
    const invoke = bridgeInvoke()
    const position = trackPosition(gesture.track)
    const sends = Object.entries(value.params ?? {}).map(([param, v]) => {
      if (invoke && position > 0) return invoke('live_insert', { track: position, insertId: gesture.id, param, value: v })
      return name ? api.liveInsertParam(name, gesture.track, gesture.id, param, v) : Promise.resolve()
    })
    // The spacing counts from the moment the requests went out, not from when they were decided.
    const issued = performance.now()
    if (issued > gesture.state.lastSentAt) gesture.state = { ...gesture.state, lastSentAt: issued }
    void Promise.allSettled(sends).then(() => advance(gesture, { type: 'sent', now: performance.now() }))
  }

  function commitGesture(gesture: Gesture, value: GestureValue): void {
    const params = value.params ?? {}
    if (Object.keys(params).length) void mutation((s) => api.configureInsertMany(s, gesture.track, gesture.id, params))
  }

  function advance(gesture: Gesture, event: Parameters<typeof gestureStep>[1]): void {
    const step = gestureStep(gesture.state, event, GESTURE_INTERVAL_MS, WHEEL_RELEASE_MS)
    gesture.state = step.state
    if (step.nextMs !== null) {
      if (gesture.timer !== undefined) clearTimeout(gesture.timer)
      gesture.timer = setTimeout(() => {
        gesture.timer = undefined
        advance(gesture, { type: 'tick', now: performance.now() })
      }, step.nextMs)
    }
    if (step.live) sendLive(gesture, step.live)
    if (step.commit) commitGesture(gesture, step.commit)
  }

  function gestureFor(track: string, id: string): Gesture {
    const key = gestureKey(track, id)
    let gesture = gestures.get(key)
    if (!gesture) {
      gesture = { track, id, state: restingGesture() }
      gestures.set(key, gesture)
    }
    return gesture
  }

  // The live feed: chains while playing with meters shown, spectra of the watched insert.
  const feedActive = computed(() => !!options.playing?.value && !!options.metersVisible?.value && state.supported)
  const chainPosition = computed(() => (state.chainTrack ? Math.max(0, trackPosition(state.chainTrack)) : 0))
  const feed = insertFeed(
    song,
    feedActive,
    () => state.watchedId,
    chainPosition,
    (chains) => {
      const followed = bridgeInvoke() ? state.chainTrack : null
      for (const [track, inserts] of Object.entries(liveChains(chains))) {
        // Each chain is replaced whole and read as it came, never made deeply reactive.
        if (track !== followed) state.liveByTrack[track] = markRaw(inserts)
      }
    },
    // Each spectrum is replaced whole and only read: drawn from the plain arrays, not through proxies.
    (spectrum: Spectrum | null) => { state.spectrum = spectrum ? markRaw(spectrum) : null },
    (update) => {
      const track = tracks.value[update.track - 1]?.name
      if (!track) return
      const previous = new Map((state.liveByTrack[track] ?? []).map((i) => [sid(i.id), i]))
      state.liveByTrack[track] = markRaw((update.inserts as LiveInsert[])
        .filter((i) => i && typeof i === 'object')
        .map((i) => ({ ...(previous.get(sid(i.id)) ?? {}), ...i })))
    },
  )

  return {
    state,
    usableEffects,
    unavailable,
    loadPlugins,
    async rescanPlugins() {
      await queued(async () => { state.plugins = await api.rescanPlugins() })
    },
    async loadAll() {
      // The live chains are asked for beside the plug-in list; they count only once inserts are known supported.
      const name = song.value
      const answer = name ? api.allLiveInserts(name) : undefined
      answer?.catch(() => undefined)
      await loadPlugins()
      await refreshAll(name && answer ? { song: name, answer } : undefined)
    },
    refreshAll: () => refreshAll(),
    refresh,
    add: (track: string, kind: string, path = '') => mutation((s) => api.addInsert(s, track, kind, path)),
    addEffect: (track: string, kind: string, presetName?: string, position?: number) =>
      mutation(async (s) => {
        const before = new Set((await api.trackInserts(s, track)).map((i) => sid(i.id)))
        const session = await api.addInsert(s, track, kind, '')
        const added = [...chainOf(session, track)].reverse().find((i) => !before.has(sid(i.id)))
        if (!added) return
        const id = sid(added.id)
        if (presetName) {
          await api.applyPreset(s, track, id, kind, presetName)
          const preset = state.presetsByKind[kind]?.find((p) => p.name === presetName)
          state.loadedPresetByInsert[id] = preset ?? { name: presetName }
        }
        if (position !== undefined) await api.moveInsert(s, track, id, position)
        report(translate('side.effect_added', { track, name: presetName ?? translate(`insert.builtin.${kind}`) }))
      }),
    remove: (track: string, id: string | number) =>
      mutation(async (s) => {
        await api.removeInsert(s, track, sid(id))
        await options.windows?.closeInsertWindow(sid(id))
      }),
    move: (track: string, id: string | number, to: number) => mutation((s) => api.moveInsert(s, track, sid(id), to)),
    bypass: (track: string, id: string | number, on: boolean) => mutation((s) => api.bypassInsert(s, track, sid(id), on)),
    configureMany: (track: string, id: string | number, values: Record<string, number>) =>
      mutation((s) => api.configureInsertMany(s, track, sid(id), values)),
    configureKey: (track: string, id: string | number, keyTrack: string | null) =>
      mutation((s) => api.configureInsertKey(s, track, sid(id), keyTrack)),
    configureBand: (track: string, id: string | number, band: number, fields: EqBand) =>
      mutation((s) => api.configureInsertBand(s, track, sid(id), band, fields)),
    addBand: (track: string, id: string | number) => mutation((s) => api.addInsertBand(s, track, sid(id))),
    removeBand: (track: string, id: string | number, band: number) => mutation((s) => api.removeInsertBand(s, track, sid(id), band)),
    setSlot: (track: string, id: string | number, slot: string) => mutation((s) => api.switchInsertSlot(s, track, sid(id), slot)),
    copySlot: (track: string, id: string | number) => mutation((s) => api.copyInsertSlot(s, track, sid(id))),
    setImpulse: (track: string, id: string | number, path: string) => mutation((s) => api.setInsertImpulse(s, track, sid(id), path)),
    watchChain(track: string, on: boolean) {
      if (on) state.chainTrack = track
      else if (state.chainTrack === track) state.chainTrack = null
    },
    async configure(track: string, id: string | number, param: string, value: number) {
      await queued(() => api.configureInsert(currentSong(), track, sid(id), param, value))
      scheduleReload()
    },
    /** A parameter heard at once while the gesture lasts; saved when it ends. */
    liveParam(track: string, id: string | number, param: string, value: number, source = 'drag') {
      advance(gestureFor(track, sid(id)), { type: 'input', value: { params: { [param]: value } }, source, now: performance.now() })
    },
    releaseParam(track: string, id: string | number) {
      const gesture = gestures.get(gestureKey(track, sid(id)))
      if (gesture) advance(gesture, { type: 'release', now: performance.now() })
    },
    liveBypass: (track: string, id: string | number, on: boolean) =>
      queued(() => api.liveBypassInsert(currentSong(), track, sid(id), on)),
    async soloBand(track: string, id: string | number, band: number | null) {
      await queued(() => api.soloBand(currentSong(), track, sid(id), band))
      await refresh(track)
    },
    compare: (track: string, id: string | number) =>
      queued(async () => {
        state.comparison = await api.compareInsert(currentSong(), track, state.range.a, state.range.b, sid(id))
      }),
    async select(track: string, id: string | number) {
      state.selectedId = sid(id)
      state.comparison = null
      await options.windows?.openInsertWindow(track, sid(id))
    },
    async watchSpectrum(track: string, id: string | number, on: boolean) {
      const key = sid(id)
      if (on) state.watchedId = key
      else if (state.watchedId === key) state.watchedId = null
      if (!on) state.spectrum = null
      try {
        const invoke = bridgeInvoke()
        const position = trackPosition(track)
        if (invoke && position > 0) await invoke('live_watch_spectrum', { track: position, insertId: key, watch: on })
        else if (song.value) await api.watchInsertSpectrum(song.value, track, key, on)
      } catch {
        // Watching is a background request.
      }
    },
    async loadPresets(kind: string) {
      try {
        state.presetsByKind[kind] = await api.presets(kind)
      } catch (error) {
        report(errorText(error))
      }
    },
    async loadChains() {
      try {
        state.chains = await api.chainPresets()
      } catch (error) {
        report(errorText(error))
      }
    },
    applyPreset: (track: string, id: string | number, kind: string, name: string) =>
      mutation(async (s) => {
        const answer = await api.applyPreset(s, track, sid(id), kind, name)
        const preset = state.presetsByKind[kind]?.find((p) => p.name === name)
        if (preset) state.loadedPresetByInsert[sid(id)] = preset
        state.ignoredPresetParams = answer?.ignored ?? []
        report(translate('preset.applied', { name }))
        if (state.ignoredPresetParams.length) report(translate('preset.ignored', { params: state.ignoredPresetParams.join(', ') }))
      }),
    savePreset: (track: string, id: string | number, kind: string, name: string, overwrite = false) =>
      queued(async () => {
        state.loadedPresetByInsert[sid(id)] = await api.savePreset(currentSong(), track, sid(id), name, overwrite)
        state.presetsByKind[kind] = await api.presets(kind)
        report(translate('preset.saved', { name }))
      }),
    renamePreset: (kind: string, name: string, newName: string) =>
      queued(async () => {
        await api.renamePreset(kind, name, newName)
        state.presetsByKind[kind] = await api.presets(kind)
        report(translate('preset.renamed', { name: newName }))
      }),
    deletePreset: (kind: string, name: string) =>
      queued(async () => {
        await api.deletePreset(kind, name)
        state.presetsByKind[kind] = await api.presets(kind)
        report(translate('preset.deleted', { name }))
      }),
    saveChainPreset: (track: string, name: string, overwrite = false) =>
      queued(async () => {
        await api.saveChainPreset(currentSong(), track, name, overwrite)
        state.chains = await api.chainPresets()
        report(translate('preset.chain_saved', { name }))
      }),
    applyChainPreset: (track: string, name: string, mode = 'replace') =>
      mutation(async (s) => {
        const answer = await api.applyChainPreset(s, track, name, mode)
        state.ignoredPresetParams = answer?.ignored ?? []
        report(translate('preset.chain_applied', { name }))
      }),
    deleteChainPreset: (name: string) =>
      queued(async () => {
        await api.deleteChainPreset(name)
        state.chains = await api.chainPresets()
        report(translate('preset.deleted', { name }))
      }),
    /** Waits for every queued change (tests, page hide). */
    settled: () => tail,
    dispose() {
      if (debounce !== undefined) clearTimeout(debounce)
      debounce = undefined
      for (const gesture of gestures.values()) if (gesture.timer !== undefined) clearTimeout(gesture.timer)
      gestures.clear()
      feed.disconnect()
    },
  }
}

