import { getCurrentScope, markRaw, onScopeDispose, shallowRef, toValue, watch, type MaybeRefOrGetter } from 'vue'
import { EventSource as FetchedEventSource } from 'eventsource'
import { hasLiveBridge, invokeLive, listenLive, type Unlisten } from '../api/bridge'
import { keyedFetch } from '../api/page_key'

export interface MeterReadingView { track?: string; peak_db?: number; peak_hold_db?: number; clip?: boolean; clip_ever?: boolean; pre_clip?: boolean; [field: string]: unknown }
export interface MeterView { song?: string; tracks: MeterReadingView[]; master?: MeterReadingView; master_channels: MeterReadingView[] }
export interface SessionNotice { song: string; revision: string }
export interface Spectrum { insert_id: string | number; hz: number[]; pre_db: number[]; post_db: number[] }

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)

function parse(data: unknown): unknown {
  try {
    return JSON.parse(String(data))
  } catch {
    return undefined
  }
}

function onDispose(stop: () => void) {
  if (getCurrentScope()) onScopeDispose(stop)
}

const ignore = () => undefined

// An event stream read with fetch, so that it carries the page's key in a header as every other
// request does (the browser's own EventSource can send no header).
function openStream(url: string): EventSource {
  return new FetchedEventSource(url, { fetch: (input, init) => keyedFetch(input, init) }) as unknown as EventSource
}

// One event stream per URL, shared by the feeds that read it: the meters and the insert chains come
// on the same stream, which is closed when its last reader lets it go.
interface SharedEntry { source: EventSource; handlers: Map<string, Set<(data: unknown) => void>>; users: number }
const sharedStreams = new Map<string, SharedEntry>()
export interface SharedStream { on(type: string, handler: (data: unknown) => void): void; close(): void }

export function sharedStream(url: string): SharedStream {
  let entry = sharedStreams.get(url)
  if (!entry) {
    entry = { source: openStream(url), handlers: new Map(), users: 0 }
    sharedStreams.set(url, entry)
  }
  const shared = entry
  shared.users++
  const mine: [string, (data: unknown) => void][] = []
  let open = true
  return {
    on(type, handler) {
      if (!open) return
      let set = shared.handlers.get(type)
      if (!set) {
        const handlers = new Set<(data: unknown) => void>()
        shared.handlers.set(type, handlers)
        shared.source.addEventListener(type, (event) => {
          for (const h of [...handlers]) h((event as MessageEvent).data)
        })
        set = handlers
      }
      set.add(handler)
      mine.push([type, handler])
    },
    close() {
      if (!open) return
      open = false
      for (const [type, handler] of mine) shared.handlers.get(type)?.delete(handler)
      if (--shared.users === 0) {
        shared.source.close()
        if (sharedStreams.get(url) === shared) sharedStreams.delete(url)
      }
    },
  }
}

/** A desktop-shell meter payload as the pages' meter view. */
export function meterViewOf(payload: unknown, trackNames: readonly string[]): MeterView | null {
  if (!isObject(payload)) return null
  const tracks = (Array.isArray(payload.tracks) ? payload.tracks : []).filter(isObject).map((entry) => {
    const { id, ...rest } = entry
    const position = Number(id)
    return { ...rest, track: trackNames[position - 1] ?? `track ${id}` } as MeterReadingView
  })
  const view: MeterView = { song: payload.song as string | undefined, tracks, master_channels: [] }
  if (isObject(payload.master)) view.master = { ...payload.master, track: 'master' }
  if (isObject(payload.master_left) && isObject(payload.master_right)) {
    view.master_channels = [{ ...payload.master_left, track: 'L' }, { ...payload.master_right, track: 'R' }]
  }
  return view
}

export interface MeterApi { resetMixClip(song: string, track: string | null): Promise<unknown> }

