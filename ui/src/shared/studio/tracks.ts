// The track list: names, badges, folder rows and folder moves; MIDI file drops.
import { reactive } from 'vue'
import { errorText } from '../api/errors'
import { translate } from '../i18n/i18n'

export function nextFreeName(names: readonly string[], base: string): string {
  const taken = new Set(names)
  for (let n = 1; ; n++) if (!taken.has(`${base} ${n}`)) return `${base} ${n}`
}

export function trackBadge(kind: string | undefined, channels: number | undefined): string {
  if (kind === 'instrument') return 'MIDI'
  if (kind === 'bus') return 'BUS'
  return channels === 2 ? 'St' : 'M'
}

export function instrumentLabel(path: string | null | undefined, translate: (key: string) => string): string {
  if (!path || path === 'builtin') return translate('midi.builtin')
  const file = path.split(/[\\/]/).pop() ?? path
  const dot = file.lastIndexOf('.')
  return dot > 0 ? file.slice(0, dot) : file
}

export interface ListTrack { name: string; folder?: string | null; id?: string | number; [member: string]: unknown }
export type TrackRow =
  | { type: 'folder'; folder: string; count: number }
  | { type: 'track'; track: ListTrack; index: number; visualIndex: number }

/** Collapsed folder names, shared by the track list. */
export const collapsedFolders = reactive(new Set<string>())

export function toggleFolder(folder: string): void {
  if (collapsedFolders.has(folder)) collapsedFolders.delete(folder)
  else collapsedFolders.add(folder)
}

export function folderRows(tracks: readonly ListTrack[], collapsed: Set<string> = collapsedFolders): TrackRow[] {
  const folders = new Set(tracks.map((t) => t.folder).filter((f): f is string => !!f))
  for (const name of [...collapsed]) if (!folders.has(name)) collapsed.delete(name)
  const counts = new Map<string, number>()
  for (const t of tracks) if (t.folder) counts.set(t.folder, (counts.get(t.folder) ?? 0) + 1)
  const rows: TrackRow[] = []
  let previous: string | null = null
  let visual = 0
  tracks.forEach((track, index) => {
    const folder = track.folder || null
    if (folder && folder !== previous) rows.push({ type: 'folder', folder, count: counts.get(folder) ?? 0 })
    previous = folder
    if (folder && collapsed.has(folder)) return
    rows.push({ type: 'track', track, index, visualIndex: visual++ })
  })
  return rows
}

export interface FolderMove { memberIds: (string | number)[]; beforeId?: string | number; afterId?: string | number }

export function folderMove(
  tracks: readonly ListTrack[],
  folder: string,
  target: { type: 'folder' | 'track'; name: string },
  before: boolean,
): FolderMove | null {
  const idOf = (t: ListTrack) => t.id ?? t.name
  const members = tracks.filter((t) => t.folder === folder)
  if (!members.length) return null
  let anchor: ListTrack | undefined
  if (target.type === 'folder') {
    const theirs = tracks.filter((t) => t.folder === target.name)
    anchor = before ? theirs[0] : theirs[theirs.length - 1]
  } else {
    anchor = tracks.find((t) => t.name === target.name)
  }
  if (!anchor) return null
  const memberIds = members.map(idOf)
  return before ? { memberIds, beforeId: idOf(anchor) } : { memberIds, afterId: idOf(anchor) }
}

export function isMidiFile(file: { name: string }): boolean {
  return /\.midi?$/i.test(file.name)
}

export function midiFiles(event: { dataTransfer?: DataTransfer | null }): File[] {
  return Array.from(event.dataTransfer?.files ?? []).filter(isMidiFile)
}

export interface MidiImportApi {
  importMidi(song: string, track: string, file: File, bar?: number): Promise<unknown>
  setInstrument(song: string, track: string, instrument: string): Promise<unknown>
  session(song: string): Promise<unknown>
}

export function midiImport(
  api: MidiImportApi,
  song: () => string | null,
  selectedTrack: () => string | null,
  apply: (session: unknown) => void,
  show: (message: string) => void,
  chooser: () => HTMLInputElement | null = () => null,
) {
  let target: string | null = null
  async function importFor(track: string, file: File, bar = 1): Promise<void> {
    const name = song()
    if (!name) return
    try {
      // The import answers what it laid, not the session: the session is read again after it.
      await api.importMidi(name, track, file, Math.max(0, bar - 1))
      apply(await api.session(name))
      show(translate('midi.imported', { name: file.name }))
    } catch (error) {
      show(translate('app.error', { error: errorText(error) }))
    }
  }
  return {
    pick(track: string) {
      target = track
      chooser()?.click()
    },
    async onFileChange(file: File | null | undefined) {
      const track = target ?? selectedTrack()
      target = null
      if (file && track) await importFor(track, file)
    },
    importFor,
    async dropOn(track: string, event: { dataTransfer?: DataTransfer | null }, bar: number) {
      for (const file of midiFiles(event)) await importFor(track, file, bar)
    },
    async setInstrument(track: string, instrument: string) {
      const name = song()
      if (!name) return
      try {
        apply(await api.setInstrument(name, track, instrument))
      } catch (error) {
        show(translate('app.error', { error: errorText(error) }))
      }
    },
  }
}
