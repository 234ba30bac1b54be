// The studio's context menus: the record of what was right-clicked and the items each target offers,
// with the reason beside every disabled item.
import { barsText } from '../timeline/sections'

type Translate = (key: string, params?: Record<string, unknown>) => string
const EPS = 1e-6

export interface ClipMenuRecord {
  track: string; n: number; midi: boolean; colour: string; fromBar: number; toBar: number; take: number | null
  count: number; sameTrack: number[]; canCut: boolean; cursor: number; normalized: boolean
}
export interface PeriodSection { name: string; colour: number }
export interface PeriodMenuRecord {
  sections: PeriodSection[]; from: number; to: number; cursor: number
  moveBlocked: { reason: 'here' | 'inside' | 'covers'; section: string } | null; canSplit: boolean; canEnd: boolean
}
export type MenuType = 'tracks' | 'track' | 'folder' | 'period' | 'clip'
export interface MenuRecord {
  x: number; y: number; type: MenuType; track?: string; folder?: string; period?: string
  section?: PeriodMenuRecord; n?: number; kind?: 'audio' | 'instrument' | 'bus'; clip?: ClipMenuRecord
  frozen?: boolean
}
export interface FolderEntry { name: string; count: number }
export interface InstrumentEntry { path: string; name: string }

export type MenuNode =
  | { kind: 'item'; label: string; action: string; reason?: string; hint?: string; destructive?: boolean; title?: string }
  | { kind: 'separator' }
  | { kind: 'group'; label: string }
  | { kind: 'sub'; label: string; id: string; items: MenuNode[]; loads?: boolean }

/** Whether two item lists show the same thing, so that a menu opened again can keep its rendered items. */
export function sameNodes(a: readonly MenuNode[], b: readonly MenuNode[]): boolean {
  if (a.length !== b.length) return false
  return a.every((node, i) => {
    const x = node as Record<string, unknown>
    const y = b[i] as Record<string, unknown>
    const keys = Object.keys(x)
    if (keys.length !== Object.keys(y).length) return false
    return keys.every((k) => (k === 'items' ? Array.isArray(y.items) && sameNodes(x.items as MenuNode[], y.items as MenuNode[]) : x[k] === y[k]))
  })
}

/**
 * A key for each node: its kind and its place among the nodes of that kind. A menu showing other items
 * (an instrument track's after an audio track's) then patches each rendered item, submenu or separator
 * into the one of its kind at the same rank, moving it if need be, instead of mounting again every node
 * whose place now holds another kind.
 */
export function nodeKeys(nodes: readonly MenuNode[]): string[] {
  const seen = new Map<string, number>()
  return nodes.map((node) => {
    const n = seen.get(node.kind) ?? 0
    seen.set(node.kind, n + 1)
    return `${node.kind}:${n}`
  })
}

const item = (label: string, action: string, extra: { reason?: string; hint?: string; destructive?: boolean; title?: string } = {}): MenuNode =>
  ({ kind: 'item', label, action, ...extra })
const separator: MenuNode = { kind: 'separator' }
const group = (label: string): MenuNode => ({ kind: 'group', label })

/** Bars with up to two decimals, a trailing ".00" removed. */
export const barText = (bar: number): string => barsText(bar)

export function menuTitle(menu: MenuRecord, t: Translate): string {
  if (menu.type === 'tracks') return t('menu.add_tracks_title')
  if (menu.type === 'track') return t('menu.track_title', { track: menu.track ?? '' })
  if (menu.type === 'folder') return t('menu.folder_title', { folder: menu.folder ?? '' })
  return ''
}

export interface TrackMenuOptions { folders: readonly FolderEntry[]; instruments: readonly InstrumentEntry[]; lineReason?: string }

export function tracksItems(t: Translate): MenuNode[] {
  return [
    item(t('menu.add_mono'), 'add-mono'), item(t('menu.add_stereo'), 'add-stereo'),
    item(t('menu.add_instrument'), 'add-instrument'), item(t('menu.add_bus'), 'add-bus'),
  ]
}

