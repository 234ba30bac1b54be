// The companion's song, pages, transport and remote mix.
import { computed, getCurrentScope, onScopeDispose, ref, shallowRef, toValue, watch, type MaybeRefOrGetter } from 'vue'
import { studioApi } from '@/shared/api/studio_api'
import { gestureStep, restingGesture, type GestureState, type GestureValue } from '@/shared/live/gesture'
import { meterFeed, sessionFeed, transportFeed } from '@/shared/live/feeds'
import { withAudibility, type AudibleTrack } from '@/shared/mix/laws'
import { barBeatText } from '@/shared/music/position'
import { numeratorOf } from '@/shared/music/scales'
import type { CompanionSocket } from './socket'

type Loose = Record<string, unknown>
export interface CompanionTrack extends AudibleTrack { kind?: string; gain_db?: number; pan?: number; color?: string | null }
export interface CompanionSession { tracks: CompanionTrack[]; key?: string; bpm?: number; time_signature?: string; master_gain_db?: number; [m: string]: unknown }

const isSession = (v: unknown): v is CompanionSession => !!v && typeof v === 'object' && Array.isArray((v as Loose).tracks)
const onDispose = (f: () => void) => { if (getCurrentScope()) onScopeDispose(f) }
const storedTrackKey = (song: string) => `companion-track:${song}`

function stored(key: string): string | null {
  try { return localStorage.getItem(key) } catch { return null }
}
function store(key: string, value: string) {
  try { localStorage.setItem(key, value) } catch { /* storage may be off */ }
}

export function companionTracks(socket: Pick<CompanionSocket, 'song' | 'tracksRevision' | 'setTarget'>, api = studioApi) {
  const tracks = ref<string[]>([])
  const selected = ref<string | null>(null)
  const key = ref('')
  const session = shallowRef<CompanionSession | null>(null)
  let generation = 0

  async function load(song: string, keep: boolean) {
    const mine = ++generation
    let answer: unknown
    try {
      answer = await api.session(song)
    } catch {
      answer = null
    }
    if (mine !== generation || socket.song.value !== song) return
    if (!isSession(answer)) {
      tracks.value = []
      session.value = null
      key.value = ''
      return
    }
    const names = answer.tracks.filter((t) => t.kind === 'instrument').map((t) => t.name)
    session.value = answer
    key.value = typeof answer.key === 'string' ? answer.key : ''
    tracks.value = names
    const current = selected.value
    const remembered = stored(storedTrackKey(song))
    const choice = keep && current && names.includes(current) ? current
      : remembered && names.includes(remembered) ? remembered : names[0] ?? null
    if (choice === selected.value && choice !== null) socket.setTarget(song, choice)
    selected.value = choice
  }

  watch(() => socket.song.value, (song) => {
    generation++
    tracks.value = []
    session.value = null
    key.value = ''
    selected.value = null
    if (song) void load(song, false)
  }, { immediate: true })
  watch(() => socket.tracksRevision.value, () => {
    const song = socket.song.value
    if (song) void load(song, true)
  })
  watch(selected, (track) => {
    const song = socket.song.value
    if (!song || !track) return
    store(storedTrackKey(song), track)
    socket.setTarget(song, track)
  })
  return { tracks, selected, key, session }
}

export type CompanionPage = 'pads' | 'mix'
const pageOf = (hash: string): CompanionPage => (hash === '#mix' ? 'mix' : 'pads')

export function companionPages(releaseHeld: () => void) {
  const page = ref<CompanionPage>(pageOf(location.hash))
  function show(next: CompanionPage) {
    if (next !== page.value) releaseHeld()
    page.value = next
  }
  const follow = () => show(pageOf(location.hash))
  window.addEventListener('hashchange', follow)
  onDispose(() => window.removeEventListener('hashchange', follow))
  return {
    page,
    go(next: CompanionPage) {
      show(next)
      if (location.hash !== '#' + next) location.hash = '#' + next
    },
  }
}

export interface TransportApi { transport(): Promise<unknown>; play(r: Loose): Promise<unknown>; stop(): Promise<unknown>; metronome(on: boolean): Promise<unknown>; locate(s: number): Promise<unknown> }

export function companionTransport(
  song: MaybeRefOrGetter<string | null>, api: TransportApi, bpm: MaybeRefOrGetter<number | undefined>,
  beatsPerBar: MaybeRefOrGetter<number | undefined>, enabled: MaybeRefOrGetter<boolean>,
) {
  const state = shallowRef<Loose | null>(null)
  const accept = (s: unknown) => {
    if (!s || typeof s !== 'object') return
    const named = (s as Loose).song
    const mine = toValue(song)
    if (typeof named === 'string' && mine && named !== mine) return
    state.value = s as Loose
  }
  const feed = transportFeed(accept)
  watch(() => [toValue(song), toValue(enabled)] as const, ([, on]) => {
    feed.disconnect()
    if (!on) return
    api.transport().then(accept, () => undefined)
    feed.connect()
  }, { immediate: true })
  const playing = computed(() => !!state.value && state.value.mode !== 'stopped')
  const metronomeOn = computed(() => state.value?.metronome === true)
  const positionSeconds = computed(() => (typeof state.value?.position_s === 'number' ? state.value.position_s : 0))
  const position = computed(() => barBeatText(positionSeconds.value, toValue(bpm) || 120, toValue(beatsPerBar) || 4))
  const keep = (p: Promise<unknown>) => p.then(accept, () => undefined)
  return {
    state, playing, metronomeOn, position, positionSeconds,
    play: () => { const s = toValue(song); return s ? keep(api.play({ song: s })) : Promise.resolve() },
    stop: () => keep(api.stop()),
    toggleMetronome: () => keep(api.metronome(!metronomeOn.value)),
    seek: async (seconds: number) => accept(await api.locate(Math.max(0, seconds))),
  }
}

