import { describe, expect, it } from 'vitest'
import { en, fr } from '@/shared/i18n/dictionary'
import { sectionsEn, sectionsFr } from '@/shared/i18n/sections_texts'
import { sectionsOf } from '../timeline/sections'
import {
  answerOf, barsEdits, chosenPlace, confirmReason, copyEdits, createInsertQuestion, initialForm, outcomeText, placeLabel, placesOf, stepPlace, stripAfter,
  type InsertForm, type InsertQuestion,
} from './section_insert'
import { insertTracks, timeWarning } from './insert_controller'

const t = (key: string, params: Record<string, unknown> = {}) =>
  (en[key] ?? key).replace(/\{(\w+)\}/g, (_, name: string) => String(params[name] ?? `{${name}}`))
const said = (s: { key: string; params?: Record<string, unknown> } | null) => (s ? t(s.key, s.params) : null)

// Intro 1-5, Verse 5-9, Chorus 9-13 (the clips end there), Outro 13-15.
const SONG_END = 13
const sections = sectionsOf([
  { name: 'Verse', bar: 5, end: 9 }, { name: 'Intro', bar: 1, end: 5 }, { name: 'Chorus', bar: 9, end: 13 }, { name: 'Outro', bar: 13, end: 15 },
], SONG_END)
const tracks = [{ name: 'Drums', colour: '--track-1', empty: false }, { name: 'Bass', colour: '--track-2', empty: true }, { name: 'Voice', colour: '--track-3', empty: false }]

const copyOf = (sources: string[], cursor = 20): InsertQuestion =>
  ({ kind: 'copy', sections, songEnd: SONG_END, sources, section: null, cursor, tracks, timeWarning: false })
const barsOf = (section: string, cursor: number): InsertQuestion =>
  ({ kind: 'bars', sections, songEnd: SONG_END, sources: [section], section, cursor, tracks, timeWarning: false })
const form = (q: InsertQuestion, patch: Partial<InsertForm> = {}): InsertForm => ({ ...initialForm(q), ...patch })

describe('places', () => {
  it.each<[string, InsertQuestion, Partial<InsertForm>, [string, number, string | null][]]>([
    ['copy of a middle section', copyOf(['Verse'], 20), {}, [
      ['At the start of the song', 1, null], ['Before Verse', 5, null], ['After Verse', 9, null], ['At the cursor', 20, null]]],
    ['copy with the cursor inside a section', copyOf(['Verse'], 11), {}, [
      ['At the start of the song', 1, null], ['Before Verse', 5, null], ['After Verse', 9, null], ['At the cursor', 11, 'the cursor is in the middle of Chorus']]],
    ['copy of the first section: song start and before merge', copyOf(['Intro'], 5), {}, [
      ['At the start of the song (before Intro)', 1, null], ['After Intro', 5, null]]],
    ['copy over what is there', copyOf(['Verse'], 20), { overlay: true }, [
      ['At the start of the song', 1, 'the copy would cover Intro'], ['Before Verse', 5, 'the copy would cover Verse'],
      ['After Verse', 9, 'the copy would cover Chorus'], ['At the cursor', 20, null]]],
    ['empty bars with the cursor inside a section', barsOf('Chorus', 7), {}, [
      ['At the cursor (in Verse, which grows)', 7, null], ['Before Chorus', 9, null], ['After Chorus', 13, null]]],
    ['empty bars with the cursor on a section start', barsOf('Verse', 9), {}, [['At the cursor', 9, null], ['Before Verse', 5, null]]],
  ])('%s', (_, q, patch, expected) => {
    const places = placesOf(q, form(q, patch))
    expect(places.map((p) => [placeLabel(q, p, t), p.bar, said(p.blocked)])).toEqual(expected)
  })

  it('the chosen place is the form’s when free, else the first free one, else none', () => {
    const q = copyOf(['Verse'], 11)
    expect(chosenPlace(placesOf(q, form(q)), 'after')?.bar).toBe(9)
    expect(chosenPlace(placesOf(q, form(q)), 'cursor')?.id).toBe('song-start')
    const full = copyOf(['Verse'], 11)
    const over = placesOf(full, form(full, { overlay: true }))
    expect(chosenPlace(over, 'cursor')).toBeNull()
    expect(said(confirmReason(full, form(full, { overlay: true, name: 'New' })))).toBe('No possible place')
  })

  it.each<[string, InsertQuestion, Partial<InsertForm>, string, 1 | -1, string | null]>([
    ['down from the last wraps to the first', copyOf(['Verse'], 11), {}, 'after', 1, 'song-start'],
    ['up from the first wraps to the last free one', copyOf(['Verse'], 11), {}, 'song-start', -1, 'after'],
    ['down skips nothing between free places', copyOf(['Verse'], 11), {}, 'before', 1, 'after'],
    ['only one free place', copyOf(['Verse'], 20), { overlay: true }, 'cursor', 1, 'cursor'],
    ['none free', copyOf(['Verse'], 11), { overlay: true }, 'after', -1, null],
  ])('arrows: %s', (_, q, patch, from, step, to) => {
    expect(stepPlace(placesOf(q, form(q, patch)), from as never, step)).toBe(to)
  })
})

