// Song summaries on the home page: order, search, dates and statistics.

export interface OverviewLane { name?: string; color?: string; clips?: [number, number][] }
export interface ProjectSummary {
  name: string
  date?: string | null
  bpm?: number
  key?: string
  tracks?: number
  folder?: string
  overview?: { duration_s?: number; lanes?: OverviewLane[] }
  [member: string]: unknown
}

const dateOf = (s: ProjectSummary) => (typeof s.date === 'string' ? Date.parse(s.date) : NaN)

/** Dated summaries first, newest first; then undated; ties by name in locale order. */
export function sortSummaries(list: readonly ProjectSummary[]): ProjectSummary[] {
  return [...list].sort((x, y) => {
    const a = dateOf(x)
    const b = dateOf(y)
    const da = Number.isFinite(a)
    const db = Number.isFinite(b)
    if (da !== db) return da ? -1 : 1
    if (da && db && a !== b) return b - a
    return x.name.localeCompare(y.name)
  })
}

export function foldText(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase()
}

/** The query's words, folded once for a whole list. */
export function queryWords(query: string): string[] {
  return query.split(/\s+/).filter(Boolean).map(foldText)
}

/** Whether every folded word appears in an already folded name. */
export function matchesWords(foldedName: string, words: readonly string[]): boolean {
  return words.every((word) => foldedName.includes(word))
}

/** Every word of the query must appear in the name, ignoring case and diacritics. */
export function matchesQuery(name: string, query: string): boolean {
  return matchesWords(foldText(name), queryWords(query))
}

/** Whether two sets hold the same members. */
export function sameMembers<T>(a: ReadonlySet<T>, b: ReadonlySet<T>): boolean {
  if (a.size !== b.size) return false
  for (const member of a) if (!b.has(member)) return false
  return true
}

/** A card on the home grid: listed and laid out, listed past the grid's reach, or left out. */
export type CardState = 'shown' | 'far' | 'out'

/**
 * The listed cards a grid lays out, in whole rows: down to the view's bottom (`top` is the grid's top
 * in the view), half a view further once scrolled into the grid, and a row past the focused card
 * (`focused`, its place among the listed cards, or -1).
 */
export function gridReach(g: { columns: number; pitch: number; view: number; top: number; focused: number }): number {
  const ahead = Math.min(g.view / 2, Math.max(0, -g.top))
  const rows = Math.ceil((g.view - g.top + ahead) / g.pitch)
  const focusRows = g.focused >= 0 ? Math.floor(g.focused / g.columns) + 2 : 0
  return Math.max(1, rows, focusRows) * g.columns
}

const foldedNames = new WeakMap<object, string>()

/** The summary's folded name, computed once per summary object (a new list gives new objects). */
export function searchKey(summary: ProjectSummary): string {
  let key = foldedNames.get(summary)
  if (key === undefined) {
    key = foldText(summary.name)
    foldedNames.set(summary, key)
  }
  return key
}

export interface RelativeDate { key: 'home.when_today' | 'home.when_yesterday' | 'home.when_days'; params: Record<string, string | number> }

const two = (n: number) => String(n).padStart(2, '0')
const dayNumber = (d: Date) => Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86_400_000)

/** Calendar days in local time between the date and now. */
export function relativeDate(date: string | null | undefined, now: Date = new Date()): RelativeDate | null {
  if (typeof date !== 'string') return null
  const at = new Date(date)
  if (!Number.isFinite(at.getTime())) return null
  const days = dayNumber(now) - dayNumber(at)
  if (days <= 0) return { key: 'home.when_today', params: { time: `${two(at.getHours())}:${two(at.getMinutes())}` } }
  if (days === 1) return { key: 'home.when_yesterday', params: {} }
  return { key: 'home.when_days', params: { count: days } }
}

export function tempoText(bpm: number | undefined): string {
  const value = Math.round((Number(bpm) || 0) * 10) / 10
  return String(value).replace(/\.0$/, '')
}

