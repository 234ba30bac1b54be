// Inserting empty bars or a copy of sections: the places offered, why one is blocked, what the
// insertion does (outcome text and the sections after it) and the one batch of edits it sends.
import { barsText, insertBars, openGap, type ProjectEdit, type Section } from '../timeline/sections'
import { createQuestion } from '../dialogs/small_stores'

type Translate = (key: string, params?: Record<string, unknown>) => string

const EPS = 1e-6

export interface InsertTrack { name: string; colour: string; empty: boolean }

export interface InsertQuestion {
  kind: 'copy' | 'bars'
  sections: Section[]
  songEnd: number
  /** Section names to copy. */
  sources: string[]
  /** The section whose menu asked for empty bars. */
  section: string | null
  cursor: number
  tracks: InsertTrack[]
  timeWarning: boolean
}

export type PlaceId = 'song-start' | 'before' | 'after' | 'cursor'

export interface InsertForm { where: PlaceId; overlay: boolean; tracks: string[]; name: string; bars: number }

export interface InsertAnswer { kind: InsertQuestion['kind']; where: PlaceId; bar: number; overlay: boolean; tracks: string[]; name: string; bars: number }

/** A text still to translate. */
export interface Said { key: string; params?: Record<string, unknown> }

export interface Place {
  id: PlaceId
  bar: number
  /** The section the label names. */
  section: string | null
  /** Over what is there: the first section [bar, bar + n) would cover. */
  covers: string | null
  blocked: Said | null
}

export interface StripBlock { name: string; from: number; to: number; colour: number; added: boolean }

export function initialForm(q: InsertQuestion): InsertForm {
  return { where: q.kind === 'copy' ? 'after' : 'cursor', overlay: false, tracks: q.tracks.filter((t) => !t.empty).map((t) => t.name), name: '', bars: 4 }
}

export const sourcesOf = (q: InsertQuestion): Section[] => q.sections.filter((s) => q.sources.includes(s.name))

/** The combined range of the copied sections, or null without any. */
export function sourceRange(q: InsertQuestion): { from: number; to: number } | null {
  const chosen = sourcesOf(q)
  if (!chosen.length) return null
  return { from: Math.min(...chosen.map((s) => s.from)), to: Math.max(...chosen.map((s) => s.to)) }
}

export const validBars = (bars: number): boolean => Number.isInteger(bars) && bars >= 1

/** The bars added: the copied range's length, or the typed count (NaN when not a whole number from 1). */
export function barsOf(q: InsertQuestion, form: InsertForm): number {
  if (q.kind === 'copy') {
    const r = sourceRange(q)
    return r ? r.to - r.from : NaN
  }
  return validBars(form.bars) ? form.bars : NaN
}

const strictlyInside = (sections: readonly Section[], p: number) => sections.find((s) => s.from < p - EPS && s.to > p + EPS) ?? null
const overlapping = (sections: readonly Section[], from: number, to: number) => sections.find((s) => s.from < to - EPS && s.to > from + EPS) ?? null

export function placesOf(q: InsertQuestion, form: InsertForm): Place[] {
  const raw: Omit<Place, 'covers' | 'blocked'>[] = []
  if (q.kind === 'copy') {
    const chosen = sourcesOf(q)
    const first = chosen[0]
    const last = chosen.length ? chosen.reduce((a, s) => (s.to > a.to ? s : a)) : undefined
    raw.push({ id: 'song-start', bar: 1, section: first && first.from <= 1 + EPS ? first.name : null })
    if (first) raw.push({ id: 'before', bar: first.from, section: first.name })
    if (last) raw.push({ id: 'after', bar: last.to, section: last.name })
    raw.push({ id: 'cursor', bar: q.cursor, section: strictlyInside(q.sections, q.cursor)?.name ?? null })
  } else {
    const own = q.sections.find((s) => s.name === q.section)
    raw.push({ id: 'cursor', bar: q.cursor, section: strictlyInside(q.sections, q.cursor)?.name ?? null })
    if (own) raw.push({ id: 'before', bar: own.from, section: own.name }, { id: 'after', bar: own.to, section: own.name })
  }
  const merged = raw.filter((p, i) => raw.findIndex((o) => Math.abs(o.bar - p.bar) < EPS) === i)
  const n = barsOf(q, form)
  return merged.map((p) => {
    if (q.kind === 'bars') return { ...p, covers: null, blocked: null }
    const covers = form.overlay && Number.isFinite(n) ? overlapping(q.sections, p.bar, p.bar + n)?.name ?? null : null
    const inside = strictlyInside(q.sections, p.bar)
    const blocked: Said | null = inside ? { key: 'section_insert.inside_section', params: { name: inside.name } }
      : covers ? { key: 'section_insert.covers', params: { name: covers } } : null
    return { ...p, covers, blocked }
  })
}

export function placeLabel(q: InsertQuestion, p: Place, t: Translate): string {
  switch (p.id) {
    case 'song-start': return p.section ? t('section_insert.at_start_before', { name: p.section }) : t('section_insert.at_start')
    case 'before': return t('section_insert.before', { name: p.section ?? '' })
    case 'after': return t('section_insert.after', { name: p.section ?? '' })
    default: return q.kind === 'bars' && p.section ? t('section_insert.at_cursor_grows', { name: p.section }) : t('section_insert.at_cursor')
  }
}

/** The form's place when offered and free, else the first free place, else none. */
export function chosenPlace(places: readonly Place[], where: PlaceId): Place | null {
  return places.find((p) => p.id === where && !p.blocked) ?? places.find((p) => !p.blocked) ?? null
}

