// The timeline's view model: zoom, the grid record, the selections and the mouse gestures on the
// ruler, the rows and the clips. Finished clip gestures become session edits through the studio.
import { computed, nextTick, reactive, ref, toRaw, watch } from 'vue'
import type { Studio } from '../state/studio'
import {
  clampPps, contentDuration, cursorAnchor, gridLines, labelStep, lastUsedBar, narrowestBar, selectionPps, showAllPps, snapBar,
  tempoMarks, visibleWindow as windowOf, wantedPps as wantedOf, wheelAction, zoomAround,
} from './geometry'
import { clipsInZone, zoneOf, type SelectedClip } from './selection'
import {
  dragGroup, midiMoveBar, midiRelease, midiRepeatTimes, midiStep, midiTrimBar, midiTrimBox, ghostCount, overlapAfterMove, type MidiDrag, type MidiDragKind,
} from './clip_gestures'
import { previewClipEdit } from './optimistic'
import { createClipController } from './clips_controller'
import { createSectionController } from './sections_controller'
import { createTempoController } from './tempo_controller'

export interface AudioClipView { n: number; name: string; position_s: number; duration_s: number; gain_db: number; peaks: number[][]; fade_in_ms: number; fade_out_ms: number }
export interface MidiClipView { n: number; name: string; from_bar: number; to_bar: number; notes: { start_beat: number; duration_beats: number; pitch: number; velocity?: number }[] }

type Loose = Record<string, unknown>
const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
const DRAG_PX = 4

type SessionTrackLike = { name: string; clips?: unknown[] }

/** Per-track lists made on first use and kept for this value's life. */
class TrackViews<V> implements ReadonlyMap<string, V> {
  private readonly made = new Map<string, V>()
  private readonly byName = new Map<string, SessionTrackLike>()
  constructor(tracks: readonly SessionTrackLike[], private readonly make: (track: SessionTrackLike) => V) {
    for (const track of tracks) this.byName.set(track.name, track)
  }
  get size(): number { return this.byName.size }
  has(name: string): boolean { return this.byName.has(name) }
  get(name: string): V | undefined {
    let views = this.made.get(name)
    if (views === undefined) {
      const track = this.byName.get(name)
      if (!track) return undefined
      views = this.make(track)
      this.made.set(name, views)
    }
    return views
  }
  *keys(): MapIterator<string> { yield* this.byName.keys() }
  *values(): MapIterator<V> { for (const name of this.byName.keys()) yield this.get(name)! }
  *entries(): MapIterator<[string, V]> { for (const name of this.byName.keys()) yield [name, this.get(name)!] }
  [Symbol.iterator](): MapIterator<[string, V]> { return this.entries() }
  forEach(callback: (value: V, key: string, map: ReadonlyMap<string, V>) => void): void {
    for (const [name, views] of this.entries()) callback(views, name, this)
  }
}