type Field = 'gain_db' | 'pan'
interface Gesture { state: GestureState; timer: number | null }

export function companionMix(song: MaybeRefOrGetter<string | null>, api = studioApi) {
  const session = shallowRef<CompanionSession | null>(null)
  const overrides = ref<Record<string, number>>({})
  const gestures = new Map<string, Gesture>()
  let generation = 0

  async function load() {
    const name = toValue(song)
    const mine = ++generation
    if (!name) { session.value = null; return }
    try {
      const s = await api.session(name)
      if (mine === generation && toValue(song) === name && isSession(s)) session.value = s
    } catch {
      // The strips keep what they show.
    }
  }
  watch(() => toValue(song), () => {
    overrides.value = {}
    session.value = null
    void load()
  }, { immediate: true })
  sessionFeed(() => toValue(song), () => void load())
  const visible = () => { if (document.visibilityState === 'visible') void load() }
  document.addEventListener('visibilitychange', visible)
  onDispose(() => document.removeEventListener('visibilitychange', visible))

  const tracks = computed(() => session.value?.tracks ?? [])
  const names = computed(() => tracks.value.map((t) => t.name))
  const meters = meterFeed(api, () => toValue(song), () => !!toValue(song), names)
  const idOf = (track: string | null, field: Field) => `${track === null ? 'master' : 'track'}:${field}:${track ?? ''}`
  const override = (track: string | null, field: Field) => overrides.value[idOf(track, field)]

  function tick(id: string, track: string | null, field: Field, event: Parameters<typeof gestureStep>[1]) {
    const g = gestures.get(id) ?? { state: restingGesture(), timer: null }
    gestures.set(id, g)
    const step = gestureStep(g.state, event)
    g.state = step.state
    if (step.live) sendLive(id, track, field, step.live)
    if (step.commit) commit(id, track, field, step.commit)
    if (step.nextMs !== null && g.timer === null) {
      g.timer = requestAnimationFrame(() => {
        g.timer = null
        tick(id, track, field, { type: 'tick', now: performance.now() })
      })
    }
  }
  function sendLive(id: string, track: string | null, field: Field, value: GestureValue) {
    const name = toValue(song)
    if (!name) return
    const done = () => tick(id, track, field, { type: 'sent', now: performance.now() })
    const sent = track === null ? api.liveMaster(name, value.gain_db ?? 0) : api.liveTrack(name, track, { gain_db: value.gain_db, pan: value.pan })
    sent.then(done, done)
  }
  function drop(id: string) {
    const { [id]: _, ...rest } = overrides.value
    overrides.value = rest
  }
  async function commit(id: string, track: string | null, field: Field, value: GestureValue) {
    const name = toValue(song)
    if (!name) return
    try {
      const answer = track === null
        ? await api.configureMaster(name, value.gain_db ?? 0)
        : await api.configure(name, track, field === 'pan' ? { pan: value.pan } : { gain_db: value.gain_db })
      if (toValue(song) === name && isSession(answer)) session.value = answer
      drop(id)
    } catch {
      drop(id)
      void load()
    }
  }
  function move(track: string | null, field: Field, value: number) {
    const id = idOf(track, field)
    overrides.value = { ...overrides.value, [id]: value }
    tick(id, track, field, { type: 'input', value: field === 'pan' ? { pan: value } : { gain_db: value }, source: 'drag', now: performance.now() })
  }
  const release = (track: string | null, field: Field) => tick(idOf(track, field), track, field, { type: 'release', now: performance.now() })

  async function toggle(track: string, flag: 'mute' | 'solo') {
    const name = toValue(song)
    const s = session.value
    const t = s?.tracks.find((x) => x.name === track)
    if (!name || !s || !t) return
    const value = !t[flag]
    session.value = withAudibility(s, track, { [flag]: value })
    try {
      const answer = await api.configure(name, track, { [flag]: value })
      if (toValue(song) === name && isSession(answer)) session.value = answer
    } catch {
      void load()
    }
  }
  onDispose(() => { for (const g of gestures.values()) if (g.timer !== null) cancelAnimationFrame(g.timer) })

  return {
    session, tracks, load,
    masterGain: computed(() => override(null, 'gain_db') ?? session.value?.master_gain_db ?? 0),
    masterReading: computed(() => meters.meters.value?.master ?? null),
    meters: meters.meters,
    gainOf: (track: string) => override(track, 'gain_db') ?? tracks.value.find((t) => t.name === track)?.gain_db ?? 0,
    panOf: (track: string) => override(track, 'pan') ?? tracks.value.find((t) => t.name === track)?.pan ?? 0,
    readingOf: (track: string) => meters.meters.value?.tracks.find((r) => r.track === track) ?? null,
    setGain: (track: string, db: number) => move(track, 'gain_db', db),
    setPan: (track: string, pan: number) => move(track, 'pan', pan),
    release: (track: string, field: Field) => release(track, field),
    setMasterGain: (db: number) => move(null, 'gain_db', db),
    releaseMaster: () => release(null, 'gain_db'),
    toggleMute: (track: string) => toggle(track, 'mute'),
    toggleSolo: (track: string) => toggle(track, 'solo'),
    resetClip: (track: string | null) => meters.resetClip(track).catch(() => undefined),
  }
}

export const beatsPerBarOf = (s: CompanionSession | null) => numeratorOf(typeof s?.time_signature === 'string' ? s.time_signature : '4/4')
