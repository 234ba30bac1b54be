// The section actions that ask the insertion dialog, then send its answer as one batch.
import { translate } from '@/shared/i18n/i18n'
import { error as errorToast } from '@/shared/toasts/toasts'
import { colorOf } from '@/shared/theme/theme'
import type { Edit } from '@/shared/api/paths'
import type { Studio } from '../state/studio'
import type { SectionController } from '../timeline/sections_controller'
import { barsText, type ProjectEdit } from '../timeline/sections'
import { barsEdits, copyEdits, createInsertQuestion, type InsertQuestion, type InsertTrack } from './section_insert'

type Loose = Record<string, unknown>
type TrackLike = { name: string; color?: string; clips?: Loose[]; midi_clips?: Loose[]; automation?: { points?: unknown[] }[] }

const EPS = 1e-6

/** The song's tracks, each marked empty when no clip lies in [from, to). */
export function insertTracks(tracks: readonly TrackLike[], from: number, to: number): InsertTrack[] {
  return tracks.map((t, i) => ({
    name: t.name,
    colour: colorOf(t.color, i),
    empty: ![...(t.clips ?? []), ...(t.midi_clips ?? [])].some((c) => Number(c.from_bar) < to - EPS && Number(c.to_bar) > from + EPS),
  }))
}

/** Tempo or signature changes after bar 1, or any automation point: what an insertion leaves in place. */
export function timeWarning(session: Loose | null | undefined): boolean {
  const later = (list: unknown) => Array.isArray(list) && list.some((e) => Number((e as Loose).bar) > 1 + EPS)
  const tracks = (session?.tracks ?? []) as TrackLike[]
  return later(session?.tempo_changes) || later(session?.signature_changes)
    || tracks.some((t) => (t.automation ?? []).some((lane) => (lane.points ?? []).length > 0))
}

export function createSectionInsert(studio: Studio, sections: SectionController) {
  const { project, api } = studio
  const question = createInsertQuestion()

  function ask(kind: InsertQuestion['kind'], names: string[], cursor: number): Promise<{ q: InsertQuestion; a: Awaited<ReturnType<typeof question.ask>> }> {
    const all = sections.sections.value
    const chosen = all.filter((s) => names.includes(s.name))
    const from = Math.min(...chosen.map((s) => s.from))
    const to = Math.max(...chosen.map((s) => s.to))
    const q: InsertQuestion = {
      kind, sections: all, songEnd: sections.end.value, sources: names, section: kind === 'bars' ? names[0] ?? null : null, cursor,
      tracks: insertTracks((project.session?.tracks ?? []) as TrackLike[], from, to), timeWarning: timeWarning(project.session as Loose | null),
    }
    return question.ask(q).then((a) => ({ q, a }))
  }
  async function send(edits: ProjectEdit[], message: string): Promise<void> {
    const answer = await studio.run(() => api.batch(project.song, edits as unknown as Edit[]))
    if (answer === undefined) return
    studio.applySession(answer)
    studio.setMessage(message)
  }

  async function insertBars(name: string, cursor: number): Promise<void> {
    const { q, a } = await ask('bars', [name], cursor)
    if (!a) return
    await send(barsEdits(q, a), translate('period.inserted_bars', { bars: a.bars, at: barsText(a.bar) }))
  }
  async function insertCopy(names: string[], cursor: number): Promise<void> {
    const { q, a } = await ask('copy', names, cursor)
    if (!a) return
    const built = copyEdits(q, a)
    if ('refused' in built) {
      errorToast(translate(built.refused.key, built.refused.params))
      return
    }
    await send(built.edits, translate('period.inserted_copy', { name: a.name, bars: barsText(a.bars) }))
  }

  return { question, insertBars, insertCopy }
}

export type SectionInsert = ReturnType<typeof createSectionInsert>
