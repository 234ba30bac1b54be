// The studio controller: screen state, songs and their sessions, and the controllers of the
// transport, settings, export and audio settings, assembled once per studio page.
import { computed, markRaw, reactive, ref, toRaw, watch, type InjectionKey } from 'vue'
import { studioApi, type PeaksAnswer } from '@/shared/api/studio_api'
import { dropEarlyReads, requestsSent } from '@/shared/api/answer_reader'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import { desktopBridge, listenLive, type Unlisten } from '@/shared/api/bridge'
import { error as errorToast, info as infoToast, withdraw as withdrawToast } from '@/shared/toasts/toasts'
import { TempoMap, type SessionTempo } from '@/shared/music/tempo_map'
import { preparationOf, sameJson, sameTrackSignature, type LoadingValue, type SignatureTrack } from './preparation'
import { BASE_PPS, createPeakResolution } from './peak_resolution'
import { sortSummaries, type ProjectSummary } from '../home/projects'
import type { SessionDoc } from '../transport/transport_flow'
import type { ScreenState, StudioApiLike } from './screen'
import { createTransport } from '../transport/transport_controller'
import { createSettings } from '../settings/settings_controller'
import { createExport } from '../export/export_controller'
import { createAudio } from '../audio/audio_controller'
import { previewClipEdit, type ClipGesture } from '../timeline/optimistic'
import { focusMode } from '@/shared/studio/keys'

export type { ScreenState, StudioApiLike } from './screen'
export const LAST_SONG_KEY = 'studio-last-song'
export const PRODUCT = 'corvane'
const PREPARATION_DELAY_MS = 400
const SELECTION_DELAY_MS = 200
const RESTART_REASONS = ['requested', 'crashed', 'device_lost', 'card_back', 'gave_up']

function sessionStore(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage
  } catch {
    return null
  }
}

function storedLastSong(): string {
  try {
    return (sessionStore()?.getItem(LAST_SONG_KEY) ?? '').trim()
  } catch {
    return ''
  }
}

type SongReads = { session: Promise<unknown>; peaks: Promise<PeaksAnswer> | null }
// A song's opening reads are its two largest answers: read off the page's thread where the api can.
function readSong(api: StudioApiLike, song: string, withPeaks: boolean): SongReads {
  const session = typeof api.sessionOffThread === 'function' ? api.sessionOffThread(song) : api.session(song)
  session.catch(() => undefined)
  // Without this song's peaks they are needed whatever its tracks: asked for beside the session.
  let peaks: Promise<PeaksAnswer> | null = null
  if (withPeaks) {
    api.forgetPeaks(song)
    peaks = typeof api.peaksOffThread === 'function' ? api.peaksOffThread(song, BASE_PPS) : api.peaks(song, BASE_PPS)
    peaks.catch(() => undefined)
  }
  return { session, peaks }
}

type FirstReads = { config: Promise<unknown>; songs: Promise<unknown[]>; opening: ({ song: string } & SongReads) | null }
function startFirstReads(api: StudioApiLike): FirstReads {
  const reads: FirstReads = { config: api.config(), songs: api.sessions(), opening: null }
  reads.config.catch(() => undefined)
  reads.songs.catch(() => undefined)
  const last = storedLastSong()
  if (last) reads.opening = { song: last, ...readSong(api, last, true) }
  return reads
}

// The first reads of a studio page, begun by the page's entry while language and theme settle;
// the first studio made with the same api takes them, once.
let pageReads: { api: StudioApiLike; reads: FirstReads } | null = null
export function beginPageReads(api: StudioApiLike = studioApi): void {
  if (!pageReads) pageReads = { api, reads: startFirstReads(api) }
}
/**
 * The studio page's first reads, begun once the early entry's reads are on their way (so that the
 * two largest leave first); those it does not take are dropped. Settles once all have left.
 */
