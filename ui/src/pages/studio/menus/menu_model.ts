// The menu bar, its shortcut labels and the track types of the add-track dialog.
import { nextFreeName } from '@/shared/studio/tracks'
import { THEMES } from '@/shared/theme/theme'

export const SHORTCUTS: Record<string, { keys: string[]; label: string }> = {
  play: { keys: ['key.space'], label: 'app.shortcut_space' },
  punch: { keys: ['R'], label: 'app.shortcut_r' },
  cut: { keys: ['C'], label: 'app.shortcut_c' },
  clipboard: { keys: ['Ctrl+C', 'Ctrl+V', 'Ctrl+D'], label: 'app.shortcut_clipboard' },
  delete: { keys: ['key.delete'], label: 'app.shortcut_del' },
  marker: { keys: ['M'], label: 'app.shortcut_m' },
  navigate: { keys: ['Home', 'End', ',', '.', 'Alt+←', 'Alt+→'], label: 'app.shortcut_nav' },
  undo: { keys: ['Ctrl+Z'], label: 'shortcuts.undo' },
  redo: { keys: ['Ctrl+Y', 'Ctrl+Shift+Z'], label: 'app.shortcut_redo' },
  mix: { keys: ['F3'], label: 'shortcuts.mix' },
  'side-panel': { keys: ['F4'], label: 'shortcuts.side_panel' },
  zoom: { keys: ['key.ctrl_wheel'], label: 'app.shortcut_wheel' },
  escape: { keys: ['key.escape'], label: 'app.shortcut_esc' },
  stretch: { keys: ['Alt'], label: 'app.shortcut_alt' },
}

type Translate = (key: string) => string
const keyText = (key: string, t: Translate) => (key.startsWith('key.') ? t(key) : key)

/** The first key in menus, every key joined by " · " in the shortcuts dialog. */
export function shortcutLabel(id: string, t: Translate, all = false): string {
  const entry = SHORTCUTS[id]
  if (!entry) return ''
  return all ? entry.keys.map((k) => keyText(k, t)).join(' · ') : keyText(entry.keys[0]!, t)
}

export interface MenuItem {
  label: string
  action: string
  shortcut?: string
  check?: 'loop' | 'metronome' | 'hear-previous'
  plain?: boolean
}
export type MenuEntry = MenuItem | '—'
export interface Menu { id: string; label: string; items: MenuEntry[]; button?: string; themes?: boolean }

const item = (label: string, action: string, extra: Partial<MenuItem> = {}): MenuItem => ({ label, action, ...extra })

export const MENUS: readonly Menu[] = [
  { id: 'file', label: 'menu.file', items: [
    item('app.new_song_ellipsis', 'new-song'), item('menu.open_project', 'open-project'), item('menu.import', 'import'), '—',
    item('menu.export_wav', 'export-wav'), item('menu.export_mp3', 'export-mp3'), item('menu.export_flac', 'export-flac'),
  ] },
  { id: 'edit', label: 'app.edit', items: [
    item('app.undo', 'undo', { shortcut: 'undo' }), item('app.redo', 'redo', { shortcut: 'redo' }), '—',
    item('menu.copy_clips', 'copy-clips', { shortcut: 'clipboard' }), item('menu.paste_clips', 'paste-clips'),
    item('menu.duplicate_clips', 'duplicate-clips'), item('menu.cut_clip', 'cut', { shortcut: 'cut' }),
    item('app.delete_clip', 'remove-clip', { shortcut: 'delete' }), '—',
    item('app.keep_selection', 'keep'), item('app.erase_selection', 'erase'),
  ] },
  { id: 'tracks', label: 'menu.tracks', items: [
    item('menu.add_mono', 'new-track-mono'), item('menu.add_stereo', 'new-track-stereo'), item('menu.add_instrument', 'new-track-instrument'),
    item('menu.add_bus', 'new-track-bus'), item('menu.generate_drums', 'generate-drums'), '—',
    item('app.rename', 'rename-track'), item('app.duplicate', 'duplicate-track'), '—', item('app.delete', 'remove-track'),
  ] },
  { id: 'transport', label: 'app.transport', items: [
    item('app.play', 'play', { shortcut: 'play' }), item('app.record', 'record', { shortcut: 'punch' }), item('app.stop', 'stop', { shortcut: 'escape' }), '—',
    item('app.loop', 'loop', { check: 'loop' }), item('app.metronome', 'metronome', { check: 'metronome' }), '—',
    item('menu.record_zone', 'record-zone'), item('menu.hear_previous', 'hear-previous', { check: 'hear-previous' }),
  ] },
  { id: 'analysis', label: 'menu.analysis', items: [item('app.comping_ellipsis', 'comping'), item('menu.takes', 'takes')] },
  { id: 'view', label: 'menu.view', themes: true, items: [
    item('menu.toggle_mix', 'toggle-mix', { shortcut: 'mix' }), item('menu.toggle_side', 'toggle-side-panel', { shortcut: 'side-panel' }), '—',
    item('Français', 'language-fr', { plain: true }), item('English', 'language-en', { plain: true }),
  ] },
  { id: 'audio', label: 'menu.audio_action', items: [], button: 'audio-settings' },
  { id: 'help', label: 'menu.help', items: [item('menu.shortcuts', 'shortcuts'), item('menu.report_problem', 'report-problem')] },
]

export const THEME_ACTIONS = THEMES.map((theme) => ({ theme, label: `theme.${theme}`, action: `theme-${theme}` }))

// Menu actions whose operations come later; their items are shown disabled.
export const LATER_ACTIONS = new Set([
  'rename-track',
])

export interface MenuState { exportBusy: boolean; canRecordZone: boolean; hasSong: boolean }

export function itemEnabled(action: string, state: MenuState): boolean {
  if (LATER_ACTIONS.has(action)) return false
  if (action.startsWith('export-')) return state.hasSong && !state.exportBusy
  if (action === 'record-zone') return state.canRecordZone
  return true
}

export interface TrackType { kind: 'audio' | 'instrument' | 'bus'; channels: 1 | 2 }

export const TRACK_TYPES: Record<string, TrackType> = {
  'new-track': { kind: 'audio', channels: 1 },
  'new-track-mono': { kind: 'audio', channels: 1 },
  'new-track-stereo': { kind: 'audio', channels: 2 },
  'new-track-instrument': { kind: 'instrument', channels: 1 },
  'new-track-bus': { kind: 'bus', channels: 2 },
  'add-mono': { kind: 'audio', channels: 1 },
  'add-stereo': { kind: 'audio', channels: 2 },
  'add-instrument': { kind: 'instrument', channels: 1 },
  'add-bus': { kind: 'bus', channels: 2 },
}

export function defaultTrackName(type: TrackType, names: readonly string[], t: Translate): string {
  const base = type.kind === 'instrument' ? 'app.track_default_instrument' : type.channels === 2 ? 'app.track_default_stereo' : 'app.track_default_audio'
  return nextFreeName(names, t(base))
}