describe('confirming', () => {
  it.each<[string, InsertQuestion, Partial<InsertForm>, string | null]>([
    ['no track ticked', copyOf(['Verse']), { tracks: [], name: 'V2' }, 'Tick at least one track'],
    ['no name', copyOf(['Verse']), { name: '  ' }, 'Name the section'],
    ['a name already used', copyOf(['Verse']), { name: ' Chorus ' }, '“Chorus” already exists'],
    ['a fine copy', copyOf(['Verse']), { name: 'Verse bis' }, null],
    ['0 bars', barsOf('Verse', 7), { bars: 0 }, 'Enter a whole number of bars'],
    ['2.5 bars', barsOf('Verse', 7), { bars: 2.5 }, 'Enter a whole number of bars'],
    ['an empty field', barsOf('Verse', 7), { bars: Number.NaN }, 'Enter a whole number of bars'],
    ['3 bars', barsOf('Verse', 7), { bars: 3 }, null],
  ])('%s', (_, q, patch, reason) => {
    expect(said(confirmReason(q, form(q, patch)))).toBe(reason)
    expect(answerOf(q, form(q, patch)) === null).toBe(reason !== null)
  })

  it('the form starts after the sources for a copy, at the cursor for bars, with the tracks that hold something', () => {
    expect(initialForm(copyOf(['Verse']))).toEqual({ where: 'after', overlay: false, tracks: ['Drums', 'Voice'], name: '', bars: 4 })
    expect(initialForm(barsOf('Verse', 7)).where).toBe('cursor')
  })

  it('the answer keeps the question’s track order and the trimmed name', () => {
    const q = copyOf(['Verse'])
    expect(answerOf(q, form(q, { tracks: ['Voice', 'Drums'], name: ' Bridge ' }))).toEqual({
      kind: 'copy', where: 'after', bar: 9, overlay: false, tracks: ['Drums', 'Voice'], name: 'Bridge', bars: 4,
    })
  })
})

describe('outcome and strip', () => {
  it.each<[string, InsertQuestion, Partial<InsertForm>, string, [string, number, number][]]>([
    ['2 bars inside a section', barsOf('Verse', 7), { bars: 2 }, 'Adds 2 bars at bar 7 · Verse grows by 2 · Chorus moves to bar 11 · song end: bar 15',
      [['Intro', 1, 5], ['Verse', 5, 7], ['+', 7, 9], ['Verse', 9, 11], ['Chorus', 11, 15], ['Outro', 15, 17]]],
    ['a copy after Verse', copyOf(['Verse']), { name: 'V2' }, 'Adds 4 bars at bar 9 · Chorus moves to bar 13 · song end: bar 17',
      [['Intro', 1, 5], ['Verse', 5, 9], ['+', 9, 13], ['Chorus', 13, 17], ['Outro', 17, 19]]],
    ['bars past the song end', barsOf('Outro', 20), { bars: 1, where: 'cursor' }, 'Adds 1 bars at bar 20 · song end: bar 21',
      [['Intro', 1, 5], ['Verse', 5, 9], ['Chorus', 9, 13], ['Outro', 13, 15], ['+', 20, 21]]],
    ['a copy over what is there', copyOf(['Intro'], 20), { overlay: true, where: 'cursor', name: 'I2' }, 'Replaces bars 20 to 23; nothing else moves',
      [['Intro', 1, 5], ['Verse', 5, 9], ['Chorus', 9, 13], ['Outro', 13, 15], ['+', 20, 24]]],
  ])('%s', (_, q, patch, outcome, strip) => {
    const f = form(q, patch)
    const p = chosenPlace(placesOf(q, f), f.where)!
    expect(outcomeText(q, f, p, t)).toBe(outcome)
    expect(stripAfter(q, f, p).map((b) => [b.added ? '+' : b.name, b.from, b.to])).toEqual(strip)
  })

  it('the added block comes first on a tie', () => {
    const q = barsOf('Verse', 5)
    const f = form(q, { bars: 1, where: 'before' })
    expect(stripAfter(q, f, chosenPlace(placesOf(q, f), f.where)!).map((b) => b.added)).toEqual([false, true, false, false, false])
  })
})

