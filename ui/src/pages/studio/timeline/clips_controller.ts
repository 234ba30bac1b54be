// Clip actions of the studio: selection with modifiers, cut, delete, rename and the clipboard.
import { nextTick, ref, watch } from 'vue'
import { translate } from '@/shared/i18n/i18n'
import type { Studio } from '../state/studio'
import { clickSelection, deletionGroups, type SelectedClip } from './selection'

export interface ClipboardEntry extends SelectedClip { fromBar: number; toBar: number }

/** A typed loudness level: empty text removes it (null), a number sets it, anything else is undefined. */
export function levelOfText(text: string): number | null | undefined {
  const raw = text.trim()
  if (raw === '') return null
  const value = Number(raw.replace(',', '.'))
  return Number.isFinite(value) ? value : undefined
}

export function createClipController(studio: Studio) {
  const { screen, project, api } = studio
  const clipboard = ref<ClipboardEntry[]>([])
  // The clips a selection holds; the timeline hands in its own rule (the clips inside a drawn range).
  let selected: () => readonly { track: string; n: number }[] = () => screen.selectedClips
  const useSelection = (rule: () => readonly { track: string; n: number }[]) => { selected = rule }
  const renaming = ref<{ track: string; n: number; name: string; original: string } | null>(null)

  const trackOf = (name: string) => project.session?.tracks?.find((t) => t.name === name)
  const isMidi = (name: string) => trackOf(name)?.kind === 'instrument'
  const kindOf = (name: string): 'audio' | 'midi' => (isMidi(name) ? 'midi' : 'audio')
  const clipSpan = (track: string, n: number) => {
    const t = trackOf(track)
    const clip = (isMidi(track) ? t?.midi_clips : t?.clips)?.[n - 1]
    return clip ? { fromBar: Number(clip.from_bar) || 1, toBar: Number(clip.to_bar) || 1 } : null
  }

  function selectClip(track: string, n: number, keys: { shift?: boolean; ctrl?: boolean } = {}): void {
    screen.selectedTrack = track
    const clicked: SelectedClip = { track, n, kind: kindOf(track) }
    const listed = screen.selectedClips.some((c) => c.track === track && c.n === n)
    const active = screen.activeClip?.track === track && screen.activeClip.n === n
    if (keys.shift || keys.ctrl || (!listed && !active)) screen.selection = null
    const next = clickSelection(screen.selectedClips.map((c) => ({ ...c, kind: kindOf(c.track) })), screen.activeClip, clicked, keys)
    screen.selectedClips = next.list.map(({ track: t, n: m }) => ({ track: t, n: m }))
    screen.activeClip = next.active
  }

  const cutAtBar = (track: string, n: number, bar: number) => studio.updateClips(() => (isMidi(track)
    ? api.midiClipAction(project.song, track, n, 'cut', { position_bar: Math.max(0, bar - 1) })
    : api.clip(project.song, track, n, 'cut', { position_bar: bar })))

  async function cutClip(): Promise<void> {
    const active = screen.activeClip
    if (!active) {
      studio.setMessage(translate('app.select_clip_cut'))
      return
    }
    await cutAtBar(active.track, active.n, screen.startBar)
  }

  async function deleteClip(): Promise<void> {
    const song = project.song
    if (!song) return
    const chosen = selected()
    if (chosen.length) {
      const groups = deletionGroups(chosen)
      await studio.run(async () => {
        for (const [track, numbers] of groups) {
          for (const n of numbers) {
            const answer = await (isMidi(track) ? api.midiClipAction(song, track, n, 'delete') : api.clip(song, track, n, 'delete'))
            studio.applySession(answer)
          }
        }
      })
      screen.activeClip = null
      screen.selectedClips = []
      return
    }
    const active = screen.activeClip
    if (!active) return
    screen.activeClip = null
    await studio.updateClips(() => (isMidi(active.track) ? api.midiClipAction(song, active.track, active.n, 'delete') : api.clip(song, active.track, active.n, 'delete')))
  }

  function startClipRename(track: string, n: number): void {
    const t = trackOf(track)
    const clip = (isMidi(track) ? t?.midi_clips : t?.clips)?.[n - 1] as { name?: string } | undefined
    const name = String(clip?.name ?? '')
    renaming.value = { track, n, name, original: name }
  }
  async function commitClipName(): Promise<void> {
    const r = renaming.value
    renaming.value = null
    if (!r || r.name === r.original) return
    const name = r.name.trim()
    await studio.updateClips(() => (isMidi(r.track)
      ? api.midiClipAction(project.song, r.track, r.n, 'rename', { name })
      : api.clip(project.song, r.track, r.n, 'name', { name })))
  }

  const current = (): SelectedClip[] => {
    const listed = selected()
    const chosen = listed.length ? listed : screen.activeClip ? [screen.activeClip] : []
    return chosen.filter((c) => clipSpan(c.track, c.n)).map((c) => ({ track: c.track, n: c.n, kind: kindOf(c.track) }))
  }

  function copyClips(): void {
    const clips = current()
    if (!clips.length) {
      studio.setMessage(translate('clipboard.nothing_selected'))
      return
    }
    clipboard.value = clips.map((c) => ({ ...c, ...clipSpan(c.track, c.n)! }))
    studio.setMessage(translate('clipboard.copied', { count: clips.length }))
  }

  async function pasteClips(): Promise<void> {
    const clips = clipboard.value
    if (!clips.length) {
      studio.setMessage(translate('clipboard.empty'))
      return
    }
    let target: string | null = null
    const sources = new Set(clips.map((c) => c.track))
    const selected = screen.selectedTrack
    if (sources.size === 1 && selected && !sources.has(selected)) {
      const midi = clips[0]!.kind === 'midi'
      if (midi !== isMidi(selected)) {
        studio.setMessage(translate('clipboard.kind_mismatch', { track: selected }))
        return
      }
      target = selected
    }
    await studio.updateClips(() => api.pasteClips(project.song, clips, Math.max(1, screen.startBar), target))
  }

  async function duplicateClips(): Promise<void> {
    const clips = current()
    if (!clips.length) {
      studio.setMessage(translate('clipboard.nothing_selected'))
      return
    }
    const end = Math.max(...clips.map((c) => clipSpan(c.track, c.n)!.toBar))
    await studio.updateClips(() => api.pasteClips(project.song, clips, end, null))
  }

  // The clip menu's quantise opens the clip's focus view with its quantise panel shown.
  const quantizePanel = ref(false)
  async function openQuantize(track: string, n: number): Promise<void> {
    quantizePanel.value = true
    // A focus view already open shows the panel once it is made again.
    if (screen.focusedTrack === track) {
      studio.unfocus()
      await nextTick()
    }
    studio.openEditor(track, n)
  }
  watch(() => screen.focusedTrack, (name) => { if (!name) quantizePanel.value = false })

  // Per-clip settings on the active clip: gain, fades, take, normalisation level.
  function openSettings(track: string, n: number): void {
    screen.selectedTrack = track
    screen.activeClip = { track, n }
    screen.selectedClips = []
  }
  async function configureClip(patch: Record<string, unknown>, action = 'configure'): Promise<void> {
    const active = screen.activeClip
    if (!active || !project.song) return
    const options: Record<string, unknown> = { ...patch }
    if ('clip_name' in options) options.name = options.clip_name
    await studio.updateClips(() => api.clip(project.song, active.track, active.n, action, options))
  }
  const levelOf = (track: string, n: number): number | null => {
    const lufs = (trackOf(track)?.clips?.[n - 1] as { normalization_lufs?: unknown } | undefined)?.normalization_lufs
    return typeof lufs === 'number' && Number.isFinite(lufs) ? lufs : null
  }
  /** The active clip's loudness target from a typed text: empty removes it; text that is no number sends nothing. */
  async function setActiveClipLevel(text: string): Promise<void> {
    const active = screen.activeClip
    const song = project.song
    if (!active || !song) return
    const target = levelOfText(text)
    if (target === undefined) return
    await studio.updateClips(() => api.batch(song, [{ family: 'clips', op: 'normalize', track: active.track, clips: [active.n], target_lufs: target } as never]))
  }

  async function quantizeClip(track: string, n: number, method: string): Promise<void> {
    const song = project.song
    if (!song) return
    studio.setMessage(translate('app.quantizing'))
    const answer = await studio.run(() => api.transform(song, track, n, { action: 'quantize', subdivision: 2, strength_pct: 70, method }))
    if (answer === undefined) return
    await studio.loadSession()
    const a = (answer ?? {}) as { onsets_moved?: unknown; mean_abs_shift_ms?: unknown }
    const ms = typeof a.mean_abs_shift_ms === 'number' ? translate('app.quantized_shift', { ms: Math.round(a.mean_abs_shift_ms * 10) / 10 }) : ''
    studio.setMessage(translate('app.quantized', { count: Number(a.onsets_moved ?? 0), ms }).trim())
  }

  async function stretchClip(track: string, n: number, lengthBars: number): Promise<void> {
    const song = project.song
    if (!song) return
    studio.setMessage(translate('app.stretching'))
    const answer = await studio.run(() => api.transform(song, track, n, { action: 'stretch', duration_bars: Math.round(lengthBars * 1000) / 1000 }))
    if (answer === undefined) return
    await studio.loadSession()
    studio.setMessage(translate('app.clip_stretched'))
  }

  return {
    clipboard, renaming, useSelection, selectClip, cutAtBar, cutClip, deleteClip, startClipRename, commitClipName, copyClips, pasteClips, duplicateClips,
    quantizePanel, openQuantize, openSettings, configureClip, levelOf, setActiveClipLevel, quantizeClip, stretchClip,
  }
}

export type ClipController = ReturnType<typeof createClipController>
