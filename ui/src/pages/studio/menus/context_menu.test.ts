import { describe, expect, it } from 'vitest'
import { en } from '@/shared/i18n/dictionary'
import { clipHead, clipItems, clipRecord, nodeKeys, periodItems, periodRecord, sameNodes, trackItems, type MenuNode, type MenuRecord } from './context_menu'

const t = (key: string, params: Record<string, unknown> = {}) =>
  (en[key] ?? key).replace(/\{(\w+)\}/g, (_, name: string) => String(params[name] ?? `{${name}}`))
const actions = (nodes: MenuNode[]): string[] => nodes.flatMap((n) => (n.kind === 'item' ? [n.action] : n.kind === 'sub' ? [`sub:${n.id}`, ...actions(n.items)] : []))
const find = (nodes: MenuNode[], action: string) => nodes.find((n) => n.kind === 'item' && n.action === action) as Extract<MenuNode, { kind: 'item' }> | undefined

describe('track menu', () => {
  const record = (kind: MenuRecord['kind']): MenuRecord => ({ x: 0, y: 0, type: 'track', track: 'T', kind })
  it.each<[MenuRecord['kind'], string[], string[]]>([
    ['audio', ['split-stereo', 'to-midi', 'isolate-line', 'input:0', 'clear'], ['bounce', 'midi-import', 'instrument:builtin']],
    ['instrument', ['bounce', 'midi-import', 'voice-midi', 'instrument:builtin', 'instrument:/p/a.vst3', 'clear'], ['split-stereo', 'to-midi', 'input:1']],
    ['bus', ['freeze', 'remove'], ['clear', 'bounce', 'to-midi', 'midi-import']],
  ])('%s tracks', (kind, present, absent) => {
    const got = actions(trackItems(record(kind), t, { folders: [{ name: 'Drums', count: 3 }], instruments: [{ path: '/p/a.vst3', name: 'A' }] }))
    for (const a of present) expect(got).toContain(a)
    for (const a of absent) expect(got).not.toContain(a)
    expect(got.slice(0, 3)).toEqual(['rename', 'duplicate', 'routing'])
    expect(got).toContain('folder:Drums')
    expect(got).toContain('color:track-8')
    expect(got.at(-1)).toBe('remove')
  })
  it('an isolate item without the wizard shows its reason', () => {
    const nodes = trackItems(record('audio'), t, { folders: [], instruments: [], lineReason: 'not here' })
    expect(find(nodes, 'isolate-line')?.reason).toBe('not here')
  })
})

describe('clip menu', () => {
  const base = { track: 'Voc', midi: false, colour: 'red', clip: { from_bar: 2, to_bar: 4, take: 3, normalization_lufs: null }, cursor: 3 }
  it.each<[string, Parameters<typeof clipRecord>[0], Partial<ReturnType<typeof clipRecord>>]>([
    ['one clip, cursor inside', { ...base, n: 1, selected: [] }, { count: 1, sameTrack: [1], canCut: true }],
    ['cursor on the start', { ...base, n: 1, cursor: 2, selected: [] }, { canCut: false }],
    ['cursor on the end', { ...base, n: 1, cursor: 4, selected: [] }, { canCut: false }],
    ['part of a selection of three', { ...base, n: 2, selected: [{ track: 'Voc', n: 3 }, { track: 'Voc', n: 2 }, { track: 'B', n: 1 }] }, { count: 3, sameTrack: [2, 3] }],
    ['outside the selection', { ...base, n: 5, selected: [{ track: 'Voc', n: 3 }, { track: 'Voc', n: 2 }] }, { count: 1, sameTrack: [5] }],
  ])('%s', (_, input, want) => {
    expect(clipRecord(input)).toMatchObject(want)
  })
  it('three clips: no open group, no cut or rename, a delete for 3', () => {
    const clip = clipRecord({ ...base, n: 2, selected: [{ track: 'Voc', n: 1 }, { track: 'Voc', n: 2 }, { track: 'Voc', n: 3 }] })
    const nodes = clipItems(clip, t)
    const got = actions(nodes)
    expect(got).not.toContain('edit')
    expect(got).not.toContain('cut')
    expect(got).not.toContain('rename-clip')
    expect(find(nodes, 'remove')?.label).toBe('Delete the 3')
    expect(find(nodes, 'normalize-clip')?.label).toBe('Normalise the 3…')
    expect(clipHead(clip, t)).toEqual({ label: '3 clips', span: '' })
  })
  it('one audio clip offers every group; a disabled cut says why', () => {
    const clip = clipRecord({ ...base, n: 1, cursor: 5, selected: [] })
    const nodes = clipItems(clip, t)
    expect(actions(nodes)).toEqual(['edit', 'pitch', 'clip-settings', 'copy', 'duplicate', 'cut', 'rename-clip', 'quantize', 'normalize-clip', 'comping-clip', 'to-midi', 'isolate-line', 'remove'])
    expect(find(nodes, 'cut')).toMatchObject({ label: 'Cut at bar 5', reason: 'cursor outside the clip' })
    expect(clipHead(clip, t)).toEqual({ label: 'Voc #1', span: 'b. 2 → 4 · take 3' })
  })
  it('a MIDI clip opens its notes only', () => {
    const clip = clipRecord({ ...base, midi: true, n: 1, selected: [] })
    expect(actions(clipItems(clip, t))).toEqual(['notes', 'copy', 'duplicate', 'cut', 'rename-clip', 'remove'])
  })
  it('a normalised clip offers to remove it', () => {
    const clip = clipRecord({ ...base, n: 1, clip: { ...base.clip, normalization_lufs: -16 }, selected: [] })
    expect(actions(clipItems(clip, t))).toContain('denormalize-clip')
  })
})

