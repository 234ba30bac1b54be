import { getCurrentScope, onScopeDispose, ref, watch, type Ref } from 'vue'
import { bridgeInvoke } from '@/shared/api/bridge'
import { errorText } from '@/shared/api/errors'
import { translate } from '@/shared/i18n/i18n'
import { EFFECT_WINDOW_SIZES, insertHash, mixHash } from './routes'

export function isDesktop(): boolean {
  return bridgeInvoke() !== null
}

async function command(name: string, args?: Record<string, unknown>): Promise<unknown> {
  const invoke = bridgeInvoke()
  if (!invoke) return undefined
  return invoke(name, args)
}

export interface EffectWindow {
  insertId: string
  label: string
  url: string
  title: string
  stateKey: string
  width: number
  height: number
}

export function effectWindow(song: string, track: string, insertId: string | number, kind: string): EffectWindow {
  const id = String(insertId)
  const size = EFFECT_WINDOW_SIZES[kind] ?? EFFECT_WINDOW_SIZES.vst3!
  return {
    insertId: id,
    label: 'insert-' + id,
    url: location.origin + '/' + insertHash(song, track, id),
    title: `${track} · ${translate(`insert.builtin.${kind}`)}`,
    stateKey: `${kind}:${track}`,
    ...size,
  }
}

const popups = new Map<string, Window>()

function popup(name: string, features: string, url: string, reuse: boolean): void {
  const open = popups.get(name)
  const target = reuse && open && !open.closed ? open : window.open(url, name, features)
  if (!target) return
  popups.set(name, target)
  target.focus()
}

export async function openEffectWindow(w: EffectWindow): Promise<void> {
  if (isDesktop()) {
    const { insertId, url, title, stateKey, width, height } = w
    await command('open_effect_window', { insertId, url, title, stateKey, width, height })
    return
  }
  popup(w.label, `popup,width=${w.width},height=${w.height}`, w.url, false)
}

export async function closeEffectWindow(label: string): Promise<void> {
  if (isDesktop()) await command('close_effect_window', { label })
}

export async function closeAllEffectWindows(): Promise<void> {
  if (isDesktop()) await command('close_all_effect_windows')
}

export async function openMixWindow(url: string, title: string): Promise<void> {
  if (isDesktop()) {
    await command('open_mix_window', { url, title })
    return
  }
  popup('mix', 'popup,width=1180,height=440', url, true)
}

export async function closeMixWindow(): Promise<void> {
  if (isDesktop()) await command('close_mix_window')
}

export async function openVoiceWindow(url: string, title: string): Promise<void> {
  if (isDesktop()) {
    await command('open_voice_window', { url, title })
    return
  }
  popup('voice', 'popup,width=1060,height=640', url, true)
}

export async function closeVoiceWindow(): Promise<void> {
  if (isDesktop()) {
    await command('close_voice_window')
    return
  }
  popups.get('voice')?.close()
  popups.delete('voice')
}

export async function restartEngine(): Promise<void> {
  if (isDesktop()) await command('restart_engine')
}

export async function studioFolderState(): Promise<unknown> {
  return isDesktop() ? command('studio_folder_state') : undefined
}

export async function chooseStudioFolder(path: string): Promise<void> {
  if (isDesktop()) await command('choose_studio_folder', { path })
}

export interface ChainTrack {
  name: string
  inserts?: { id: string | number; kind: string }[]
}

type Report = (message: string) => void