export async function beginStudioReads(api: StudioApiLike = studioApi): Promise<void> {
  await requestsSent()
  beginPageReads(api)
  dropEarlyReads()
  await requestsSent()
}
function takePageReads(api: StudioApiLike): FirstReads | null {
  const taken = pageReads?.api === api ? pageReads.reads : null
  pageReads = null
  return taken
}


export function createStudio(api: StudioApiLike = studioApi) {
  const screen = reactive<ScreenState>({
    transport: { mode: 'stopped', busy: false, audible_tracks: [], takes_made: [], measure_marks: [] },
    message: '', startBar: 1, selectedTrack: '', armedTracks: [], tool: 'selection', panel: null, lastTab: 'mix',
    activeClip: null, routingOpen: false, metronome: true, countIn: false, loop: false, hearPrevious: false,
    snapping: 'beat', takes: 1, loopZone: null, selection: null, selectedClips: [], newTrackType: null,
    sidePanelOpen: false, sideTab: 'effects', focusedTrack: null, compare: null,
  })
  // The session document and the summaries are only ever replaced whole: they are kept raw, as
  // deep proxies over a large session cost seconds on load and on every read.
  let sessionDoc: SessionDoc | null = null
  let summaryList: ProjectSummary[] = []
  const project = reactive({
    song: '', peaks: null as Record<string, unknown> | null,
    get session(): SessionDoc | null { return sessionDoc },
    set session(value: SessionDoc | null) { sessionDoc = value && typeof value === 'object' ? markRaw(value) : value },
    get summaries(): ProjectSummary[] { return summaryList },
    set summaries(value: ProjectSummary[]) { summaryList = Array.isArray(value) ? markRaw(value) : value },
    homeError: '', showHome: false, projectLoading: false, busy: false, root: '', rootWritable: true,
  })
  const reconnecting = ref(false)
  let peakSong = ''
  // The tracks of the last peak load, compared by their signature when a session comes in.
  let peakTracks: readonly SignatureTrack[] = []
  // The song whose session is shown.
  let sessionSong = ''
  let disposed = false
  const cleanups: (() => void)[] = []

  // A status shows as a toast; clearing the status takes its toast away.
  function setMessage(text: string): void {
    const previous = screen.message
    screen.message = text
    if (text) infoToast(text)
    else if (previous) withdrawToast(previous)
  }

  /** Runs a user action: a failure becomes an error toast and gives nothing. */
  async function run<T>(task: () => Promise<T>): Promise<T | undefined> {
    screen.message = ''
    try {
      return await task()
    } catch (failure) {
      // In a folder that cannot be written the system's text says less than ours.
      if (!project.rootWritable) errorToast(translate('studio_folder.read_only', { path: project.root }))
      else errorToast(errorMessage(failure) || String(failure))
      return undefined
    }
  }

  const armedTrack = computed(() => screen.armedTracks[0] ?? '')
  const tempoMap = computed(() => {
    const s = (project.session ?? {}) as Partial<SessionTempo>
    return TempoMap.fromSession({ ...s, bpm: typeof s.bpm === 'number' && s.bpm > 0 ? s.bpm : 120 })
  })
  const beatsPerBar = computed(() => tempoMap.value.numeratorAtBar(screen.startBar))

  function setTitle(song: string): void {
    const title = song && song !== 'Studio' ? `${song} — ${PRODUCT}` : PRODUCT
    if (typeof document !== 'undefined') document.title = title
    const setter = desktopBridge()?.window?.setTitle
    if (typeof setter === 'function') {
      try {
        void Promise.resolve(setter(title)).catch(() => undefined)
      } catch {
        // The window keeps its title.
      }
    }
  }

  // Songs.
  // Peaks at the resolution the timeline's zoom asks for (its view sets it), kept raw as a whole.
  const peakResolution = createPeakResolution({ api, project })
  const loadPeaks = () => peakResolution.load()

  // The reads of a song about to open, begun before it is known to exist (with the song list).
  let opening: { song: string; session: Promise<unknown>; peaks: Promise<PeaksAnswer> | null } | null = null
  function beginReads(song: string): SongReads {
    return readSong(api, song, !(project.peaks && peakSong === song))
  }

  // Loads of one song run one after another: a reload asked for while that song is still loading
  // (the recording-end check seeing the engine's preparation end, on a song's first opening) reads
  // once that load is done, rather than beside it.
  let songLoad: { song: string; done: Promise<void> } | null = null
  async function loadSession(): Promise<void> {
    const song = project.song
    if (!song) return
    const before = songLoad?.song === song ? songLoad.done : null
    const done = before ? before.then(() => (project.song === song ? readSession() : undefined)) : readSession()
    songLoad = { song, done }
    try {
      await done
    } finally {
      if (songLoad?.done === done) songLoad = null
    }
  }

  async function readSession(): Promise<void> {
    const song = project.song
    if (!song) return
    const begun = opening?.song === song ? opening : null
    opening = null
    const reads = begun ?? beginReads(song)
    const early = reads.peaks
    try {
      // Peaks asked for beside the session are awaited with it, so that the session and its peaks
      // are shown together and the timeline is drawn once.
      const [read, earlyPeaks] = await Promise.allSettled([reads.session, early])
      if (read.status === 'rejected') throw read.reason
      const session = read.value as SessionDoc
      if (song !== project.song) return
      let outdated = false
      for (const track of session.tracks ?? []) {
        if (!Array.isArray(track.clips)) {
          track.clips = []
          outdated = true
        }
      }
      if (outdated) setMessage(translate('app.server_outdated'))
      // A session equal to the shown one (a change notice that changed nothing) is not stored
      // again, so that nothing is drawn again.
      const shown = sessionSong === song ? project.session : null
      if (!(shown && sameJson(session, shown))) project.session = session
      sessionSong = song
      const tracks = (project.session?.tracks ?? []) as SignatureTrack[]
      if (early) {
        peakSong = song
        peakTracks = tracks
        await peakResolution.load(early, earlyPeaks.status === 'fulfilled' ? earlyPeaks.value ?? undefined : undefined)
        return
      }
      if (project.peaks && peakSong === song && sameTrackSignature(tracks, peakTracks)) return
      peakSong = song
      peakTracks = tracks
      api.forgetPeaks(song)
      await loadPeaks()
    } catch (failure) {
      setMessage(errorMessage(failure))
    }
  }

  function applySession(session: unknown): void {
    if (!session || typeof session !== 'object') return
    project.session = session as SessionDoc
    sessionSong = project.song
    if (project.song) {
      api.forgetPeaks(project.song)
      peakTracks = (project.session.tracks ?? []) as SignatureTrack[]
      void loadPeaks().catch(() => undefined)
    }
  }

  async function updateClips(request: () => Promise<unknown>): Promise<void> {
    const answer = await run(request)
    if (answer !== undefined) applySession(answer)
  }

  /** A clip gesture shown at once, then sent; a refusal brings back the session and peaks of before. */
  async function optimisticClipEdit(gesture: ClipGesture, request: () => Promise<unknown>): Promise<void> {
    if (!project.session || !project.peaks) return updateClips(request)
    const before = { session: project.session, peaks: project.peaks }
    // The preview works on plain copies: reactive proxies cannot be cloned.
    const preview = previewClipEdit(toRaw(project.session) as never, toRaw(project.peaks) as never, gesture)
    project.session = preview.session as SessionDoc
    project.peaks = markRaw(preview.peaks) as Record<string, unknown>
    const answer = await run(request)
    if (answer === undefined) {
      project.session = before.session
      project.peaks = before.peaks
      return
    }
    applySession(answer)
  }

  async function showHomeScreen(): Promise<void> {
    setTitle('Studio')
    try {
      project.summaries = sortSummaries((await api.sessionSummaries()) as ProjectSummary[])
      project.homeError = ''
    } catch (failure) {
      project.homeError = errorMessage(failure)
    }
    project.showHome = true
  }

  async function openProject(name: string): Promise<void> {
    project.song = name
    setTitle(name)
    project.projectLoading = true
    try {
      await loadSession()
      try {
        sessionStore()?.setItem(LAST_SONG_KEY, name)
      } catch {
        // Not remembered for the next load.
      }
      project.showHome = false
    } finally {
      project.projectLoading = false
    }
  }

  const lastSong = storedLastSong

  /** Opens the last song when it is among the names (a song list already asked for may be given). */
  async function startProjects(songList?: Promise<unknown[]>): Promise<void> {
    try {
      const names = (await (songList ?? api.sessions())).map(String)
      const last = lastSong()
      if (last && names.includes(last)) await openProject(last)
      else {
        opening = null
        await showHomeScreen()
      }
    } catch (failure) {
      opening = null
      project.homeError = errorMessage(failure)
      await showHomeScreen()
    }
  }

  async function busyWrapper(task: () => Promise<void>): Promise<void> {
    project.homeError = ''
    project.busy = true
    try {
      await task()
    } catch (failure) {
      project.homeError = errorMessage(failure)
    } finally {
      project.busy = false
    }
  }

  const createProject = (name: string, location?: string) => busyWrapper(async () => {
    await api.createSession(name, location)
    await openProject(name)
  })
  const duplicateProject = (name: string, newName: string) => busyWrapper(async () => {
    await api.duplicateSession(name, newName)
    await showHomeScreen()
  })
  const deleteProject = (name: string) => busyWrapper(async () => {
    await api.deleteSession(name)
    if (project.song === name) {
      project.song = ''
      project.session = null
      project.peaks = null
      try {
        sessionStore()?.removeItem(LAST_SONG_KEY)
      } catch {
        // Nothing stored.
      }
    }
    await showHomeScreen()
  })

  // Tracks.
  const trackNames = computed(() => (project.session?.tracks ?? []).map((t) => t.name))
  function targetTrack(): string {
    return screen.selectedTrack || trackNames.value[0] || ''
  }
  function selectTrack(name: string): void {
    screen.selectedTrack = screen.selectedTrack === name ? '' : name
  }

  const transport = createTransport({ api, screen, project, run, setMessage, applySession, loadSession, tempoMap })

  async function createTrack(options: { name: string; kind: string; channels: number; input?: number | null }): Promise<void> {
    const name = options.name.trim()
    if (!name || !project.song) return
    const answer = await run(() => api.addTrack(project.song, name, {
      kind: options.kind, channels: options.channels, input: options.input ?? null,
    }))
    if (answer === undefined) return
    applySession(answer)
    if (!trackNames.value.includes(name)) return
    screen.selectedTrack = name
    if (options.kind === 'audio') transport.armNew(name)
    else screen.armedTracks = []
  }

  async function removeTrack(name: string): Promise<void> {
    if (!project.song) return
    if (screen.selectedTrack === name) screen.selectedTrack = ''
    screen.armedTracks = screen.armedTracks.filter((n) => n !== name)
    await updateClips(() => api.track(project.song, name, 'remove'))
  }

  const trackAction = (track: string, action: string, newName?: string, position?: number) =>
    updateClips(() => api.track(project.song, track, action, newName, position))

  async function configureTrack(track: string, patch: Record<string, unknown>): Promise<void> {
    if (project.song) await updateClips(() => api.configure(project.song, track, patch))
  }
  function openRouting(): void {
    if (screen.selectedTrack) screen.routingOpen = true
  }
  function closeRouting(): void {
    screen.routingOpen = false
  }

  async function undo(): Promise<void> {
    if (project.song) await updateClips(() => api.undo(project.song))
  }
  async function redo(): Promise<void> {
    if (project.song) await updateClips(() => api.redo(project.song))
  }

  const settings = createSettings({ api, project, run, applySession })
  const exporter = createExport({ api, project, screen, run, setMessage })
  const audio = createAudio({ api, project, screen, run, transport })

  // Add-track dialog.
  function openAddTrack(type: { kind: 'audio' | 'instrument' | 'bus'; channels: 1 | 2 }): void {
    screen.newTrackType = type
  }
  function closeAddTrack(): void {
    screen.newTrackType = null
  }
  async function submitAddTrack(options: { name: string; kind: string; channels: number; input?: number | null }): Promise<void> {
    closeAddTrack()
    await createTrack(options)
  }

  // Preparation card: a loading value shows once it has stayed for 400 ms.
  const delayedLoading = ref<LoadingValue | null>(null)
  let loadingTimer: ReturnType<typeof setTimeout> | undefined
  watch(() => screen.transport.loading as LoadingValue | null | undefined, (loading) => {
    if (!loading) {
      if (loadingTimer !== undefined) clearTimeout(loadingTimer)
      loadingTimer = undefined
      delayedLoading.value = null
      return
    }
    if (delayedLoading.value) {
      delayedLoading.value = loading
      return
    }
    if (loadingTimer === undefined) {
      loadingTimer = setTimeout(() => {
        loadingTimer = undefined
        delayedLoading.value = (screen.transport.loading as LoadingValue | null | undefined) ?? null
      }, PREPARATION_DELAY_MS)
    }
  }, { deep: true })
  const preparation = computed(() => {
    if (reconnecting.value) return null
    const loading = delayedLoading.value ?? (project.projectLoading ? ((screen.transport.loading as LoadingValue | null) ?? {}) : null)
    if (!project.projectLoading && !delayedLoading.value) return null
    return loading ? preparationOf(loading) : null
  })
  const loadingLabel = computed(() => (reconnecting.value ? translate('engine.reconnecting') : ''))

  // Engine restarts and a missing engine (desktop only).
  async function engineMissingCheck(): Promise<void> {
    if (!desktopBridge()) return
    try {
      const config = (await api.config()) as { audio?: { host?: string; note?: string } }
      const host = config?.audio?.host
      if (!host || host === 'null') errorToast(translate('engine.missing', { reason: config?.audio?.note || '—' }))
    } catch {
      // The check is only a hint.
    }
  }
  watch(() => project.song, (song) => {
    if (song) void engineMissingCheck()
  })

  async function onRestarted(payload: unknown): Promise<void> {
    reconnecting.value = false
    const reason = (payload as { reason?: string } | null)?.reason ?? ''
    if (RESTART_REASONS.includes(reason)) infoToast(translate(`engine.restarted.${reason}`))
    if (reason === 'gave_up') return
    await loadSession()
    await engineMissingCheck()
    await audio.refresh()
  }

  // Shared selection, read by the backend.
  let selectionTimer: ReturnType<typeof setTimeout> | undefined
  watch(() => [project.song, screen.activeClip, screen.selectedClips, screen.selection, screen.startBar, screen.selectedTrack], () => {
    if (selectionTimer !== undefined) clearTimeout(selectionTimer)
    selectionTimer = setTimeout(() => {
      selectionTimer = undefined
      if (!project.song) return
      const clips = screen.selectedClips.length ? screen.selectedClips : screen.activeClip ? [screen.activeClip] : []
      void api.setState({
        song: project.song,
        clips: clips.map(({ track, n }) => ({ track, n })),
        range: screen.selection ? { a: screen.selection.a, b: screen.selection.b } : null,
        start_bar: screen.startBar,
        track: screen.selectedTrack || null,
      }).catch(() => undefined)
    }, SELECTION_DELAY_MS)
  }, { deep: true })

  // Metronome while the transport runs.
  watch(() => screen.metronome, (on) => {
    if (screen.transport.busy) void api.metronome(on).catch(() => undefined)
  })

  // Focus: one track's row grows and shows its automation lanes.
  let panelBeforeFocus: 'mix' | null = null
  function focusTrack(name: string): void {
    if (!screen.focusedTrack) panelBeforeFocus = screen.panel
    screen.panel = null
    screen.focusedTrack = name
    screen.selectedTrack = name
  }
  function unfocus(): void {
    if (!screen.panel && panelBeforeFocus) screen.panel = panelBeforeFocus
    panelBeforeFocus = null
    screen.focusedTrack = null
    screen.compare = null
  }
  const toggleFocus = (name: string) => (screen.focusedTrack === name ? unfocus() : focusTrack(name))
  /** Makes the clip active and opens its track's editor in the rhythm mode. */
  function openEditor(track: string, n: number): void {
    screen.activeClip = { track, n }
    focusMode.mode = 'rhythm'
    focusTrack(track)
  }
  function compareClips(track: string, a: number, b: number): void {
    if (a === b) return
    screen.compare = { track, a, b }
    focusTrack(track)
  }
  function cancelCompare(): void {
    screen.compare = null
  }
  watch(() => screen.selectedTrack, (name) => { if (screen.focusedTrack && name !== screen.focusedTrack) unfocus() })
  watch(() => project.session, (session) => {
    if (screen.focusedTrack && !(session?.tracks ?? []).some((t) => t.name === screen.focusedTrack)) unfocus()
  })

  function togglePanel(): void {
    screen.panel = screen.panel === 'mix' ? null : 'mix'
  }
  watch(() => screen.panel, (panel) => {
    if (panel) screen.lastTab = panel
  })

  // The first reads of the page: the song list and the last song's reads go out with the
  // configuration, not after it; the view may begin them before it is drawn.
  let firstReads: { config: Promise<unknown>; songs: Promise<unknown[]> } | null = null
  function beginFirstReads(): void {
    if (firstReads) return
    const reads = takePageReads(api) ?? startFirstReads(api)
    firstReads = { config: reads.config, songs: reads.songs }
    opening = reads.opening
  }

  async function mount(): Promise<void> {
    disposed = false
    beginFirstReads()
    const { config: configRead, songs: songList } = firstReads!
    firstReads = null
    try {
      const config = (await configRead) as { root?: string; root_writable?: boolean }
      project.root = typeof config?.root === 'string' ? config.root : ''
      project.rootWritable = config?.root_writable !== false
    } catch {
      project.root = ''
    }
    if (!project.rootWritable) errorToast(translate('studio_folder.read_only', { path: project.root }))
    transport.start()
    const listen = async (event: string, handler: (payload: unknown) => void) => {
      const unlisten: Unlisten = await listenLive(event, handler)
      if (disposed) unlisten()
      else cleanups.push(unlisten)
    }
    void listen('engine://restarting', () => { reconnecting.value = true })
    void listen('engine://restarted', (payload) => { void onRestarted(payload) })
    void listen('backend://stopped', () => { errorToast(translate('backend.stopped')) })
    await startProjects(songList)
  }

  function unmount(): void {
    disposed = true
    transport.stopFollowing()
    for (const cleanup of cleanups.splice(0)) cleanup()
    if (loadingTimer !== undefined) clearTimeout(loadingTimer)
    if (selectionTimer !== undefined) clearTimeout(selectionTimer)
  }

  return {
    api, screen, project, reconnecting, armedTrack, tempoMap, beatsPerBar, trackNames, preparation, loadingLabel,
    run, setMessage, setTitle, loadSession, applySession, updateClips, optimisticClipEdit, startProjects, showHomeScreen, openProject,
    createProject, duplicateProject, deleteProject, targetTrack, selectTrack, createTrack, removeTrack, trackAction,
    configureTrack, openRouting, closeRouting,
    focusTrack, unfocus, toggleFocus, openEditor, compareClips, cancelCompare, undo, redo, openAddTrack, closeAddTrack, submitAddTrack, togglePanel, transport, settings, exporter, audio,
    onRestarted, beginFirstReads, mount, unmount, peakResolution,
  }
}

export type Studio = ReturnType<typeof createStudio>
export const STUDIO: InjectionKey<Studio> = Symbol('studio')
