// The studio's context menus and the dialogs they open: what a right click shows, and what each
// chosen action does to the song.
import { computed, ref, shallowRef } from 'vue'
import { CONTEXT_MENU, type ContextMenus } from './context_key'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import { info as infoToast, error as errorToast } from '@/shared/toasts/toasts'
import { colorVar } from '@/shared/theme/theme'
import { openVoiceWindow } from '@/entry/windows'
import { voiceHash } from '@/entry/routes'
import type { Studio } from '../state/studio'
import type { Timeline } from '../timeline/view_model'
import { deleteSections, duplicateSections, moveSections } from '../timeline/sections'
import { TRACK_TYPES } from './menu_model'
import { clipRecord, periodRecord, type InstrumentEntry, type MenuRecord } from './context_menu'
import { createConvert, createDrums } from '../dialogs/generators'
import { createDiagnostics } from '../dialogs/diagnostics'
import { createSectionInsert } from '../sections/insert_controller'
import { cleanName, createRenderFollower, createZoneConfirm, zoneTargets, type RenderJob } from '../dialogs/small_stores'
import type { NormalizeRequest } from '../dialogs/keys'
import { renderEnded, startRenderJob, type RenderDeps } from './render_jobs'
import type { ClipInspector } from '../dialogs/ClipSettingsDialog.vue'
import { createTakes, type PendingProposal } from '../takes/takes_controller'

type Loose = Record<string, unknown>
type TrackLike = { name: string; kind?: string; color?: string; frozen?: boolean; folder?: string; clips?: Loose[]; midi_clips?: Loose[]; takes?: { n: number }[] }

export { CONTEXT_MENU }

