// Audio file imports (toolbar chooser, file drops) and the MIDI files of a drop.
import { ref, type InjectionKey } from 'vue'
import { translate } from '@/shared/i18n/i18n'
import { isMidiFile } from '@/shared/studio/tracks'

/** The most an import takes (as the servers cap it). */
export const IMPORT_LIMIT = 4 * 1024 ** 3

/** An upload under way: its file and the share of its bytes sent. */
export type ImportProgress = { file: string; percent: number }

export type DropStep = { kind: 'audio' | 'midi' | 'skip'; file: File }

/**
 * What becomes of each dropped or chosen file, in order. Without a track (the toolbar
 * chooser, the empty area) or over an audio track, MIDI files are skipped; over an
 * instrument track they go into that track. Every other file is imported as audio.
 */
export function dropPlan(files: readonly File[], trackKind: string | null = null): DropStep[] {
  return files.map((file) => {
    if (!isMidiFile(file)) return { kind: 'audio', file }
    return { kind: trackKind === 'instrument' ? 'midi' : 'skip', file }
  })
}

/** The track row a drop landed on: the nearest lane or header carrying a track name. */
export function dropTrack(target: EventTarget | null): string | null {
  const el = target instanceof Element ? target.closest<HTMLElement>('[data-testid=track-lane], [data-testid=track-header]') : null
  return el?.dataset.track ?? null
}

export interface ImportsApi {
  importFile(song: string, file: File, name?: string, progress?: (sent: number, total: number) => void): Promise<unknown>
  importMidi(song: string, track: string, file: File, bar?: number): Promise<unknown>
}

export interface ImportsHost {
  api: ImportsApi
  project: { song: string; session: { sample_rate?: unknown; tracks?: { name: string; kind?: string }[] } | null }
  run<T>(task: () => Promise<T>): Promise<T | undefined>
  setMessage(text: string): void
  applySession(session: unknown): void
  loadSession(): Promise<void>
}

export function createImports(host: ImportsHost) {
  const progress = ref<ImportProgress | null>(null)
  const sampleRate = () => {
    const sr = host.project.session?.sample_rate
    return typeof sr === 'number' && Number.isFinite(sr) ? sr : 0
  }

  async function runStep(step: DropStep, track: string | null, bar: number): Promise<void> {
    const song = host.project.song
    if (!song) return
    const file = step.file
    if (step.kind === 'skip') return host.setMessage(translate('midi.drop_on_track', { file: file.name }))
    if (step.kind === 'midi' && track) {
      const done = await host.run(async () => {
        await host.api.importMidi(song, track, file, Math.max(0, bar - 1))
        return true
      })
      if (!done) return
      await host.loadSession()
      return host.setMessage(translate('midi.imported', { name: file.name }))
    }
    if (file.size > IMPORT_LIMIT) return host.setMessage(translate('import.too_large', { file: file.name }))
    host.setMessage(translate('app.importing', { file: file.name }))
    progress.value = { file: file.name, percent: 0 }
    const sent = (done: number, total: number) => {
      progress.value = { file: file.name, percent: total > 0 ? Math.min(100, Math.round((100 * done) / total)) : 0 }
    }
    const answer = await host.run(() => host.api.importFile(song, file, undefined, sent)).finally(() => {
      progress.value = null
    })
    if (answer === undefined || song !== host.project.song) return
    host.applySession(answer)
    host.setMessage(translate('app.imported', { file: file.name, sr: sampleRate() }))
  }

  /** Each file in turn, as `dropPlan` says; a failed one shows its error and the next goes on. */
  async function importFiles(files: readonly File[], track: string | null = null, bar = 1): Promise<void> {
    const kind = track ? (host.project.session?.tracks?.find((t) => t.name === track)?.kind ?? 'audio') : null
    for (const step of dropPlan(files, kind)) await runStep(step, track, bar)
  }

  return { importFiles, progress }
}

export type Imports = ReturnType<typeof createImports>
export const IMPORTS: InjectionKey<Imports> = Symbol('imports')