export function meterFeed(api: MeterApi, song: MaybeRefOrGetter<string | null>, active: MaybeRefOrGetter<boolean>, trackNames: MaybeRefOrGetter<readonly string[]>) {
  // Replaced whole at every reading and never made deeply reactive.
  const meters = shallowRef<MeterView | null>(null)
  let generation = 0
  let unlisten: Unlisten | null = null
  let stream: SharedStream | null = null
  let watching = false
  // The text of the reading shown, as it came: a reading with the same text changes nothing and is
  // not parsed again. Cleared whenever what is shown stops being that reading.
  let shownText: string | null = null

  function disconnect() {
    generation++
    shownText = null
    unlisten?.()
    unlisten = null
    if (watching) {
      watching = false
      invokeLive('live_watch_meters', { active: false }).catch(ignore)
    }
    stream?.close()
    stream = null
    meters.value = null
  }

  function connect(name: string) {
    const mine = generation
    if (hasLiveBridge()) {
      watching = true
      invokeLive('live_watch_meters', { active: true }).catch(ignore)
      void listenLive('live://meters', (payload) => {
        if (mine !== generation) return
        const view = meterViewOf(payload, toValue(trackNames))
        meters.value = view && markRaw(view)
      }).then((off) => {
        if (mine !== generation) off()
        else unlisten = off
      })
      return
    }
    stream = sharedStream(`/api/session/${encodeURIComponent(name)}/inserts/events`)
    stream.on('meters', (raw) => {
      if (mine !== generation) return
      const text = String(raw)
      if (text === shownText && meters.value) return
      const data = parse(text)
      if (!isObject(data)) return
      shownText = text
      meters.value = markRaw(data as unknown as MeterView)
    })
  }

  watch(() => [toValue(song), toValue(active)] as const, ([name, on]) => {
    disconnect()
    if (name && on) connect(name)
  }, { immediate: true })
  onDispose(disconnect)

  function resetClip(track: string | null): Promise<unknown> {
    const view = meters.value
    if (view) {
      shownText = null
      const all = track === null || track === 'master'
      const clear = (r?: MeterReadingView) => r && ({ ...r, clip: false, clip_ever: false })
      meters.value = markRaw({
        ...view,
        tracks: view.tracks.map((r) => (all || r.track === track ? clear(r)! : r)),
        master: all ? clear(view.master) : view.master,
        master_channels: all ? view.master_channels.map((r) => clear(r)!) : view.master_channels,
      })
    }
    const name = toValue(song)
    return name ? api.resetMixClip(name, track) : Promise.resolve()
  }

  return { meters, resetClip, disconnect }
}

export function sessionFeed(song: MaybeRefOrGetter<string | null>, onChange: (notice: SessionNotice) => void, delayMs = 250) {
  let stream: EventSource | null = null
  let timer: ReturnType<typeof setTimeout> | undefined
  function disconnect() {
    stream?.close()
    stream = null
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }
  watch(() => toValue(song), (name) => {
    disconnect()
    if (!name) return
    let last: string | null = null
    const source = openStream(`/api/session/${encodeURIComponent(name)}/events`)
    stream = source
    source.addEventListener('session', (event) => {
      const data = parse((event as MessageEvent).data)
      if (stream !== source || !isObject(data) || typeof data.song !== 'string' || typeof data.revision !== 'string') return
      if (data.song !== name || data.revision === last) return
      const first = last === null
      last = data.revision
      if (first) return
      const notice = { song: data.song, revision: data.revision }
      if (timer !== undefined) clearTimeout(timer)
      timer = setTimeout(() => {
        timer = undefined
        onChange(notice)
      }, delayMs)
    })
  }, { immediate: true })
  onDispose(disconnect)
  return { disconnect }
}

export function transportFeed(onTransport: (state: Record<string, unknown>) => void, url = '/api/events') {
  let stream: EventSource | null = null
  function disconnect() {
    stream?.close()
    stream = null
  }
  function connect() {
    disconnect()
    const source = openStream(url)
    stream = source
    source.addEventListener('transport', (event) => {
      const data = parse((event as MessageEvent).data)
      if (stream === source && isObject(data)) onTransport(data)
    })
  }
  onDispose(disconnect)
  return { connect, disconnect }
}

const ATTACK = 0.85
const RELEASE = 0.35