export function trackItems(menu: MenuRecord, t: Translate, o: TrackMenuOptions): MenuNode[] {
  const kind = menu.kind ?? 'audio'
  const out: MenuNode[] = [item(t('app.rename'), 'rename'), item(t('app.duplicate'), 'duplicate'), item(t('menu.track_settings'), 'routing')]
  if (kind === 'instrument') out.push(item(t('menu.bounce'), 'bounce'))
  out.push(item(t('menu.freeze'), 'freeze'))
  out.push({
    kind: 'sub', id: 'folder', label: t('menu.move_to_folder'), items: [
      ...o.folders.map((f) => item(`${f.name} (${t('app.folder_track_count', { count: f.count })})`, `folder:${f.name}`)),
      separator, item(t('menu.no_folder'), 'folder:'), item(t('menu.create_folder'), 'create-folder'),
    ],
  })
  const colour = t('mix.color')
  out.push({
    kind: 'sub', id: 'color', label: colour, items: [
      ...Array.from({ length: 8 }, (_, i) => item(`${colour} ${i + 1}`, `color:track-${i + 1}`)),
      item(t('mix.color_auto'), 'color:'),
    ],
  })
  if (kind === 'audio') {
    out.push({
      kind: 'sub', id: 'input', label: t('menu.track_input'), items: [
        item(t('dialog.input_1'), 'input:1'), item(t('dialog.input_2'), 'input:2'), item(t('app.input_stereo'), 'input:0'),
      ],
    })
    out.push(item(t('app.split_stereo'), 'split-stereo', { title: t('app.split_stereo_title') }))
    out.push(item(t('convert.menu_track'), 'to-midi'))
    out.push(item(t('line.menu_track'), 'isolate-line', { reason: o.lineReason }))
  }
  if (kind === 'instrument') {
    out.push(item(t('midi.import'), 'midi-import'))
    out.push(item(t('voice_midi.menu'), 'voice-midi'))
    out.push({
      kind: 'sub', id: 'instrument', label: t('midi.instrument_menu'), loads: true, items: [
        item(t('midi.builtin'), 'instrument:builtin'), ...o.instruments.map((p) => item(p.name, `instrument:${p.path}`)),
      ],
    })
  }
  out.push(separator)
  out.push(item(t('app.normalize_clips'), 'normalize', { title: t('app.normalize_clips_title') }))
  out.push(item(t('app.remove_normalization'), 'denormalize'))
  out.push(item(t('app.comping_ellipsis'), 'comping'))
  if (kind !== 'bus') out.push(item(t('menu.clear_track'), 'clear'))
  out.push(item(t('app.delete'), 'remove', { destructive: true }))
  return out
}

export function folderItems(t: Translate): MenuNode[] {
  return [item(t('app.rename'), 'rename'), item(t('menu.dissolve_folder'), 'dissolve', { destructive: true })]
}

export function clipHead(clip: ClipMenuRecord, t: Translate): { label: string; span: string } {
  const label = clip.count > 1 ? t('clip_menu.count', { count: clip.count }) : `${clip.track} #${clip.n}`
  if (clip.count > 1) return { label, span: '' }
  const span = t('clip_menu.span', { from: barText(clip.fromBar), to: barText(clip.toBar) })
  return { label, span: clip.take !== null ? `${span} · ${t('clip_menu.take', { n: clip.take })}` : span }
}

export function clipItems(clip: ClipMenuRecord, t: Translate, o: { lineReason?: string } = {}): MenuNode[] {
  const one = clip.count <= 1
  const out: MenuNode[] = []
  if (one) {
    out.push(group(t('clip_menu.group_open')))
    if (clip.midi) out.push(item(t('clip_menu.notes'), 'notes', { hint: t('clip_menu.double_click') }))
    else {
      out.push(item(t('clip_menu.rhythm'), 'edit', { hint: t('clip_menu.double_click') }))
      out.push(item(t('clip_menu.pitch'), 'pitch'))
      out.push(item(t('clip_menu.volume'), 'clip-settings'))
    }
  }
  out.push(group(t('clip_menu.group_edit')))
  out.push(item(t('clip_menu.copy'), 'copy', { hint: 'Ctrl+C' }))
  out.push(item(t('clip_menu.duplicate'), 'duplicate', { hint: 'Ctrl+D' }))
  if (one) {
    out.push(item(t('clip_menu.cut_at', { at: barText(clip.cursor) }), 'cut', { hint: 'C', reason: clip.canCut ? undefined : t('clip_menu.why_cut') }))
    out.push(item(t('app.rename'), 'rename-clip'))
  }
  if (!clip.midi && clip.sameTrack.length > 0) {
    out.push(group(t('clip_menu.group_fix')))
    if (one) out.push(item(t('clip_menu.quantize'), 'quantize'))
    out.push(item(clip.sameTrack.length === 1 ? t('clip_menu.normalize') : t('clip_menu.normalize_many', { count: clip.sameTrack.length }), 'normalize-clip'))
    if (clip.normalized) out.push(item(t('clip_menu.denormalize'), 'denormalize-clip'))
  }
  if (one && !clip.midi) {
    out.push(group(t('clip_menu.group_create')))
    out.push(item(t('clip_menu.comping'), 'comping-clip'))
    out.push(item(t('convert.menu_clip'), 'to-midi'))
    out.push(item(t('line.menu_clip'), 'isolate-line', { reason: o.lineReason }))
  }
  out.push(separator)
  out.push(item(one ? t('app.delete') : t('clip_menu.delete_many', { count: clip.count }), 'remove', { hint: t('clip_menu.delete_key'), destructive: true }))
  return out
}