export function lengthText(seconds: number | undefined): string {
  const total = Math.round(Math.max(0, Number(seconds) || 0))
  return `${Math.floor(total / 60)}:${two(total % 60)}`
}

export function duplicateName(name: string, copySuffix: string): string {
  return `${name}_${copySuffix}`
}

/** The hero's overview height: 40 px a lane, for 3 to 8 lanes. */
export function heroHeight(lanes: number): number {
  return 40 * Math.min(8, Math.max(3, lanes))
}

export interface OverviewBar { left: number; width: number }

/** Where each clip of a lane sits, as pixels of a lane `width` wide. */
export function overviewBars(lane: OverviewLane, duration: number | undefined, width: number): OverviewBar[] {
  const span = Math.max(1, Number(duration) || 0)
  return (lane.clips ?? []).map(([start, length]) => ({
    left: (start / span) * width,
    width: Math.max(2, (length / span) * width),
  }))
}

export interface OverviewSpan { left: number; width: number }

/**
 * A lane's clips as bars in percent of the song, in order; clips that overlap or lie closer than
 * `gap` of the song (a fraction) are joined into one bar.
 */
export function overviewSpans(lane: OverviewLane, duration: number | undefined, gap = 0.001): OverviewSpan[] {
  const span = Math.max(1, Number(duration) || 0)
  const all = lane.clips ?? []
  // One pass keeps the usable clips and finds whether they are in order (a long song has many).
  let clips: [number, number][] = []
  let sorted = true
  for (let i = 0; i < all.length; i++) {
    const c = all[i]
    if (!Array.isArray(c) || !Number.isFinite(c[0]) || !Number.isFinite(c[1])) continue
    if (clips.length > 0 && clips[clips.length - 1][0] > c[0]) sorted = false
    clips.push(c)
  }
  if (!sorted) clips = clips.sort((a, b) => a[0] - b[0])
  const out: OverviewSpan[] = []
  const join = gap * span
  let start = 0
  let end = 0
  for (let i = 0; i < clips.length; i++) {
    const s = clips[i][0]
    const e = s + Math.max(0, clips[i][1])
    if (out.length > 0 && s <= end + join) {
      if (e > end) end = e
      continue
    }
    if (out.length > 0) out[out.length - 1].width = ((end - start) / span) * 100
    start = s
    end = e
    out.push({ left: (s / span) * 100, width: 0 })
  }
  if (out.length > 0) out[out.length - 1].width = ((end - start) / span) * 100
  return out
}

/** The parent of a folder path, or null at a root. */
export function parentFolder(path: string): string | null {
  const trimmed = path.replace(/[\\/]+$/, '')
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'))
  if (cut < 0) return null
  const parent = trimmed.slice(0, cut)
  if (/^[A-Za-z]:$/.test(parent)) return parent + '\\'
  return parent === '' ? (trimmed.startsWith('/') && trimmed !== '' ? '/' : null) : parent
}

export function childFolder(path: string, name: string): string {
  const separator = path.includes('\\') ? '\\' : '/'
  return path.replace(/[\\/]+$/, '') + separator + name
}

// The import form of a recording.
export interface ImportForm { song: string; file: string; location: string; bpm: string; model: string; targetBar: number; balance: boolean }

export function importBody(form: ImportForm): Record<string, unknown> | null {
  const song = form.song.trim()
  const file = form.file.trim()
  if (!song || !file) return null
  const bpm = Number(form.bpm.trim().replace(',', '.'))
  return {
    song,
    file,
    location: form.location.trim() || null,
    bpm: form.bpm.trim() !== '' && Number.isFinite(bpm) ? bpm : null,
    model: form.model,
    sample_rate: 48000,
    time_signature: '4/4',
    target_bar: form.targetBar,
    smoothing: 6,
    balance: form.balance,
  }
}