export function createTimeline(studio: Studio) {
  const { screen, project } = studio
  const clips = createClipController(studio)
  const sections = createSectionController(studio)
  const tempo = createTempoController(studio)
  const pxPerSecond = ref(12)
  const visualScale = ref(1)
  const scroll = reactive({ left: 0, top: 0, width: 0, height: 0 })
  let pendingScroll: number | null = null
  const map = () => studio.tempoMap.value

  const barToSeconds = (bar: number) => map().secondsAtBar(bar)
  const barFromSeconds = (seconds: number) => map().barAtSeconds(Math.max(0, seconds))
  const barX = (bar: number) => barToSeconds(bar) * pxPerSecond.value

  // The clips to draw: audio clips from the waveform overview when it has them, else from the session.
  // A track's list is made when first asked for (a lane, a gesture), not for the whole song at once.
  const audioSource = (track: { clips?: unknown[] }, peaks: Record<string, Loose[]>, name: string) => {
    const fromPeaks = peaks[name]
    return (Array.isArray(fromPeaks) && fromPeaks.length ? fromPeaks : (track.clips ?? [])) as Loose[]
  }
  const audioClips = computed<ReadonlyMap<string, AudioClipView[]>>(() => {
    const peaks = (project.peaks?.tracks ?? {}) as Record<string, Loose[]>
    const tempoMap = map()
    const toSeconds = (bar: number) => tempoMap.secondsAtBar(bar)
    return new TrackViews((project.session?.tracks ?? []) as SessionTrackLike[], (track) => {
      const sessionClips = (track.clips ?? []) as Loose[]
      return audioSource(track, peaks, track.name).map((c, i) => {
        // Peak entries carry their clip's number: a merged window need not hold every clip.
        const sessionClip = (sessionClips[num(c.n, i + 1) - 1] ?? {}) as Loose
        const position = typeof c.position_s === 'number' ? c.position_s : toSeconds(num(c.from_bar, 1))
        const end = typeof c.duration_s === 'number' ? position + c.duration_s : toSeconds(num(c.to_bar, 1))
        const raw = c.peaks
        const peakLists = Array.isArray(raw) ? (Array.isArray(raw[0]) ? (raw as number[][]) : [raw as number[]]) : []
        return {
          n: num(c.n, i + 1), name: String(c.name ?? sessionClip.name ?? ''), position_s: position, duration_s: Math.max(0, end - position),
          gain_db: num(c.gain_db ?? sessionClip.gain_db), peaks: peakLists,
          fade_in_ms: num(sessionClip.fade_in_ms ?? c.fade_in_ms), fade_out_ms: num(sessionClip.fade_out_ms ?? c.fade_out_ms),
        }
      })
    })
  })
  const midiClips = computed(() => {
    const out = new Map<string, MidiClipView[]>()
    for (const track of project.session?.tracks ?? []) {
      out.set(track.name, ((track.midi_clips ?? []) as Loose[]).map((c, i) => ({
        n: num(c.n, i + 1), name: String(c.name ?? ''), from_bar: num(c.from_bar, 1), to_bar: num(c.to_bar, 1),
        notes: Array.isArray(c.notes) ? (c.notes as MidiClipView['notes']) : [],
      })))
    }
    return out
  })

  const loopZone = computed(() => screen.loopZone)
  // The last clip's end over the whole song, read from the sources directly: the same ends as the
  // clip views give, without making a view of every clip.
  const lastBar = computed(() => {
    const peaks = (project.peaks?.tracks ?? {}) as Record<string, Loose[]>
    let lastSeconds = -Infinity
    const ends: number[] = []
    for (const track of project.session?.tracks ?? []) {
      for (const c of audioSource(track, peaks, track.name)) {
        const position = typeof c.position_s === 'number' ? c.position_s : barToSeconds(num(c.from_bar, 1))
        const end = typeof c.duration_s === 'number' ? position + c.duration_s : barToSeconds(num(c.to_bar, 1))
        const clipEnd = position + Math.max(0, end - position)
        if (Number.isFinite(clipEnd) && clipEnd > lastSeconds) lastSeconds = clipEnd
      }
      for (const c of (track.midi_clips ?? []) as Loose[]) ends.push(num(c.to_bar, 1))
    }
    // Bars grow with seconds: the latest end in seconds is the latest in bars.
    if (lastSeconds > -Infinity) ends.push(barFromSeconds(lastSeconds))
    return lastUsedBar(screen.loopZone?.b ?? null, screen.selection?.b ?? null, ends)
  })
  const duration = computed(() => contentDuration(map(), lastBar.value, num(project.peaks?.duration_s)))
  const barCount = computed(() => Math.ceil(barFromSeconds(duration.value)))
  const width = computed(() => duration.value * pxPerSecond.value)
  const frameWidth = computed(() => width.value * visualScale.value)
  const labels = computed(() => labelStep(narrowestBar(map(), pxPerSecond.value, barCount.value)))
  const grid = computed(() => gridLines(map(), pxPerSecond.value, barCount.value))
  const marks = computed(() => tempoMarks(map()))
  const wantedPps = computed(() => wantedOf(pxPerSecond.value))
  const beatsPerBar = () => map().numeratorAtBar(1)

  const snappedBar = (bar: number, free = false) => Math.max(1, snapBar(bar, free ? 'free' : screen.snapping, beatsPerBar()))
  const barAtX = (x: number, free = false) => snappedBar(barFromSeconds(x / pxPerSecond.value), free)

  // Zoom.
  let scroller: HTMLElement | null = null
  function attach(element: HTMLElement | null): void {
    scroller = element
  }
  function applyScroll(left: number): void {
    pendingScroll = left
    void nextTick(() => {
      if (scroller) scroller.scrollLeft = left
      requestAnimationFrame(() => {
        if (scroller) scroller.scrollLeft = left
        pendingScroll = null
      })
    })
  }
  function zoomTo(pps: number, anchor?: number): void {
    const viewport = scroll.width || 1000
    const current = pendingScroll ?? scroll.left
    const cursor = screen.transport.busy && typeof screen.transport.position_s === 'number' ? screen.transport.position_s : barToSeconds(screen.startBar)
    const x = anchor ?? cursorAnchor(cursor, pxPerSecond.value, current, viewport)
    const next = zoomAround(pxPerSecond.value, pps, current, x)
    pxPerSecond.value = next.pps
    applyScroll(next.scroll)
  }
  // A wheel zoom shows at once as a horizontal scale of the drawn content; the lanes are laid out
  // again at the new zoom once the wheel rests.
  let settleTimer: ReturnType<typeof setTimeout> | undefined
  let wheelTarget: number | null = null
  function onWheel(event: WheelEvent, contentLeft: number): void {
    const action = wheelAction(event)
    if (!action) return
    event.preventDefault()
    if (action.kind === 'scroll') {
      if (scroller) scroller.scrollLeft += action.dx
      return
    }
    const shownPps = wheelTarget ?? pxPerSecond.value
    const x = event.clientX - contentLeft + (scroller?.scrollLeft ?? scroll.left) - (pendingScroll ?? scroll.left)
    const next = zoomAround(shownPps, clampPps(shownPps * action.factor), pendingScroll ?? scroll.left, x)
    wheelTarget = next.pps
    visualScale.value = next.pps / pxPerSecond.value
    applyScroll(next.scroll)
    if (settleTimer !== undefined) clearTimeout(settleTimer)
    settleTimer = setTimeout(() => {
      settleTimer = undefined
      const target = wheelTarget
      wheelTarget = null
      if (target === null) return
      pxPerSecond.value = target
      visualScale.value = 1
      applyScroll(pendingScroll ?? scroll.left)
    }, 140)
  }
  const showAll = () => {
    pxPerSecond.value = showAllPps(scroll.width || 1000, duration.value)
    applyScroll(0)
  }
  function zoomSelection(): void {
    const zone = screen.selection
    if (!zone) return
    pxPerSecond.value = selectionPps(scroll.width || 1000, barToSeconds(zone.b) - barToSeconds(zone.a))
    applyScroll(Math.max(0, barX(zone.a) - 20))
  }
  const visibleWindow = () => windowOf(scroll.left, scroll.width, pxPerSecond.value * visualScale.value)
  // The waveforms follow the zoom's peak resolution, fetched for the window the zoom scrolls to.
  const peakWindow = () => windowOf(pendingScroll ?? scroll.left, scroll.width, pxPerSecond.value)
  watch(wantedPps, (pps) => studio.peakResolution.setView(pps, peakWindow))

  // The view follows the playhead while the transport runs, and the start cursor when it moves:
  // one that leaves the view brings it back, 80 px from the left edge.
  function reveal(seconds: number): void {
    const width = scroll.width
    if (!width || !scroller) return
    const x = seconds * pxPerSecond.value
    const left = pendingScroll ?? scroll.left
    if (x < left || x > left + width - 80) applyScroll(Math.max(0, x - 80))
  }
  watch(() => (screen.transport.busy && typeof screen.transport.position_s === 'number' ? screen.transport.position_s : null), (seconds) => {
    if (seconds !== null) reveal(seconds)
  })
  const revealCursor = () => { if (!screen.transport.busy) reveal(barToSeconds(screen.startBar)) }
  watch(() => screen.startBar, revealCursor)

  // Ruler, loop markers and rows.
  type TimelineDrag =
    | { kind: 'ruler'; x0: number; bar0: number; moved: boolean }
    | { kind: 'marker'; which: 'a' | 'b' }
    | { kind: 'row'; x0: number; bar0: number; row0: number; moved: boolean }
  let drag: TimelineDrag | null = null
  const rectangle = ref(false)
  let contentLeft = 0
  const xOf = (event: MouseEvent) => event.clientX - contentLeft

  function rulerMouseDown(event: MouseEvent, left: number): void {
    if (event.button !== 0) return
    contentLeft = left
    drag = { kind: 'ruler', x0: event.clientX, bar0: barAtX(xOf(event), event.ctrlKey), moved: false }
  }
  function beginLoopMarkerDrag(which: 'a' | 'b', left: number): void {
    contentLeft = left
    drag = { kind: 'marker', which }
  }
  function rowMouseDown(event: MouseEvent, row: number, left: number): void {
    if (event.button !== 0) return
    contentLeft = left
    drag = { kind: 'row', x0: event.clientX, bar0: barAtX(xOf(event), event.ctrlKey), row0: row, moved: false }
  }
  function moveTimeline(event: MouseEvent, rowAt: (y: number) => number): boolean {
    if (!drag) return false
    const bar = barAtX(xOf(event), event.ctrlKey)
    if (drag.kind === 'marker') {
      const zone = screen.loopZone
      if (drag.which === 'a') screen.loopZone = { a: Math.min(bar, (zone?.b ?? bar + 1) - 0.25), b: zone?.b ?? bar + 1 }
      else screen.loopZone = { a: zone?.a ?? Math.max(1, bar - 1), b: Math.max(bar, (zone?.a ?? bar - 1) + 0.25) }
      return true
    }
    if (!drag.moved && Math.abs(event.clientX - drag.x0) < DRAG_PX) return true
    drag.moved = true
    if (drag.kind === 'ruler') {
      screen.loopZone = zoneOf(drag.bar0, bar)
    } else {
      rectangle.value = true
      screen.selection = zoneOf(drag.bar0, bar)
      const names = visibleTracks.value
      const r1 = rowAt(event.clientY)
      const [lo, hi] = [Math.min(drag.row0, r1), Math.max(drag.row0, r1)]
      selectedTracks.value = lo < 0 ? [] : names.slice(lo, hi + 1)
    }
    return true
  }
  function endTimeline(): boolean {
    if (!drag) return false
    const d = drag
    drag = null
    if (d.kind === 'ruler' && !d.moved) screen.startBar = d.bar0
    if (d.kind === 'row' && !d.moved) {
      screen.startBar = d.bar0
      screen.selection = null
      selectedTracks.value = []
      rectangle.value = false
      const name = visibleTracks.value[d.row0]
      if (name && screen.selectedTrack !== name) screen.selectedTrack = name
    }
    return true
  }
  const selectedTracks = ref<string[]>([])
  // The track rows as drawn, in order (tracks of collapsed folders left out).
  const visibleTracks = ref<string[]>([])

  // Clip gestures on audio clips.
  type ClipDrag =
    | { kind: 'move'; track: string; n: number; x0: number; y0: number; pos0: number; dx: number; target: string; free: boolean; group: SelectedClip[]; dy: number }
    | { kind: 'trim'; track: string; n: number; side: 'l' | 'r'; x0: number; pos0: number; end0: number; dx: number; bar: number; alt: boolean }
    | { kind: 'fade'; track: string; n: number; side: 'l' | 'r'; x0: number; durationMs: number; ms: number }
    | { kind: 'repeat'; track: string; n: number; x0: number; widthPx: number; dx: number }
  const clipDrag = ref<ClipDrag | null>(null)
  const clipOf = (track: string, n: number) => audioClips.value.get(track)?.find((c) => c.n === n)

  function selectClip(track: string, n: number, event?: MouseEvent): void {
    const already = screen.activeClip?.track === track && screen.activeClip.n === n
    if (event || !already) clips.selectClip(track, n, { shift: event?.shiftKey, ctrl: event?.ctrlKey || event?.metaKey })
  }
  function clipMouseDown(event: MouseEvent, track: string, n: number): void {
    if (event.button !== 0) return
    event.stopPropagation()
    const clip = clipOf(track, n)
    if (!clip) return
    const group = dragGroup(selectedClips.value, { track, n })
    selectClip(track, n)
    clipDrag.value = { kind: 'move', track, n, x0: event.clientX, y0: event.clientY, pos0: clip.position_s, dx: 0, target: track, free: event.ctrlKey, group, dy: 0 }
  }
  // The lane of a running trim: its left edge is read again at each move, since a wheel zoom
  // scales and scrolls the view under the pointer.
  let trimLane: Element | null = null
  function edgeMouseDown(event: MouseEvent, track: string, n: number, side: 'l' | 'r'): void {
    if (event.button !== 0) return
    event.stopPropagation()
    const clip = clipOf(track, n)
    if (!clip) return
    selectClip(track, n)
    // The edge's bar is read from the lane's left, as for the other gestures.
    const lane = (event.currentTarget as Element | null)?.closest?.('[data-testid=track-lane]')
    if (lane) contentLeft = lane.getBoundingClientRect().left
    trimLane = lane ?? null
    clipDrag.value = { kind: 'trim', track, n, side, x0: event.clientX, pos0: clip.position_s, end0: clip.position_s + clip.duration_s, dx: 0, bar: 0, alt: event.altKey }
  }
  function fadeMouseDown(event: MouseEvent, track: string, n: number, side: 'l' | 'r'): void {
    if (event.button !== 0) return
    event.stopPropagation()
    const clip = clipOf(track, n)
    if (!clip) return
    selectClip(track, n)
    clipDrag.value = { kind: 'fade', track, n, side, x0: event.clientX, durationMs: clip.duration_s * 1000, ms: 0 }
  }
  function repeatMouseDown(event: MouseEvent, track: string, n: number): void {
    if (event.button !== 0) return
    event.stopPropagation()
    const clip = clipOf(track, n)
    if (!clip) return
    selectClip(track, n)
    clipDrag.value = { kind: 'repeat', track, n, x0: event.clientX, widthPx: Math.max(4, clip.duration_s * pxPerSecond.value), dx: 0 }
  }

  const snappedStart = (d: { pos0: number; dx: number; free: boolean }) =>
    barToSeconds(snappedBar(barFromSeconds(d.pos0 + d.dx / pxPerSecond.value), d.free))

  function moveClips(event: MouseEvent, trackAt: (y: number) => string | null): boolean {
    if (moveMidi(event, trackAt)) return true
    const d = clipDrag.value
    if (!d) return false
    if (d.kind === 'move') {
      d.dx = event.clientX - d.x0
      d.free = event.ctrlKey
      // A group stays on its tracks; a single clip follows the pointer across rows.
      d.target = d.group.length ? d.track : (trackAt(event.clientY) ?? d.track)
      d.dy = d.target === d.track ? 0 : (laneTop(d.target) ?? 0) - (laneTop(d.track) ?? 0)
    } else if (d.kind === 'trim') {
      d.dx = event.clientX - d.x0
      const left = trimLane?.isConnected ? trimLane.getBoundingClientRect().left : contentLeft
      d.bar = barAtX((event.clientX - left) / (visualScale.value || 1), event.ctrlKey)
      d.alt = event.altKey
    } else if (d.kind === 'fade') {
      const inward = d.side === 'l' ? event.clientX - d.x0 : d.x0 - event.clientX
      d.ms = Math.min(d.durationMs, Math.max(0, (inward / pxPerSecond.value) * 1000))
    } else {
      d.dx = event.clientX - d.x0
    }
    return true
  }

  async function endClips(): Promise<boolean> {
    if (midiDrag.value) {
      await endMidi()
      return true
    }
    const d = clipDrag.value
    if (!d) return false
    clipDrag.value = null
    trimLane = null
    const song = project.song
    const api = studio.api
    if (d.kind === 'move') {
      const moved = Math.abs(d.dx) >= DRAG_PX
      if (d.group.length && moved) {
        await moveGroup(d.group, barFromSeconds(snappedStart(d)) - barFromSeconds(d.pos0))
        return true
      }
      if (!moved && d.target === d.track) return true
      const bar = barFromSeconds(moved ? snappedStart(d) : d.pos0)
      const options: Record<string, unknown> = { position_bar: bar }
      if (d.target !== d.track) options.target_track = d.target
      const gesture = { kind: 'move' as const, track: d.track, n: d.n, bar, targetTrack: d.target }
      // Which clip the moved one now covers, on the session as previewed (where it is last of its track).
      const covered = d.target === d.track && project.session && project.peaks
        ? overlapAfterMove((previewClipEdit(toRaw(project.session) as never, toRaw(project.peaks) as never, gesture).session.tracks ?? [])
          .find((x) => x.name === d.track)?.clips ?? [])
        : null
      const before = project.session
      await studio.optimisticClipEdit(gesture, () => api.clip(song, d.track, d.n, 'move', options))
      if (project.session === before) return true
      if (d.target !== d.track) {
        screen.activeClip = null
        screen.selectedTrack = d.target
      } else if (covered) {
        studio.compareClips(d.track, covered.other, covered.moved)
      }
    } else if (d.kind === 'trim') {
      if (Math.abs(d.dx) < 3) return true
      if (d.alt) {
        const length = d.side === 'r' ? d.bar - barFromSeconds(d.pos0) : barFromSeconds(d.end0) - d.bar
        if (length < 0.25) return true
        await clips.stretchClip(d.track, d.n, length)
      } else {
        await studio.optimisticClipEdit({ kind: 'trim', track: d.track, n: d.n, side: d.side, bar: d.bar },
          () => api.clip(song, d.track, d.n, 'trim', d.side === 'l' ? { left_bar: d.bar } : { right_bar: d.bar }))
      }
    } else if (d.kind === 'fade') {
      const ms = Math.round(d.ms)
      if (ms > 0) {
        await studio.optimisticClipEdit({ kind: 'fade', track: d.track, n: d.n, side: d.side, ms },
          () => api.clip(song, d.track, d.n, 'configure', d.side === 'l' ? { fade_in_ms: ms } : { fade_out_ms: ms }))
      }
    } else {
      const times = Math.round(d.dx / d.widthPx)
      if (times >= 1) await studio.optimisticClipEdit({ kind: 'repeat', track: d.track, n: d.n, times }, () => api.clip(song, d.track, d.n, 'repeat', { times }))
    }
    return true
  }

  // Geometry of a clip while a gesture runs.
  function box(track: string, clip: AudioClipView): { left: number; width: number; dy: boolean; fadeIn: number; fadeOut: number; ghosts: number; offsetY: number } {
    const pps = pxPerSecond.value
    let left = clip.position_s * pps
    let w = clip.duration_s * pps
    let fadeIn = clip.fade_in_ms
    let fadeOut = clip.fade_out_ms
    let ghosts = 0
    let dy = false
    const d = clipDrag.value
    if (d?.kind === 'move' && d.group.length) {
      if (Math.abs(d.dx) >= DRAG_PX && d.group.some((m) => m.track === track && m.n === clip.n)) left += (snappedStart(d) - d.pos0) * pps
    } else if (d && d.track === track && d.n === clip.n) {
      if (d.kind === 'move' && (Math.abs(d.dx) >= DRAG_PX || d.target !== d.track)) {
        if (Math.abs(d.dx) >= DRAG_PX) left += (snappedStart(d) - d.pos0) * pps
        dy = d.target !== d.track
      } else if (d.kind === 'trim' && d.bar) {
        const edge = barToSeconds(d.bar) * pps
        if (d.side === 'l') {
          const shift = Math.min(Math.max(edge - left, -clip.position_s * pps), w - 4)
          left += shift
          w -= shift
        } else {
          w = Math.max(4, edge - left)
        }
      } else if (d.kind === 'fade') {
        if (d.side === 'l') fadeIn = d.ms
        else fadeOut = d.ms
      } else if (d.kind === 'repeat') {
        ghosts = Math.min(64, Math.max(0, Math.round(d.dx / d.widthPx)))
      }
    }
    const offsetY = d?.kind === 'move' && d.track === track && d.n === clip.n ? d.dy : 0
    return { left, width: Math.max(4, w), dy, fadeIn, fadeOut, ghosts, offsetY }
  }

  // The clips a selection holds: those of the selected tracks inside the range, else the explicit ones.
  const selectedClips = computed<SelectedClip[]>(() => {
    const kindOf = (name: string): 'audio' | 'midi' => (project.session?.tracks?.find((x) => x.name === name)?.kind === 'instrument' ? 'midi' : 'audio')
    const zone = screen.selection
    if (zone && selectedTracks.value.length) {
      const inZone = clipsInZone(selectedTracks.value.map((name) => ({
        name,
        audio: (audioClips.value.get(name) ?? []).map((c) => ({ n: c.n, start_s: c.position_s, end_s: c.position_s + c.duration_s })),
        midi: midiClips.value.get(name) ?? [],
      })), zone, barToSeconds)
      if (inZone.length) return inZone
    }
    return screen.selectedClips.map((c) => ({ track: c.track, n: c.n, kind: kindOf(c.track) }))
  })
  clips.useSelection(() => selectedClips.value)

  // Where a track's lane starts, from the top of the content.
  function laneTop(name: string): number | null {
    const lanes = scroller?.querySelectorAll<HTMLElement>('[data-testid=track-lane]') ?? []
    for (const lane of lanes) if (lane.dataset.track === name) return lane.offsetTop
    return null
  }
  // The bar under the pointer within a lane (Ctrl: free), from the lane's own left edge.
  function laneBar(event: MouseEvent, free = event.ctrlKey): number {
    const lane = (event.currentTarget as Element | null)?.closest?.('[data-testid=track-lane]')
    const left = lane?.getBoundingClientRect().left ?? contentLeft
    return barAtX((event.clientX - left) / (visualScale.value || 1), free)
  }

  /** Several clips at once by whole bars: audio and MIDI members each in one edit; the range follows. */
  async function moveGroup(group: readonly SelectedClip[], deltaBars: number): Promise<void> {
    const song = project.song
    const delta = Math.round(deltaBars * 10000) / 10000
    if (!song || !delta) return
    const audio = group.filter((c) => c.kind !== 'midi').map(({ track, n }) => ({ track, n }))
    const midi = group.filter((c) => c.kind === 'midi').map(({ track, n }) => ({ track, n }))
    const send = async () => {
      const a = audio.length ? await studio.api.moveClips(song, audio, delta) : undefined
      const m = midi.length ? await studio.api.moveMidiClips(song, midi, delta) : undefined
      return a ?? m ?? studio.api.session(song)
    }
    const before = project.session
    if (audio.length) await studio.optimisticClipEdit({ kind: 'moveGroup', group: audio, deltaBars: delta }, send)
    else await studio.updateClips(send)
    if (project.session !== before && screen.selection) screen.selection = { a: screen.selection.a + delta, b: screen.selection.b + delta }
  }

  // MIDI clip gestures: move (also onto another instrument track), repeat and trimming either edge.
  const midiDrag = ref<MidiDrag | null>(null)
  const midiClipOf = (track: string, n: number) => midiClips.value.get(track)?.find((c) => c.n === n)
  const isInstrument = (name: string) => project.session?.tracks?.find((x) => x.name === name)?.kind === 'instrument'
  const barWidth = () => barX(2) - barX(1)
  const step = () => midiStep(screen.snapping, beatsPerBar())

  function midiMouseDown(event: MouseEvent, track: string, n: number, kind: MidiDragKind): void {
    if (event.button !== 0) return
    event.preventDefault()
    event.stopPropagation()
    const clip = midiClipOf(track, n)
    if (!clip) return
    const group = kind === 'midi-move' ? dragGroup(selectedClips.value, { track, n }) : []
    selectClip(track, n)
    const lane = (event.currentTarget as Element | null)?.closest?.('[data-testid=track-lane]')
    if (lane) contentLeft = lane.getBoundingClientRect().left
    const mouse = barFromSeconds((event.clientX - contentLeft) / (visualScale.value || 1) / pxPerSecond.value)
    midiDrag.value = {
      track, n, kind, x0: event.clientX, fromBar: clip.from_bar, lengthBars: Math.max(0.01, clip.to_bar - clip.from_bar),
      offsetBars: mouse - clip.from_bar, group, dx: 0, rawDx: 0, bar: kind === 'midi-trim-right' ? clip.to_bar : clip.from_bar, times: 0, target: track, dy: 0,
    }
  }
  function moveMidi(event: MouseEvent, trackAt: (y: number) => string | null): boolean {
    const d = midiDrag.value
    if (!d) return false
    const mouse = barFromSeconds((event.clientX - contentLeft) / (visualScale.value || 1) / pxPerSecond.value)
    d.rawDx = event.clientX - d.x0
    if (d.kind === 'midi-move') {
      d.bar = midiMoveBar(mouse, d.offsetBars, step())
      d.dx = (d.bar - d.fromBar) * barWidth()
      const over = d.group.length ? null : trackAt(event.clientY)
      d.target = over && isInstrument(over) ? over : d.track
      d.dy = d.target === d.track ? 0 : (laneTop(d.target) ?? 0) - (laneTop(d.track) ?? 0)
    } else if (d.kind === 'midi-repeat') {
      d.times = midiRepeatTimes(d.rawDx, d.lengthBars * barWidth())
    } else {
      d.bar = midiTrimBar(mouse, step())
    }
    return true
  }
  async function endMidi(): Promise<void> {
    const d = midiDrag.value
    midiDrag.value = null
    const song = project.song
    const r = d ? midiRelease(d) : null
    if (!d || !r || !song) return
    const api = studio.api
    if (r.kind === 'group') return moveGroup(r.clips.map((c) => ({ ...c, kind: isInstrument(c.track) ? 'midi' : 'audio' })), r.deltaBars)
    if (r.kind === 'move') {
      const before = project.session
      await studio.updateClips(() => api.midiClipAction(song, d.track, d.n, 'move', r.targetTrack ? { position_bar: r.bar - 1, target_track: r.targetTrack } : { position_bar: r.bar - 1 }))
      if (r.targetTrack && project.session !== before) {
        screen.selectedTrack = r.targetTrack
        screen.activeClip = null
      }
    } else if (r.kind === 'repeat') {
      await studio.updateClips(() => api.midiClipAction(song, d.track, d.n, 'repeat', { times: r.times }))
    } else {
      await studio.updateClips(() => api.midiClipAction(song, d.track, d.n, 'trim', r.side === 'l' ? { left_bar: r.bar - 1 } : { right_bar: r.bar - 1 }))
    }
  }
  /** A MIDI clip's box while a gesture runs: left, width, note shift, vertical offset and ghosts. */
  function midiBox(track: string, clip: MidiClipView): { left: number; width: number; noteShift: number; offsetY: number; raised: boolean; ghosts: number } {
    let left = barX(clip.from_bar)
    let width = Math.max(1, barX(clip.to_bar) - left)
    let noteShift = 0
    let offsetY = 0
    let ghosts = 0
    const d = midiDrag.value
    const mine = !!d && d.track === track && d.n === clip.n
    if (d?.kind === 'midi-move' && (mine || d.group.some((m) => m.track === track && m.n === clip.n))) {
      left += d.dx
      if (mine) offsetY = d.dy
    } else if (mine && d.kind === 'midi-repeat') {
      ghosts = ghostCount(d.times)
    } else if (mine && (d.kind === 'midi-trim-left' || d.kind === 'midi-trim-right')) {
      const trimmed = midiTrimBox(clip.from_bar, clip.to_bar, width, d.bar, d.kind === 'midi-trim-left' ? 'l' : 'r')
      left += trimmed.shift
      noteShift = trimmed.shift
      width = trimmed.width
    }
    return { left, width, noteShift, offsetY, raised: offsetY !== 0, ghosts }
  }
  /** The track a MIDI move drops onto, for the lane's target look. */
  const midiTarget = computed(() => (midiDrag.value && midiDrag.value.target !== midiDrag.value.track ? midiDrag.value.target : null))

  // Scissors and glue: a press cuts at the bar under the pointer, or joins there.
  const cutGuide = ref<{ track: string; bar: number } | null>(null)
  function guideAt(event: MouseEvent | null, track: string): void {
    cutGuide.value = event && screen.tool === 'scissors' ? { track, bar: laneBar(event) } : null
  }
  async function cutHere(event: MouseEvent, track: string, n: number): Promise<void> {
    if (event.button !== 0) return
    event.preventDefault()
    event.stopPropagation()
    const song = project.song
    if (!song) return
    if (screen.tool === 'glue') {
      await studio.updateClips(() => (isInstrument(track) ? studio.api.midiClipAction(song, track, n, 'join') : studio.api.join(song, track, n)))
      return
    }
    await clips.cutAtBar(track, n, laneBar(event))
  }

  return {
    pxPerSecond, visualScale, scroll, audioClips, midiClips, loopZone, duration, barCount, width, frameWidth, labels, grid, marks,
    wantedPps, barX, barToSeconds, barFromSeconds, barAtX, snappedBar, attach, zoomTo, onWheel, showAll, zoomSelection, visibleWindow,
    clips, sections, tempo, revealCursor, visibleTracks, rulerMouseDown, beginLoopMarkerDrag, rowMouseDown, moveTimeline, endTimeline, rectangle, selectedTracks,
    clipDrag, clipMouseDown, edgeMouseDown, fadeMouseDown, repeatMouseDown, moveClips, endClips, box, selectClip,
    selectedClips, moveGroup, midiDrag, midiMouseDown, midiBox, midiTarget, cutGuide, guideAt, cutHere,
  }
}

export type Timeline = ReturnType<typeof createTimeline>