export function createMenus(studio: Studio, timeline: Timeline) {
  const { screen, project, api } = studio
  const menu = ref<MenuRecord | null>(null)
  const instruments = ref<InstrumentEntry[]>([])
  const folderDialog = ref<{ mode: 'create' | 'rename'; name: string; track: string } | null>(null)
  const clipSettings = ref<{ track: string; n: number } | null>(null)
  const proposal = ref<PendingProposal | null>(null)
  const isolateTarget = ref<{ track: string; clip: number | null } | null>(null)
  const renameTrack = ref<string | null>(null)
  const shortcutsOpen = ref(false)
  const midiTrack = ref<string | null>(null)
  const normalizeRequest = shallowRef<NormalizeRequest | null>(null)
  const picker = ref<{ pick: () => void } | null>(null)
  const drums = createDrums(studio)
  const convert = createConvert(studio)
  const zone = createZoneConfirm()
  const inserting = createSectionInsert(studio, timeline.sections)
  const diagnostics = createDiagnostics(api)
  const render = createRenderFollower(api, (job) => void renderDone(job))
  const takes = createTakes(studio, proposal)

  const tracks = () => (project.session?.tracks ?? []) as TrackLike[]
  const trackOf = (name: string) => tracks().find((t) => t.name === name)
  const folders = computed(() => {
    const counts = new Map<string, number>()
    for (const t of tracks()) if (t.folder) counts.set(t.folder, (counts.get(t.folder) ?? 0) + 1)
    return [...counts].map(([name, count]) => ({ name, count }))
  })
  // The first track's menu, rendered ahead of the first right click while the page is idle.
  const firstTrack = computed<MenuRecord | null>(() => {
    const t = tracks()[0]
    return t ? { x: 0, y: 0, type: 'track', track: t.name, kind: (t.kind ?? 'audio') as MenuRecord['kind'], frozen: !!t.frozen } : null
  })
  const song = () => project.song
  const run = (task: () => Promise<unknown>) => studio.updateClips(task)

  function place(event: MouseEvent, record: Omit<MenuRecord, 'x' | 'y'>): void {
    event.preventDefault()
    menu.value = { x: event.clientX, y: event.clientY, ...record }
  }
  const openers: ContextMenus = {
    tracks: (event) => place(event, { type: 'tracks' }),
    track(event, name) {
      const t = trackOf(name)
      if (!t) return
      place(event, { type: 'track', track: name, kind: (t.kind ?? 'audio') as MenuRecord['kind'], frozen: !!t.frozen })
    },
    folder: (event, name) => place(event, { type: 'folder', folder: name }),
    clip(event, track, n) {
      const t = trackOf(track)
      if (!t) return
      const midi = t.kind === 'instrument'
      const clip = ((midi ? t.midi_clips : t.clips) ?? [])[n - 1] ?? {}
      const index = tracks().indexOf(t)
      // The selection changes only when an action needs it, so that the menu opens at once.
      const record = clipRecord({
        track, n, midi, colour: colorVar(t.color, index), clip: clip as never, cursor: screen.startBar, selected: screen.selectedClips,
      })
      place(event, { type: 'clip', track, n, kind: (t.kind ?? 'audio') as MenuRecord['kind'], clip: record })
    },
    period(event, name) {
      const record = periodRecord(timeline.sections.sections.value, name, screen.selection, screen.startBar)
      if (record) place(event, { type: 'period', period: name, section: record })
    },
    renameTrack,
  }

  async function loadInstruments(): Promise<void> {
    if (!song()) return
    try {
      const list = (await api.plugins(song())) as unknown as { kind?: string; path?: string; name?: string }[]
      instruments.value = (Array.isArray(list) ? list : []).filter((p) => p.kind === 'instrument' && p.path)
        .map((p) => ({ path: String(p.path), name: String(p.name ?? p.path) }))
    } catch {
      instruments.value = []
    }
  }

  // Render jobs: one at a time, followed until they end, then the session reloads.
  const renderDeps: RenderDeps = {
    current: () => render.job.value, run: studio.run, setMessage: studio.setMessage, errorToast,
    applySession: studio.applySession, loadSession: studio.loadSession, follow: (job) => void render.follow(job),
  }
  const startRender = (action: 'bounce' | 'freeze', track: string, request: () => Promise<unknown>) => startRenderJob(renderDeps, action, track, request)
  const renderDone = (job: RenderJob) => renderEnded(renderDeps, job)

  function normalizeClips(track: string, clips: number[]): void {
    if (!song()) return
    normalizeRequest.value = {
      song: song(), track, clips,
      changed: (session) => studio.applySession(session),
      show: (text) => studio.setMessage(text),
    }
  }

  // Comping from the track's zone, or from one clip's span.
  const comping = (track: string, clip: number | null) => (clip === null ? takes.compingFromSelection(track) : takes.compingClip(track, clip))

  async function importMidi(file: File): Promise<void> {
    const track = midiTrack.value
    midiTrack.value = null
    if (!track || !song()) return
    try {
      await api.importMidi(song(), track, file, 0)
      await studio.loadSession()
      infoToast(translate('midi.imported', { name: file.name }))
    } catch (failure) {
      errorToast(errorMessage(failure) || String(failure))
    }
  }

  async function trackAction(action: string, m: MenuRecord): Promise<void> {
    const track = m.track ?? ''
    const t = trackOf(track)
    if (!t) return
    const audioClips = (t.clips ?? []).map((_, i) => i + 1)
    if (action.startsWith('folder:')) return studio.configureTrack(track, { folder: action.slice(7) })
    if (action.startsWith('color:')) return studio.configureTrack(track, { color: action.slice(6) })
    if (action.startsWith('input:')) return studio.configureTrack(track, { input: Number(action.slice(6)) })
    if (action.startsWith('instrument:')) return run(() => api.setInstrument(song(), track, action.slice(11)))
    switch (action) {
      case 'rename': renameTrack.value = track; return
      case 'duplicate': return studio.trackAction(track, 'duplicate')
      case 'routing': screen.selectedTrack = track; return studio.openRouting()
      case 'bounce': return startRender('bounce', track, () => api.bounceTrack(song(), track))
      case 'freeze': return startRender('freeze', track, () => api.freezeTrack(song(), track, !t.frozen))
      case 'create-folder': folderDialog.value = { mode: 'create', name: '', track }; return
      case 'split-stereo': return run(() => api.splitStereo(song(), track))
      case 'to-midi': return convert.openDialog(track, null)
      case 'isolate-line': isolateTarget.value = { track, clip: null }; return
      case 'midi-import': midiTrack.value = track; picker.value?.pick(); return
      case 'voice-midi': return openVoiceWindow(`${location.pathname}${voiceHash(song(), track)}`, `${track} — voice`)
      case 'normalize': return normalizeClips(track, audioClips)
      case 'denormalize': return takes.denormalizeTrack(track)
      case 'comping': return comping(track, null)
      case 'clear': return studio.trackAction(track, 'clear')
      case 'remove': return studio.removeTrack(track)
      default: return
    }
  }

  async function clipAction(action: string, m: MenuRecord): Promise<void> {
    const c = m.clip
    if (!c) return
    // Copy, duplicate and delete act on the selection: the clicked clip alone unless it is part of it.
    if (c.count <= 1 && ['copy', 'duplicate', 'remove'].includes(action)) {
      screen.selectedClips = []
      screen.activeClip = null
      timeline.clips.selectClip(c.track, c.n)
    }
    switch (action) {
      case 'edit':
      case 'pitch':
      case 'notes':
      case 'quantize': return timeline.clips.openQuantize(c.track, c.n)
      case 'clip-settings': timeline.clips.openSettings(c.track, c.n); clipSettings.value = { track: c.track, n: c.n }; return
      case 'copy': return timeline.clips.copyClips()
      case 'duplicate': return timeline.clips.duplicateClips()
      case 'cut': if (c.canCut) await timeline.clips.cutAtBar(c.track, c.n, c.cursor); return
      case 'rename-clip': return timeline.clips.startClipRename(c.track, c.n)
      case 'normalize-clip': return normalizeClips(c.track, c.sameTrack)
      case 'denormalize-clip': return takes.denormalizeClips(c.track, c.sameTrack)
      case 'comping-clip': return comping(c.track, c.n)
      case 'to-midi': return convert.openDialog(c.track, c.n)
      case 'isolate-line': isolateTarget.value = { track: c.track, clip: c.n }; return
      case 'remove': return timeline.clips.deleteClip()
      default: return
    }
  }

  async function periodAction(action: string, m: MenuRecord): Promise<void> {
    const p = m.section
    if (!p) return
    const all = timeline.sections.sections.value
    const names = p.sections.map((s) => s.name)
    const name = names[0] ?? ''
    const edits = (list: unknown[]) => (list.length ? run(() => api.batch(song(), list as never)) : Promise.resolve())
    switch (action) {
      case 'period-loop': screen.loopZone = { a: p.from, b: p.to }; screen.loop = true; return
      case 'period-select': return timeline.sections.select(name, false)
      case 'period-rename': return timeline.sections.renameStart(name)
      case 'period-duplicate-after': return edits(duplicateSections(all, names, timeline.sections.end.value))
      case 'period-insert-copy': return inserting.insertCopy(names, p.cursor)
      case 'period-insert-bars': return inserting.insertBars(name, p.cursor)
      case 'period-move-cursor': if (!p.moveBlocked) await edits(moveSections(all, names, p.cursor)); return
      case 'period-split-cursor': {
        if (!p.canSplit) return
        const taken = all.map((s) => s.name)
        let n = 2
        while (taken.includes(`${name} ${n}`)) n++
        return edits([
          { family: 'project', op: 'period', action: 'resize', name, start: p.from, end: p.cursor },
          { family: 'project', op: 'period', action: 'create', name: `${name} ${n}`, start: p.cursor, end: p.to },
        ])
      }
      case 'period-end-cursor': if (p.canEnd) await run(() => api.period(song(), 'resize', name, { start: p.from, end: p.cursor })); return
      case 'period-delete': return edits(deleteSections(names))
      default: return
    }
  }

  async function choose(action: string): Promise<void> {
    const m = menu.value
    menu.value = null
    if (!m) return
    if (m.type === 'tracks') {
      const type = TRACK_TYPES[action]
      if (type) studio.openAddTrack(type)
      return
    }
    if (m.type === 'track') return trackAction(action, m)
    if (m.type === 'clip') return clipAction(action, m)
    if (m.type === 'period') return periodAction(action, m)
    if (m.type === 'folder') {
      if (action === 'rename') folderDialog.value = { mode: 'rename', name: m.folder ?? '', track: '' }
      if (action === 'dissolve') await run(() => api.folder(song(), 'dissolve', m.folder ?? ''))
    }
  }

  // Keep or erase the range selection on its tracks, once confirmed.
  async function zoneSelection(mode: 'keep' | 'erase'): Promise<void> {
    const target = zoneTargets(screen.selection, timeline.selectedTracks.value, screen.selectedTrack)
    if (!target) return studio.setMessage(translate('app.select_tracks_range'))
    if (!(await zone.ask(mode, target.tracks, target.zone))) return
    for (const track of target.tracks) {
      const answer = await studio.run(() => api.zone(song(), track, target.zone.a, target.zone.b, mode))
      if (answer === undefined) return
      studio.applySession(answer)
    }
  }

  async function submitFolder(text: string): Promise<void> {
    const d = folderDialog.value
    folderDialog.value = null
    const name = cleanName(text)
    if (!d || !name) return
    if (d.mode === 'create') await studio.configureTrack(d.track, { folder: name })
    else if (name !== d.name) await run(() => api.folder(song(), 'rename', d.name, name))
  }

  const inspector = computed<ClipInspector | null>(() => {
    const c = clipSettings.value
    const t = c ? trackOf(c.track) : undefined
    if (!c || !t) return null
    return { clip: ((t.clips ?? [])[c.n - 1] as ClipInspector['clip']) ?? null, track: { takes: t.takes ?? [] } }
  })
  async function configureClip(patch: Record<string, unknown>, action?: string): Promise<void> {
    const c = clipSettings.value
    if (!c) return
    await timeline.clips.configureClip(patch, action ?? 'configure')
  }
  async function clipLevel(text: string): Promise<void> {
    const c = clipSettings.value
    if (!c) return
    await timeline.clips.setActiveClipLevel(text)
  }

  return {
    menu, firstTrack, instruments, folders, folderDialog, clipSettings, inspector, proposal, isolateTarget, renameTrack, shortcutsOpen, midiTrack,
    normalizeRequest, picker, drums, convert, zone, inserting, diagnostics, render, openers, takes,
    loadInstruments, choose, submitFolder, zoneSelection, configureClip, clipLevel, importMidi, close: () => { menu.value = null },
  }
}

export type Menus = ReturnType<typeof createMenus>