/** Effect windows of the current song, closed when their insert or song goes. */
export function insertWindows(song: Ref<string | null>, tracks: Ref<ChainTrack[]>, report: Report) {
  const open = new Set<string>()

  async function openInsertWindow(track: string, insertId: string | number): Promise<void> {
    try {
      const id = String(insertId)
      const insert = tracks.value.find((t) => t.name === track)?.inserts?.find((i) => String(i.id) === id)
      if (!song.value || !insert) return
      open.add(id)
      await openEffectWindow(effectWindow(song.value, track, id, insert.kind))
    } catch (error) {
      report(errorText(error))
    }
  }

  async function closeInsertWindow(insertId: string | number): Promise<void> {
    const id = String(insertId)
    open.delete(id)
    await closeEffectWindow('insert-' + id)
  }

  const quiet = (action: Promise<unknown>) => action.catch((error: unknown) => report(errorText(error)))

  watch(song, (now, before) => {
    if (before && now && now !== before) {
      open.clear()
      void quiet(closeAllEffectWindows())
    }
  })

  const ids = () => tracks.value.flatMap((t) => (t.inserts ?? []).map((i) => String(i.id))).sort().join('\n')
  watch(ids, () => {
    const present = new Set(tracks.value.flatMap((t) => (t.inserts ?? []).map((i) => String(i.id))))
    for (const id of [...open]) if (!present.has(id)) void quiet(closeInsertWindow(id))
  })

  return { openInsertWindow, closeInsertWindow, open: open as ReadonlySet<string> }
}

export const MIX_CHANNEL = 'corvane-mix-window'
export type MixMessage =
  | { kind: 'opened' | 'docked'; song: string }
  | { kind: 'select'; song: string; track: string }
  | { kind: 'ask' }
  | { kind: 'close' }

export function readMixMessage(data: unknown): MixMessage | undefined {
  if (!data || typeof data !== 'object') return undefined
  const m = data as Record<string, unknown>
  switch (m.kind) {
    case 'ask':
      return { kind: 'ask' }
    case 'close':
      return { kind: 'close' }
    case 'opened':
    case 'docked':
      return typeof m.song === 'string' ? { kind: m.kind, song: m.song } : undefined
    case 'select':
      return typeof m.song === 'string' && typeof m.track === 'string' ? { kind: 'select', song: m.song, track: m.track } : undefined
    default:
      return undefined
  }
}

/** The studio's side of the detached mix console. */
export function mixWindow(song: Ref<string | null>, selectedTrack: Ref<string | null>, bottomPanel: Ref<string | null>, report: Report) {
  const detached = ref(false)
  const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(MIX_CHANNEL) : null
  const post = (message: MixMessage) => channel?.postMessage(message)

  const windowUrl = () => location.origin + '/' + mixHash(song.value ?? '')
  const windowTitle = () => translate('mix.window_title', { song: song.value ?? '' })

  async function detach(): Promise<void> {
    if (!song.value) return
    detached.value = true
    bottomPanel.value = null
    try {
      await openMixWindow(windowUrl(), windowTitle())
    } catch (error) {
      detached.value = false
      report(errorText(error))
    }
  }

  async function close(): Promise<void> {
    if (!detached.value) return
    detached.value = false
    post({ kind: 'close' })
    try {
      await closeMixWindow()
    } catch (error) {
      report(errorText(error))
    }
  }

  /** Asks for the mix console: the bottom panel, or the detached window brought forward. */
  async function showConsole(): Promise<void> {
    if (!detached.value) {
      bottomPanel.value = 'mix'
      return
    }
    try {
      await openMixWindow(windowUrl(), windowTitle())
    } catch (error) {
      report(errorText(error))
    }
  }

  function receive(data: unknown): void {
    const message = readMixMessage(data)
    if (!message || message.kind === 'ask' || message.kind === 'close') return
    if (message.song !== song.value) return
    if (message.kind === 'opened') {
      detached.value = true
      post({ kind: 'select', song: message.song, track: selectedTrack.value ?? '' })
    } else if (message.kind === 'select') {
      selectedTrack.value = message.track
    } else if (message.kind === 'docked' && detached.value) {
      detached.value = false
      bottomPanel.value = 'mix'
    }
  }
  channel?.addEventListener('message', (event) => receive((event as MessageEvent).data))

  watch(selectedTrack, (track) => {
    if (detached.value && song.value && track) post({ kind: 'select', song: song.value, track })
  })
  watch(song, (now, before) => {
    if (before && now && now !== before) void close()
    if (now) post({ kind: 'ask' })
  }, { immediate: true })

  if (getCurrentScope()) onScopeDispose(() => channel?.close())

  return { detached, detach, close, showConsole, receive }
}
