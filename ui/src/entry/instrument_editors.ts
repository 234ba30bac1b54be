import { reactive, type Ref } from 'vue'
import { errorText } from '@/shared/api/errors'

export const EDITOR_POLL_MS = 1000

export interface InstrumentEditorApi {
  instrumentEditor(song: string, track: string, action: 'open' | 'close'): Promise<{ open?: boolean }>
  instrumentEditorStatus(song: string, track: string): Promise<{ open?: boolean; saved?: boolean }>
  saveInstrumentPreset(song: string, track: string): Promise<unknown>
}

/** Open plug-in instrument editors, polled while any is open. */
export function instrumentEditors(
  api: InstrumentEditorApi,
  song: Ref<string | null>,
  show: (message: string) => void,
  translate: (key: string, params?: Record<string, unknown>) => string,
  changed: () => unknown,
) {
  const open = reactive(new Set<string>())
  let timer: ReturnType<typeof setInterval> | undefined
  let polling = false

  function follow(): void {
    if (open.size > 0 && timer === undefined) timer = setInterval(() => void poll(), EDITOR_POLL_MS)
    if (open.size === 0 && timer !== undefined) {
      clearInterval(timer)
      timer = undefined
    }
  }

  async function poll(): Promise<void> {
    const name = song.value
    if (polling || !name) return
    polling = true
    try {
      for (const track of [...open]) {
        try {
          const status = await api.instrumentEditorStatus(name, track)
          if (status.open) continue
          open.delete(track)
          if (status.saved) {
            await api.saveInstrumentPreset(name, track)
            await changed()
            show(translate('instrument.patch_kept', { track }))
          }
        } catch (error) {
          open.delete(track)
          show(errorText(error))
        }
      }
    } finally {
      polling = false
      follow()
    }
  }

  async function showEditor(track: string): Promise<void> {
    const name = song.value
    if (!name || open.has(track)) return
    try {
      const answer = await api.instrumentEditor(name, track, 'open')
      if (answer.open) open.add(track)
    } catch (error) {
      show(errorText(error))
    }
    follow()
  }

  return {
    open: open as ReadonlySet<string>,
    show: showEditor,
    dispose() {
      open.clear()
      follow()
    },
  }
}