/** The next (step 1) or previous (step -1) place that is not blocked, wrapping around. */
export function stepPlace(places: readonly { id: PlaceId; blocked: unknown }[], current: PlaceId | null, step: 1 | -1): PlaceId | null {
  const count = places.length
  const found = places.findIndex((p) => p.id === current)
  const start = found >= 0 ? found : step > 0 ? -1 : count
  for (let k = 1; k <= count; k++) {
    const p = places[(((start + step * k) % count) + count) % count]!
    if (!p.blocked) return p.id
  }
  return null
}

/** Why confirming is not possible, the first reason that applies; null when it is. */
export function confirmReason(q: InsertQuestion, form: InsertForm): Said | null {
  if (!chosenPlace(placesOf(q, form), form.where)) return { key: 'section_insert.no_place' }
  if (q.kind === 'copy') {
    const name = form.name.trim()
    if (!form.tracks.length) return { key: 'section_insert.no_track' }
    if (!name) return { key: 'section_insert.name_missing' }
    if (q.sections.some((s) => s.name === name)) return { key: 'section_insert.name_taken', params: { name } }
    return null
  }
  return validBars(form.bars) ? null : { key: 'section_insert.bars_invalid' }
}

export function outcomeText(q: InsertQuestion, form: InsertForm, p: Place, t: Translate): string {
  const n = barsOf(q, form)
  const overlay = q.kind === 'copy' && form.overlay
  if (overlay) return t('section_insert.outcome_over', { from: barsText(p.bar), to: barsText(p.bar + n - 1) })
  const parts = [t('section_insert.outcome_adds', { bars: barsText(n), at: barsText(p.bar) })]
  const around = strictlyInside(q.sections, p.bar)
  if (around) parts.push(t('section_insert.outcome_grows', { name: around.name, bars: barsText(n) }))
  const next = q.sections.find((s) => s.from >= p.bar - EPS)
  if (next) parts.push(t('section_insert.outcome_moves', { name: next.name, at: barsText(next.from + n) }))
  parts.push(t('section_insert.outcome_end', { at: barsText(Math.max(q.songEnd, p.bar) + n) }))
  return parts.join(' · ')
}

/** The sections after the insertion, the added block included, sorted by start (added first on a tie). */
export function stripAfter(q: InsertQuestion, form: InsertForm, p: Place): StripBlock[] {
  const n = barsOf(q, form)
  const added: StripBlock = { name: q.kind === 'copy' ? form.name.trim() : '', from: p.bar, to: p.bar + n, colour: 0, added: true }
  const out: StripBlock[] = []
  const own = (s: Section, from: number, to: number): StripBlock => ({ name: s.name, from, to, colour: s.colour, added: false })
  for (const s of q.sections) {
    if (q.kind === 'copy' && form.overlay) {
      if (!(s.from < added.to - EPS && s.to > added.from + EPS)) out.push(own(s, s.from, s.to))
    } else if (s.to <= p.bar + EPS) out.push(own(s, s.from, s.to))
    else if (s.from >= p.bar - EPS) out.push(own(s, s.from + n, s.to + n))
    else out.push(own(s, s.from, p.bar), own(s, p.bar + n, s.to + n))
  }
  out.push(added)
  return out.sort((a, b) => a.from - b.from || Number(b.added) - Number(a.added))
}

/** The dialog's answer: the chosen place, the ticked tracks in the question's order, the trimmed name. */
export function answerOf(q: InsertQuestion, form: InsertForm): InsertAnswer | null {
  const p = chosenPlace(placesOf(q, form), form.where)
  if (!p || confirmReason(q, form)) return null
  return {
    kind: q.kind, where: p.id, bar: p.bar, overlay: q.kind === 'copy' && form.overlay,
    tracks: q.tracks.map((t) => t.name).filter((name) => form.tracks.includes(name)), name: form.name.trim(), bars: barsOf(q, form),
  }
}

export const barsEdits = (q: InsertQuestion, a: InsertAnswer): ProjectEdit[] => insertBars(q.sections, a.bar, a.bars, q.songEnd)

/** The edits of an inserted copy, or the key of the refusal. */
export function copyEdits(q: InsertQuestion, a: InsertAnswer): { edits: ProjectEdit[] } | { refused: Said } {
  const range = sourceRange(q)
  if (!range) return { refused: { key: 'section_insert.no_section' } }
  if (!a.tracks.length) return { refused: { key: 'section_insert.no_track' } }
  const name = a.name.trim()
  if (!name) return { refused: { key: 'period.name_empty' } }
  const n = range.to - range.from
  const p = a.bar
  const inside = strictlyInside(q.sections, p)
  if (inside) return { refused: { key: 'section_insert.inside_section', params: { name: inside.name } } }
  const covered = a.overlay ? overlapping(q.sections, p, p + n) : null
  if (covered) return { refused: { key: 'section_insert.covers', params: { name: covered.name } } }
  const shift = !a.overlay && p <= range.from + EPS ? n : 0
  const all = q.tracks.every((t) => a.tracks.includes(t.name))
  const duplicate: ProjectEdit = {
    family: 'project', op: 'block', action: 'duplicate', from_bar: range.from + shift, to_bar: range.to + shift, destination_bar: p,
    ...(all ? {} : { tracks: [...a.tracks] }),
  }
  return {
    edits: [
      ...(a.overlay ? [] : openGap(q.sections, p, n, q.songEnd)),
      duplicate,
      { family: 'project', op: 'period', action: 'create', name, start: p, end: p + n },
    ],
  }
}

/** One pending question at a time; asking again answers the previous one with nothing. */
export function createInsertQuestion() {
  const question = createQuestion<InsertQuestion, InsertAnswer | null>(null)
  return { pending: question.pending, ask: question.ask, confirm: (a: InsertAnswer) => question.answer(a), cancel: question.cancel }
}
export type InsertQuestionStore = ReturnType<typeof createInsertQuestion>