/** The shown spectrum moved towards a new one: fast when rising, slower when falling. */
export function smoothSpectrum(shown: Spectrum | null, next: Spectrum): Spectrum {
  if (!shown || String(shown.insert_id) !== String(next.insert_id) || shown.hz.length !== next.hz.length) return next
  const follow = (from: number[], to: number[]) => to.map((v, i) => {
    const old = from[i] ?? v
    return old + (v - old) * (v > old ? ATTACK : RELEASE)
  })
  return { ...next, pre_db: follow(shown.pre_db, next.pre_db), post_db: follow(shown.post_db, next.post_db) }
}

export interface LiveChainUpdate { track: number; inserts: unknown[] }

export function insertFeed(
  song: MaybeRefOrGetter<string | null>,
  active: MaybeRefOrGetter<boolean>,
  watchId: MaybeRefOrGetter<string | null>,
  chainTrack: MaybeRefOrGetter<number>,
  onLive: (chains: unknown) => void,
  onSpectrum: (spectrum: Spectrum | null) => void,
  onInserts: (update: LiveChainUpdate) => void,
) {
  let generation = 0
  let connected = false
  let stream: SharedStream | null = null
  let spectrumOff: Unlisten | null = null
  let chainOff: Unlisten | null = null
  let watchedTrack = 0
  let stored: Spectrum | null = null
  let shown: Spectrum | null = null
  let frame: number | null = null

  function arrive(data: unknown, mine: number) {
    if (mine !== generation || !connected || !isObject(data)) return
    const id = toValue(watchId)
    if (id === null || String(data.insert_id) !== String(id)) return
    if (!Array.isArray(data.hz) || !Array.isArray(data.pre_db) || !Array.isArray(data.post_db)) return
    stored = data as unknown as Spectrum
    if (frame !== null) return
    frame = requestAnimationFrame(() => {
      frame = null
      if (!stored) return
      shown = smoothSpectrum(shown, stored)
      onSpectrum(shown)
    })
  }

  function updateChainWatch() {
    const next = connected && hasLiveBridge() ? toValue(chainTrack) : 0
    if (next === watchedTrack) return
    if (watchedTrack !== 0) invokeLive('live_watch_inserts', { track: watchedTrack, watch: false }).catch(ignore)
    chainOff?.()
    chainOff = null
    watchedTrack = next
    if (next === 0) return
    const mine = generation
    void listenLive('live://inserts', (payload) => {
      if (mine !== generation || !isObject(payload)) return
      onInserts({ track: Number(payload.track), inserts: Array.isArray(payload.inserts) ? payload.inserts : [] })
    }).then((off) => {
      if (mine !== generation || watchedTrack !== next) off()
      else chainOff = off
    })
    invokeLive('live_watch_inserts', { track: next, watch: true }).catch(ignore)
  }

  function disconnect() {
    connected = false
    updateChainWatch()
    generation++
    spectrumOff?.()
    spectrumOff = null
    stream?.close()
    stream = null
    stored = null
    shown = null
    if (frame !== null) cancelAnimationFrame(frame)
    frame = null
    onSpectrum(null)
  }

  function connect(name: string) {
    connected = true
    const mine = generation
    updateChainWatch()
    const bridge = hasLiveBridge()
    if (bridge) {
      void listenLive('live://spectrum', (payload) => arrive(payload, mine)).then((off) => {
        if (mine !== generation) off()
        else spectrumOff = off
      })
    }
    stream = sharedStream(`/api/session/${encodeURIComponent(name)}/inserts/events`)
    stream.on('live', (raw) => {
      const data = parse(raw)
      if (mine === generation && isObject(data) && 'chains' in data) onLive(data.chains)
    })
    if (!bridge) stream.on('spectrum', (raw) => arrive(parse(raw), mine))
  }

  watch(() => [toValue(song), toValue(active)] as const, ([name, on]) => {
    disconnect()
    if (name && on) connect(name)
  }, { immediate: true })
  watch(() => toValue(chainTrack), () => updateChainWatch())
  onDispose(disconnect)
  return { connect: () => { const name = toValue(song); if (name) { disconnect(); connect(name) } }, disconnect }
}
