// Screen wake lock and haptic feedback, when the browser offers them.
import { getCurrentScope, onScopeDispose } from 'vue'

interface Sentinel { released: boolean; release(): Promise<void>; addEventListener(type: 'release', f: () => void): void }
type WakeLock = { request(type: 'screen'): Promise<Sentinel> }

export function keepAwake() {
  const lock = (navigator as Navigator & { wakeLock?: WakeLock }).wakeLock
  let held: Sentinel | null = null
  let gone = false
  async function request() {
    if (!lock || gone || document.visibilityState !== 'visible' || (held && !held.released)) return
    try {
      const s = await lock.request('screen')
      if (gone) return void s.release().catch(() => undefined)
      held = s
      s.addEventListener('release', () => { if (held === s) held = null })
    } catch {
      held = null
    }
  }
  const visible = () => { if (document.visibilityState === 'visible') void request() }
  document.addEventListener('visibilitychange', visible)
  void request()
  function release() {
    gone = true
    document.removeEventListener('visibilitychange', visible)
    held?.release().catch(() => undefined)
    held = null
  }
  window.addEventListener('pagehide', release, { once: true })
  if (getCurrentScope()) onScopeDispose(release)
  return { release }
}

export function vibrate(pattern: number | number[]): void {
  if (window.parent !== window) {
    window.parent.postMessage({ type: 'corvane:vibrate', pattern }, '*')
    return
  }
  if (typeof navigator.vibrate === 'function') navigator.vibrate(pattern)
}
