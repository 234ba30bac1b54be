import { reactive } from 'vue'

export interface PianoKeysLayout {
  track: string
  top: number
  height: number
  topPitch: number
  rows: number
  rowHeight: number
  scrollTop: number
  label?: (pitch: number) => string
  degree?: (pitch: number) => number | undefined
  selected?: (pitch: number) => boolean
}

export interface PianoKeysHandlers {
  press?: (pitch: number) => void
  wheel?: (event: WheelEvent) => void
}

const defaults = (): PianoKeysLayout => ({
  track: '', top: 0, height: 0, topPitch: 127, rows: 128, rowHeight: 14, scrollTop: 0,
  label: undefined, degree: undefined, selected: undefined,
})

/** The key strip beside a piano roll, shared between the roll and the strip that draws it. */
export function pianoKeysColumn() {
  const layout = reactive<PianoKeysLayout>(defaults())
  let handlers: PianoKeysHandlers = {}

  return {
    layout,
    show(next: Partial<PianoKeysLayout>, nextHandlers: PianoKeysHandlers = {}) {
      Object.assign(layout, defaults(), next)
      handlers = nextHandlers
    },
    hide(track: string) {
      if (layout.track !== track) return
      Object.assign(layout, defaults())
      handlers = {}
    },
    press(pitch: number) {
      handlers.press?.(pitch)
    },
    /** True when the owner took the wheel. */
    wheel(event: WheelEvent): boolean {
      if (!handlers.wheel) return false
      handlers.wheel(event)
      return true
    },
  }
}