describe('edits', () => {
  const period = (action: string, name: string, start: number, end: number) => ({ family: 'project', op: 'period', action, name, start, end })
  const block = (action: string, from: number, to: number, destination: number, extra = {}) =>
    ({ family: 'project', op: 'block', action, from_bar: from, to_bar: to, destination_bar: destination, ...extra })

  it.each<[string, InsertQuestion, Partial<InsertForm>, unknown[]]>([
    ['a copy after a section ending at the song end moves no block but shifts the section starting there', copyOf(['Chorus']), { name: 'C2' },
      [period('resize', 'Outro', 17, 19), block('duplicate', 9, 13, 13, { tracks: ['Drums', 'Voice'] }), period('create', 'C2', 13, 17)]],
    ['with every track ticked the duplicate names none; a copy before its source reads it where it moved', copyOf(['Verse']),
      { where: 'before', tracks: ['Drums', 'Bass', 'Voice'], name: 'V0' },
      [block('move', 5, 13, 9), period('resize', 'Outro', 17, 19), period('resize', 'Chorus', 13, 17), period('resize', 'Verse', 9, 13),
        block('duplicate', 9, 13, 5), period('create', 'V0', 5, 9)]],
    ['over what is there nothing moves', copyOf(['Verse'], 20), { overlay: true, name: 'V3', tracks: ['Voice'] },
      [block('duplicate', 5, 9, 20, { tracks: ['Voice'] }), period('create', 'V3', 20, 24)]],
  ])('%s', (_, q, patch, edits) => {
    const a = answerOf(q, form(q, patch))!
    expect(copyEdits(q, a)).toEqual({ edits })
  })

  it('2 empty bars at a cursor inside a section spanning 5 to 9 grow it to 11 and move the later sections', () => {
    const q = barsOf('Verse', 7)
    expect(barsEdits(q, answerOf(q, form(q, { bars: 2 }))!)).toEqual([
      block('move', 7, 13, 9), period('resize', 'Outro', 15, 17), period('resize', 'Chorus', 11, 15), period('resize', 'Verse', 5, 11),
    ])
  })

  it.each<[string, InsertQuestion, Record<string, unknown>, string]>([
    ['no source', copyOf(['Gone']), {}, 'No section to copy'],
    ['no track', copyOf(['Verse']), { tracks: [] }, 'Tick at least one track'],
    ['an empty name', copyOf(['Verse']), { name: ' ' }, 'Give the section a name'],
    ['a place inside a section', copyOf(['Verse']), { bar: 7 }, 'the cursor is in the middle of Verse'],
    ['over a section', copyOf(['Verse']), { bar: 13, overlay: true }, 'the copy would cover Outro'],
  ])('a copy is refused with %s', (_, q, patch, text) => {
    const a = { kind: 'copy' as const, where: 'cursor' as const, bar: 20, overlay: false, tracks: ['Drums'], name: 'X', bars: 4, ...patch }
    const got = copyEdits(q, a)
    expect('refused' in got ? said(got.refused) : got).toBe(text)
  })
})

describe('question', () => {
  it('asking again answers the previous question with nothing; confirm and cancel answer once', async () => {
    const store = createInsertQuestion()
    const first = store.ask(copyOf(['Verse']))
    const second = store.ask(barsOf('Verse', 7))
    expect(await first).toBeNull()
    expect(store.pending.value?.kind).toBe('bars')
    const a = answerOf(barsOf('Verse', 7), form(barsOf('Verse', 7)))!
    store.confirm(a)
    expect(await second).toEqual(a)
    expect(store.pending.value).toBeNull()
    const third = store.ask(copyOf(['Verse']))
    store.cancel()
    expect(await third).toBeNull()
  })

  it('every text has both languages with the same placeholders', () => {
    const marks = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
    expect(Object.keys(sectionsFr).sort()).toEqual(Object.keys(sectionsEn).sort())
    for (const key of Object.keys(sectionsEn)) {
      expect(marks(sectionsFr[key]!), key).toEqual(marks(sectionsEn[key]!))
      expect(fr[key]).toBe(sectionsFr[key])
    }
  })
})

describe('question from the song', () => {
  const clip = (from_bar: number, to_bar: number) => ({ from_bar, to_bar })
  it('a track is empty when no audio or MIDI clip lies in the span', () => {
    const got = insertTracks([
      { name: 'A', clips: [clip(1, 5)] }, { name: 'B', color: 'track-6', midi_clips: [clip(6, 7)] }, { name: 'C', clips: [clip(9, 12)] }, { name: 'D' },
    ], 5, 9)
    expect(got).toEqual([
      { name: 'A', colour: '--track-1', empty: true }, { name: 'B', colour: '--track-6', empty: false },
      { name: 'C', colour: '--track-3', empty: true }, { name: 'D', colour: '--track-4', empty: true },
    ])
  })
  it.each<[string, Record<string, unknown>, boolean]>([
    ['a plain song', { tempo_changes: [], tracks: [{ name: 'A', automation: [{ target: 'volume', points: [] }] }] }, false],
    ['a tempo change at bar 1 only', { tempo_changes: [{ bar: 1, bpm: 90 }] }, false],
    ['a tempo change later', { tempo_changes: [{ bar: 9, bpm: 90 }] }, true],
    ['a signature change later', { signature_changes: [{ bar: 3, numerator: 3, denominator: 4 }] }, true],
    ['an automation point', { tracks: [{ name: 'A', automation: [{ target: 'pan', points: [{ position_s: 1, value: 0 }] }] }] }, true],
  ])('time warning: %s', (_, session, warned) => {
    expect(timeWarning(session)).toBe(warned)
  })
})
