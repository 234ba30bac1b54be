import { reactive } from 'vue'

/** Pads lit for `ms` after their last press: a press while a pad is lit lights it anew, for the whole time. */
export function padFlash(ms = 120): { lit: ReadonlySet<number>; flash: (key: number) => void; stop: () => void } {
  const lit = reactive(new Set<number>())
  const timers = new Map<number, ReturnType<typeof setTimeout>>()
  return {
    lit,
    flash(key) {
      clearTimeout(timers.get(key))
      lit.add(key)
      timers.set(key, setTimeout(() => {
        timers.delete(key)
        lit.delete(key)
      }, ms))
    },
    stop() {
      for (const t of timers.values()) clearTimeout(t)
      timers.clear()
    },
  }
}
