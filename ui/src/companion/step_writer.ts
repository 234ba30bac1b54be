// stepWriter: the pads write notes into the MIDI clip under the step cursor.
import { computed, ref, shallowRef, toValue, watch, type MaybeRefOrGetter, type Ref } from 'vue'
import type { MidiNote } from '@/shared/music/notes'
import { clipLabel, clipUnder, cursorText, followedCursor, latestWins, round4, stepBeats, writeStep as writeStepNotes, type StepClip, type StepGrid } from './steps'
import { beatsPerBarOf, type CompanionSession } from './session'

export interface StepApi {
  midiNotes(song: string, track: string, clip: number): Promise<unknown[]>
  writeMidiNotes(song: string, track: string, clip: number, notes: unknown[]): Promise<unknown>
}
export interface StepTransport { playing: Ref<boolean>; positionSeconds: Ref<number>; seek(seconds: number): Promise<unknown> }
export interface StepSound { noteOn(pitch: number, velocity: number): void; noteOff(pitch: number): void }

export const SOUND_MS = 180

export function stepWriter(
  song: MaybeRefOrGetter<string | null>, track: MaybeRefOrGetter<string | null>, session: MaybeRefOrGetter<CompanionSession | null>,
  transport: StepTransport, api: StepApi, sound: StepSound,
) {
  const grid = ref<StepGrid>('quarter')
  const cursor = ref(0)
  const notice = ref('')
  const notes = shallowRef<MidiNote[]>([])
  const cache = new Map<number, MidiNote[]>()
  const reads = new Map<number, Promise<MidiNote[]>>()
  const sounding = new Map<number, ReturnType<typeof setTimeout>>()
  let chain: Promise<unknown> = Promise.resolve()

  const bpm = () => Math.max(1, Number(toValue(session)?.bpm) || 120)
  const perBar = computed(() => beatsPerBarOf(toValue(session)))
  const step = computed(() => stepBeats(grid.value))
  const clips = computed<StepClip[]>(() => {
    const t = toValue(session)?.tracks.find((x) => x.name === toValue(track))
    return (Array.isArray(t?.midi_clips) ? t!.midi_clips : []) as StepClip[]
  })
  const clip = computed(() => clipUnder(clips.value, cursor.value, perBar.value))
  const clipName = computed(() => (clip.value ? clipLabel(clip.value) : ''))
  const shownNotice = computed(() => notice.value || (clip.value ? '' : 'companion.step.no_clip'))
  const position = computed(() => cursorText(cursor.value, perBar.value))

  watch(() => transport.positionSeconds.value, (s) => {
    const next = followedCursor(cursor.value, s, bpm())
    if (next !== null) cursor.value = next
  })
  watch(() => [toValue(song), toValue(track)], () => {
    cache.clear()
    reads.clear()
    notes.value = []
  })

  function read(n: number): Promise<MidiNote[]> {
    const hit = cache.get(n)
    if (hit) return Promise.resolve(hit)
    const pending = reads.get(n)
    if (pending) return pending
    const s = toValue(song)
    const t = toValue(track)
    const p = api.midiNotes(s ?? '', t ?? '', n).then((list) => {
      const got = list as MidiNote[]
      cache.set(n, got)
      return got
    }).finally(() => reads.delete(n))
    reads.set(n, p)
    return p
  }
  watch(clip, (c) => {
    if (!c) { notes.value = []; return }
    read(c.n).then((list) => { if (clip.value?.n === c.n) notes.value = list }, () => { notice.value = 'companion.step.read_failed' })
  }, { immediate: true })

  const writes = latestWins<{ song: string; track: string; n: number; list: MidiNote[] }>(
    (w) => api.writeMidiNotes(w.song, w.track, w.n, w.list),
    () => { notice.value = 'companion.step.write_failed' },
  )

  function soundPitches(pitches: number[], velocity: number) {
    for (const p of pitches) {
      const old = sounding.get(p)
      if (old !== undefined) clearTimeout(old)
      else sound.noteOn(p, velocity)
      sounding.set(p, setTimeout(() => { sounding.delete(p); sound.noteOff(p) }, SOUND_MS))
    }
  }

  const seekCursor = () => transport.seek((cursor.value * 60) / bpm()).catch(() => { notice.value = 'companion.step.seek_failed' })
  const chained = <T>(task: () => Promise<T>) => {
    const next = chain.then(task, task)
    chain = next.catch(() => undefined)
    return next
  }

  async function doMove(direction: 1 | -1) {
    if (transport.playing.value) { notice.value = 'companion.step.playing'; return }
    notice.value = ''
    cursor.value = round4(Math.max(0, cursor.value + direction * step.value))
    await seekCursor()
  }

  async function doInsert(pitches: number[], velocity: number) {
    if (transport.playing.value) { notice.value = 'companion.step.playing'; return }
    const s = toValue(song)
    const t = toValue(track)
    const c = clip.value
    if (!s || !t || !c) { notice.value = 'companion.step.no_clip'; return }
    let list: MidiNote[]
    try {
      list = await read(c.n)
    } catch {
      notice.value = 'companion.step.read_failed'
      return
    }
    if (clip.value?.n !== c.n) return
    const start = (c.from_bar - 1) * perBar.value
    const p = round4(Math.max(0, cursor.value - start))
    const written = writeStepNotes(list, p, pitches, velocity, step.value)
    cache.set(c.n, written)
    notes.value = written
    notice.value = ''
    soundPitches([...new Set(pitches.map(Math.round))], velocity)
    writes.push({ song: s, track: t, n: c.n, list: written })
    cursor.value = round4(cursor.value + step.value)
    await seekCursor()
  }

  return {
    grid, cursor, position, step, clip, clipName, notice: shownNotice, notes,
    insert: (pitches: number[], velocity: number) => chained(() => doInsert(pitches, velocity)),
    move: (direction: 1 | -1) => chained(() => doMove(direction)),
    silence: () => chained(() => doMove(1)),
    reset() {
      notice.value = ''
      notes.value = []
      cache.clear()
      reads.clear()
      cursor.value = round4((Math.max(0, transport.positionSeconds.value) * bpm()) / 60)
    },
    idle: () => chain.then(() => writes.idle()),
  }
}