export function periodHead(p: PeriodMenuRecord, t: Translate): string {
  return t('period.menu_span', { from: barText(p.from), to: barText(p.to), bars: barText(p.to - p.from) })
}

export function periodItems(p: PeriodMenuRecord, t: Translate): MenuNode[] {
  const one = p.sections.length === 1
  const at = barText(p.cursor || 1)
  const blocked = p.moveBlocked
  const moveReason = !blocked ? undefined
    : blocked.reason === 'here' ? t('period.why_here')
      : blocked.reason === 'inside' ? t('period.why_inside', { name: blocked.section }) : t('period.why_covers', { name: blocked.section })
  const out: MenuNode[] = [item(t('period.loop'), 'period-loop')]
  if (one) out.push(item(t('period.select'), 'period-select'), item(t('period.rename'), 'period-rename'))
  out.push(group(t('period.group_arrange')))
  out.push(item(t('period.duplicate_after'), 'period-duplicate-after'))
  out.push(item(t('period.insert_copy'), 'period-insert-copy'))
  out.push(item(t('period.move_cursor', { at }), 'period-move-cursor', { reason: moveReason }))
  if (one) {
    out.push(item(t('period.insert_bars'), 'period-insert-bars'))
    out.push(group(t('period.group_cut')))
    out.push(item(t('period.split_cursor', { at }), 'period-split-cursor', { reason: p.canSplit ? undefined : t('period.why_split') }))
    out.push(item(t('period.end_cursor', { at }), 'period-end-cursor', { reason: p.canEnd ? undefined : t('period.why_end') }))
  }
  out.push(separator)
  out.push(item(one ? t('period.delete') : t('period.delete_many', { count: p.sections.length }), 'period-delete', { destructive: true }))
  return out
}

// Building the records from the studio's state.

export interface ClipLike { from_bar?: number; to_bar?: number; take?: number | null; normalization_lufs?: number | null }

/** The clip record of a right-clicked clip: the whole selection when the clip is part of one of several. */
export function clipRecord(input: {
  track: string; n: number; midi: boolean; colour: string; clip: ClipLike; cursor: number; selected: readonly { track: string; n: number }[]
}): ClipMenuRecord {
  const inSelection = input.selected.length > 1 && input.selected.some((c) => c.track === input.track && c.n === input.n)
  const covered = inSelection ? input.selected : [{ track: input.track, n: input.n }]
  const sameTrack = [...new Set(covered.filter((c) => c.track === input.track).map((c) => c.n))].sort((a, b) => a - b)
  const fromBar = Number(input.clip.from_bar) || 1
  const toBar = Number(input.clip.to_bar) || fromBar
  return {
    track: input.track, n: input.n, midi: input.midi, colour: input.colour, fromBar, toBar,
    take: typeof input.clip.take === 'number' ? input.clip.take : null,
    count: covered.length, sameTrack,
    canCut: input.cursor > fromBar + EPS && input.cursor < toBar - EPS,
    cursor: input.cursor,
    normalized: typeof input.clip.normalization_lufs === 'number',
  }
}

export interface SpanSection { name: string; from: number; to: number; colour: number }

/** The period record of a right-clicked section: the selected sections when it is one of them. */
export function periodRecord(all: readonly SpanSection[], name: string, zone: { a: number; b: number } | null, cursor: number): PeriodMenuRecord | null {
  const clicked = all.find((s) => s.name === name)
  if (!clicked) return null
  const inZone = zone ? all.filter((s) => s.from >= zone.a - EPS && s.to <= zone.b + EPS) : []
  const chosen = inZone.some((s) => s.name === name) && inZone.length > 1 ? inZone : [clicked]
  const from = Math.min(...chosen.map((s) => s.from))
  const to = Math.max(...chosen.map((s) => s.to))
  const others = all.filter((s) => !chosen.includes(s))
  let moveBlocked: PeriodMenuRecord['moveBlocked'] = null
  if (Math.abs(cursor - from) < EPS) moveBlocked = { reason: 'here', section: clicked.name }
  else {
    const inside = others.find((s) => cursor > s.from + EPS && cursor < s.to - EPS)
    if (inside) moveBlocked = { reason: 'inside', section: inside.name }
    else {
      const end = cursor + (to - from)
      const covers = others.find((s) => s.from < end - EPS && s.to > cursor + EPS)
      if (covers) moveBlocked = { reason: 'covers', section: covers.name }
    }
  }
  return {
    sections: chosen.map((s) => ({ name: s.name, colour: s.colour })), from, to, cursor, moveBlocked,
    canSplit: chosen.length === 1 && cursor > from + EPS && cursor < to - EPS,
    canEnd: chosen.length === 1 && cursor > from + EPS,
  }
}
