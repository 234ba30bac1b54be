// The preparation card's model, read from the transport snapshot's `loading`, and the track
// signature that tells whether the loaded peaks still fit the session.

export type StepState = 'now' | 'waiting' | 'done'

export interface LoadingValue {
  device?: boolean
  device_name?: string | null
  device_ms?: number
  progress?: {
    audio_tracks?: number
    audio_ms?: number
    instruments?: { track?: string; name?: string; loading?: boolean; ms?: number }[]
  } | null
}

export interface InstrumentRow { track: string; name: string; state: StepState; ms?: number }

export interface Preparation {
  device: { state: StepState; name: string; ms?: number }
  audio: { state: StepState; tracks: number; ms?: number }
  instruments: { state: StepState; rows: InstrumentRow[]; loaded: number }
}

export function preparationOf(loading: LoadingValue): Preparation {
  const deviceNow = loading.device === true
  const name = loading.device_name && loading.device_name !== 'null' ? loading.device_name : ''
  const progress = loading.progress ?? null
  const audioDone = !!progress && typeof progress.audio_ms === 'number'
  const audioState: StepState = audioDone ? 'done' : deviceNow ? 'waiting' : 'now'
  const rows: InstrumentRow[] = (progress?.instruments ?? []).map((i) => ({
    track: i.track ?? '',
    name: i.name ?? '',
    state: i.loading ? 'now' : typeof i.ms !== 'number' ? 'waiting' : 'done',
    ms: i.ms,
  }))
  const allDone = rows.every((r) => r.state === 'done')
  const instrumentsState: StepState = progress && audioDone && allDone ? 'done' : audioDone ? 'now' : 'waiting'
  return {
    device: { state: deviceNow ? 'now' : 'done', name, ms: loading.device_ms },
    audio: { state: audioState, tracks: progress?.audio_tracks ?? 0, ms: progress?.audio_ms },
    instruments: { state: instrumentsState, rows, loaded: rows.filter((r) => r.state === 'done').length },
  }
}

/** Seconds with two decimals below 100 ms, one from there up, then " s". */
export function secondsText(ms: number, language: string): string {
  const digits = ms < 100 ? 2 : 1
  const format = new Intl.NumberFormat(language, { minimumFractionDigits: digits, maximumFractionDigits: digits })
  return `${format.format(ms / 1000)} s`
}

export interface SignatureTrack { name?: string; channel?: unknown; takes?: unknown; clips?: unknown }

function scalar(value: unknown, inList: boolean): unknown {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null
  if (value === undefined || typeof value === 'function' || typeof value === 'symbol') return inList ? null : undefined
  return value
}

const isObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === 'object'

function shownKeys(object: Record<string, unknown>): string[] {
  return Object.keys(object).filter((key) => scalar(object[key], false) !== undefined || isObject(object[key]))
}

function sameKeys(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false
  return true
}

/** Whether two plain values have the same JSON text, found without writing either. */
export function sameJson(a: unknown, b: unknown, inList = false): boolean {
  // Equal numbers have equal texts; NaN and the infinities are all written null.
  if (a === b) return true
  if (!isObject(a) || !isObject(b)) return !isObject(a) && !isObject(b) && scalar(a, inList) === scalar(b, inList)
  if (Array.isArray(a) !== Array.isArray(b)) return false
  if (Array.isArray(a)) {
    const other = b as unknown as unknown[]
    if (a.length !== other.length) return false
    for (let i = 0; i < a.length; i++) {
      if (a[i] !== other[i] && !sameJson(a[i], other[i], true)) return false
    }
    return true
  }
  let keys = Object.keys(a)
  let otherKeys = Object.keys(b)
  // Members whose value JSON leaves out only matter when the key lists differ.
  if (!sameKeys(keys, otherKeys)) {
    keys = shownKeys(a)
    otherKeys = shownKeys(b)
    if (!sameKeys(keys, otherKeys)) return false
  }
  for (const key of keys) if (a[key] !== b[key] && !sameJson(a[key], b[key])) return false
  return true
}

const signatureParts = (tracks: readonly SignatureTrack[] | undefined) =>
  (tracks ?? []).map((t) => [t.name, t.channel ?? null, t.takes ?? null, t.clips ?? null])

/** Whether two track lists have the same track signature. */
export function sameTrackSignature(a: readonly SignatureTrack[] | undefined, b: readonly SignatureTrack[] | undefined): boolean {
  return sameJson(signatureParts(a), signatureParts(b))
}