describe('section menu', () => {
  const sections = [
    { name: 'Intro', from: 1, to: 5, colour: 1 }, { name: 'Verse', from: 5, to: 9, colour: 2 }, { name: 'Chorus', from: 9, to: 13, colour: 3 },
  ]
  it.each<[string, string, { a: number; b: number } | null, number, Partial<ReturnType<typeof periodRecord> & object>]>([
    ['cursor at its start', 'Verse', null, 5, { moveBlocked: { reason: 'here', section: 'Verse' }, canSplit: false, canEnd: false }],
    ['cursor inside another', 'Verse', null, 10, { moveBlocked: { reason: 'inside', section: 'Chorus' } }],
    ['cursor inside the next one', 'Intro', null, 7.5, { moveBlocked: { reason: 'inside', section: 'Verse' } }],
    ['free space after the last', 'Intro', { a: 1, b: 5 }, 13.5, { moveBlocked: null }],
    ['inside itself, the moved span would cover the next', 'Verse', null, 6.5, { moveBlocked: { reason: 'covers', section: 'Chorus' }, canSplit: true, canEnd: true }],
    ['two selected', 'Verse', { a: 5, b: 13 }, 20, { from: 5, to: 13, moveBlocked: null, canSplit: false, canEnd: false }],
  ])('%s', (_, name, zone, cursor, want) => {
    expect(periodRecord(sections, name, zone, cursor)).toMatchObject(want)
  })
  it('two stacked sections hide select, rename, insert bars, split and end', () => {
    const p = periodRecord(sections, 'Verse', { a: 5, b: 13 }, 20)!
    const nodes = periodItems(p, t)
    const got = actions(nodes)
    for (const a of ['period-select', 'period-rename', 'period-insert-bars', 'period-split-cursor', 'period-end-cursor']) expect(got).not.toContain(a)
    expect(find(nodes, 'period-delete')?.label).toBe('Delete the 2 sections')
  })
  it('a blocked move shows its reason, bars without trailing zeros', () => {
    const p = periodRecord(sections, 'Verse', null, 10)!
    expect(find(periodItems(p, t), 'period-move-cursor')).toMatchObject({ label: 'Move to bar 10', reason: 'cursor inside Chorus' })
    const q = periodRecord(sections, 'Verse', null, 6.5)!
    expect(find(periodItems(q, t), 'period-split-cursor')).toMatchObject({ label: 'Split at bar 6.50', reason: undefined })
  })
})

describe('a menu opened again keeps its items only when they show the same thing', () => {
  const track = (kind: MenuRecord['kind'], o: Partial<Parameters<typeof trackItems>[2]> = {}) =>
    trackItems({ x: 0, y: 0, type: 'track', track: 'T', kind }, t, { folders: [{ name: 'Drums', count: 3 }], instruments: [], ...o })
  it.each<[string, MenuNode[], MenuNode[], boolean]>([
    ['the same kind of track, built again', track('audio'), track('audio'), true],
    ['audio, then instrument', track('audio'), track('instrument'), false],
    ['a folder count changed in a submenu', track('audio'), track('audio', { folders: [{ name: 'Drums', count: 4 }] }), false],
    ['a reason appears', track('audio'), track('audio', { lineReason: 'busy' }), false],
    ['an instrument added to the list', track('instrument'), track('instrument', { instruments: [{ path: '/p/a.vst3', name: 'A' }] }), false],
    ['an item without a reason against one whose reason is unset', [{ kind: 'item', label: 'A', action: 'a' }], [{ kind: 'item', label: 'A', action: 'a', reason: undefined }], false],
    ['a separator against a group', [{ kind: 'separator' }], [{ kind: 'group', label: '' }], false],
    ['one item fewer', track('audio'), track('audio').slice(1), false],
  ])('%s', (_, a, b, same) => {
    expect(sameNodes(a, b)).toBe(same)
    expect(sameNodes(b, a)).toBe(same)
  })
})

describe('each rendered node is keyed by its kind and its rank among that kind', () => {
  const track = (kind: MenuRecord['kind']) => trackItems({ x: 0, y: 0, type: 'track', track: 'T', kind }, t, { folders: [], instruments: [] })
  it.each<[string, MenuNode[], string[]]>([
    ['items, a separator and a group', [{ kind: 'item', label: 'A', action: 'a' }, { kind: 'separator' }, { kind: 'group', label: 'G' }, { kind: 'item', label: 'B', action: 'b' }, { kind: 'separator' }],
      ['item:0', 'separator:0', 'group:0', 'item:1', 'separator:1']],
    ['a submenu between items', [{ kind: 'item', label: 'A', action: 'a' }, { kind: 'sub', label: 'S', id: 's', items: [] }, { kind: 'item', label: 'B', action: 'b' }], ['item:0', 'sub:0', 'item:1']],
    ['nothing', [], []],
  ])('%s', (_, nodes, keys) => {
    expect(nodeKeys(nodes)).toEqual(keys)
  })
  it('an audio and an instrument track menu share their keys, each kept to one kind of node', () => {
    const kinds = (nodes: MenuNode[]) => new Map(nodeKeys(nodes).map((k, i) => [k, nodes[i]!.kind]))
    const audio = kinds(track('audio'))
    const instrument = kinds(track('instrument'))
    expect(new Set(audio.keys()).size).toBe(track('audio').length)
    for (const [key, kind] of instrument) if (audio.has(key)) expect(audio.get(key)).toBe(kind)
    expect([...audio.keys()].filter((k) => instrument.has(k)).length).toBeGreaterThanOrEqual(Math.min(audio.size, instrument.size))
  })
})
