// The throttle of continuous gestures: when to send a live value and when to commit.

export interface GestureValue {
  gain_db?: number
  pan?: number
  params?: Record<string, number>
}

export interface GestureState {
  pending: GestureValue | null
  sent: GestureValue | null
  inFlight: boolean
  source: string | null
  lastInputAt: number
  lastSentAt: number
}

export type GestureEvent =
  | { type: 'input'; value: GestureValue; source: string; now: number }
  | { type: 'tick'; now: number }
  | { type: 'sent'; now: number }
  | { type: 'release'; now: number }

export interface GestureStep {
  state: GestureState
  live: GestureValue | null
  commit: GestureValue | null
  nextMs: number | null
}

export const restingGesture = (): GestureState => ({
  pending: null, sent: null, inFlight: false, source: null, lastInputAt: -Infinity, lastSentAt: -Infinity,
})

function sameParams(a: Record<string, number> | undefined, b: Record<string, number> | undefined): boolean {
  const ak = Object.keys(a ?? {})
  const bk = Object.keys(b ?? {})
  return ak.length === bk.length && ak.every((k) => b !== undefined && k in b && b[k] === a![k])
}

export function sameGesture(a: GestureValue | null, b: GestureValue | null): boolean {
  if (a === null || b === null) return a === b
  return a.gain_db === b.gain_db && a.pan === b.pan && sameParams(a.params, b.params)
}

export function mergeGesture(base: GestureValue | null, more: GestureValue): GestureValue {
  const merged: GestureValue = { ...(base ?? {}), ...more }
  if (base?.params || more.params) merged.params = { ...(base?.params ?? {}), ...(more.params ?? {}) }
  return merged
}

export function gestureStep(state: GestureState, event: GestureEvent, minInterval = 30, wheelRelease = 300): GestureStep {
  const now = event.now
  const wheelWait = (s: GestureState) => (s.source === 'wheel' ? Math.max(0, wheelRelease - (now - s.lastInputAt)) : null)
  const release = (s: GestureState): GestureStep => ({ state: restingGesture(), live: null, commit: s.pending, nextMs: null })

  const evaluate = (s: GestureState): GestureStep => {
    const wait = wheelWait(s)
    if (s.pending !== null && !s.inFlight && now - s.lastSentAt >= minInterval && !sameGesture(s.pending, s.sent)) {
      const next = { ...s, sent: s.pending, inFlight: true, lastSentAt: now }
      return { state: next, live: s.pending, commit: null, nextMs: wheelWait(next) }
    }
    let nextMs: number | null = wait
    if (nextMs === null && s.pending !== null && !s.inFlight && !sameGesture(s.pending, s.sent)) {
      nextMs = Math.max(1, Math.ceil(minInterval - (now - s.lastSentAt)))
    }
    return { state: s, live: null, commit: null, nextMs }
  }

  switch (event.type) {
    case 'release':
      return release(state)
    case 'tick':
      if (state.source === 'wheel' && state.pending !== null && now - state.lastInputAt >= wheelRelease) return release(state)
      return evaluate(state)
    case 'sent':
      if (state.inFlight) return evaluate({ ...state, inFlight: false })
      return { state, live: null, commit: null, nextMs: wheelWait(state) }
    case 'input':
      return evaluate({ ...state, pending: mergeGesture(state.pending, event.value), source: event.source, lastInputAt: now })
  }
}
