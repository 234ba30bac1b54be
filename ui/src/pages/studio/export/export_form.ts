// The export form: defaults, the name check, the request bodies and conflicts found at write time.
import { ApiError } from '@/shared/api/errors'

export type ExportFormat = 'wav' | 'mp3' | 'flac'
export type NameIssue = 'empty' | 'invalid' | 'long' | null

export interface ExportForm {
  name: string
  folder: string
  format: ExportFormat
  normalize: boolean
  lufs: number
  passage: 'all' | 'selection'
  zone: { a: number; b: number } | null
  stems: boolean
  advanced: boolean
  replace: boolean
  conflict: string[]
}

export const PREFERENCES_KEY = 'studio-export-preferences'
export const MAX_NAME = 80

export function nameIssue(name: string): NameIssue {
  if (name.trim() === '') return 'empty'
  if (name !== name.trim() || name.endsWith('.') || name === '.' || name === '..' || /[\\/:*?"<>|]/.test(name)) return 'invalid'
  if ([...name].length > MAX_NAME) return 'long'
  return null
}

export function joinPath(base: string, part: string, separator: string): string {
  return base.replace(/[\\/]+$/, '') + separator + part
}

export function defaultFolder(root: string, song: string): string {
  if (!root) return 'exports'
  const separator = root.includes('\\') ? '\\' : '/'
  return joinPath(joinPath(root, song, separator), 'exports', separator)
}

interface Remembered { name?: unknown; folder?: unknown }

function storedPreferences(): Record<string, Remembered> {
  try {
    const parsed = JSON.parse(localStorage.getItem(PREFERENCES_KEY) ?? '{}')
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {}
  } catch {
    return {}
  }
}

export function rememberExport(song: string, name: string, folder: string): void {
  try {
    localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ ...storedPreferences(), [song]: { name, folder } }))
  } catch {
    // Not remembered; the next export starts from the defaults.
  }
}

export function openForm(song: string, root: string, format: ExportFormat, zone: ExportForm['zone']): ExportForm {
  const kept = storedPreferences()[song] ?? {}
  const name = typeof kept.name === 'string' && nameIssue(kept.name) === null ? kept.name : `${song}_mix`
  const folder = typeof kept.folder === 'string' && kept.folder !== '' ? kept.folder : defaultFolder(root, song)
  return {
    name, folder, format, normalize: format !== 'wav', lufs: -14, passage: 'all', zone,
    stems: false, advanced: false, replace: false, conflict: [],
  }
}

/** Choosing a format also sets normalisation: off for WAV, on otherwise. */
export function withFormat(form: ExportForm, format: ExportFormat): ExportForm {
  return { ...form, format, normalize: format !== 'wav' }
}

function range(form: ExportForm): Record<string, number> {
  return form.passage === 'selection' && form.zone ? { start_bar: form.zone.a, end_bar: form.zone.b } : {}
}

export function checkQuery(form: ExportForm): Record<string, unknown> {
  return { destination: form.folder, name: form.name, format: form.format, stems: form.stems, ...range(form) }
}

export function exportBody(form: ExportForm): Record<string, unknown> {
  return {
    destination: form.folder,
    name: form.name,
    stems: form.stems,
    format: form.format,
    lufs: form.normalize ? form.lufs : null,
    overwrite: form.replace,
    ...range(form),
  }
}

export function canSubmit(form: ExportForm, busy: boolean): boolean {
  return !busy && nameIssue(form.name) === null && (form.conflict.length === 0 || form.replace)
}

/** The path a `write.exists` refusal names: its `path` parameter, else the one in its message. */
export function conflictPath(error: unknown): string | null {
  if (error instanceof ApiError && error.params.path) return error.params.path
  const message = error instanceof Error ? error.message : String(error ?? '')
  const found = /(?:Existe déjà|Already exists)\s*:\s*(.*?)(?: \(|$)/.exec(message)
  return found && found[1] ? found[1] : null
}

const ENGINE_WORDS = ['engine', 'moteur', 'audio device', 'carte', 'périphérique', 'device']

export function mentionsEngine(message: string): boolean {
  const lower = message.toLowerCase()
  return ENGINE_WORDS.some((word) => lower.includes(word))
}

export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path
}

export interface ExportSummary { folder: string; files: Record<string, string>; notes: string[]; loudness: number | null; warning: string | null }

export function exportSummary(answer: Record<string, unknown>): ExportSummary {
  const files = answer.files && typeof answer.files === 'object' ? (answer.files as Record<string, string>) : {}
  const notes = Array.isArray(answer.notes) ? answer.notes.map(String) : []
  if (Object.keys(files).length > 1 && typeof answer.cubase === 'string' && answer.cubase) notes.push(answer.cubase)
  return {
    folder: typeof answer.folder === 'string' ? answer.folder : '',
    files,
    notes,
    loudness: typeof answer.loudness_lufs === 'number' ? answer.loudness_lufs : null,
    warning: typeof answer.warning === 'string' && answer.warning ? answer.warning : null,
  }
}
