// Warp markers of one audio clip: the marker operations of the warp rail, each change sent as a
// warp edit, over the arithmetic of warp_map.
import { reactive } from 'vue'
import {
  ADD_REACH_S, MOVED_S, NUDGE_SEND_MS, buildMarkers, constrainOut, dragTarget, isMoved, movedPairs, outToSource, quantizeOuts,
  round5, sourceToOut, warpPairs, type Grid, type Marker, type Pair, type StoredWarp,
} from './warp_map'

export * from './warp_map'

export interface WarpDeps {
  /** Reads the stored pairs and marks of the clip. */
  read(): Promise<StoredWarp>
  /** Sends the warp edit. */
  send(body: { markers: Pair[]; added: number[]; ignored: number[] }): Promise<void>
  /** Reads the clip detail again (its onsets come back through `load`). */
  reloadDetail(): Promise<void>
  grid(): Grid | null
  text(key: string, params?: Record<string, unknown>): string
  failure(error: unknown): string
  /** Reports a successful edit. */
  changed?(): void
}

/** The warp rail's state and operations for one clip. */
export function createWarpModel(deps: WarpDeps) {
  const state = reactive({
    markers: [] as Marker[], aside: [] as Marker[], chosen: new Set<number>(), stored: [] as Pair[],
    busy: false, failed: false, message: '', drag: null as null | { index: number; start: number; snapped: boolean; pointer: number },
  })
  let onsets: number[] = []
  let nudgeTimer: ReturnType<typeof setTimeout> | undefined

  const warped = () => state.stored.length > 0 || state.aside.length > 0 || state.markers.some((m) => isMoved(m) || m.added)

  async function load(detailOnsets: number[] | null): Promise<void> {
    if (detailOnsets === null) {
      onsets = []
      Object.assign(state, { markers: [], aside: [], chosen: new Set<number>(), stored: [] })
      return
    }
    onsets = detailOnsets
    let stored: StoredWarp = { markers: [], added: [], ignored: [] }
    try {
      stored = await deps.read()
    } catch {
      // A failed read counts as no pairs.
    }
    const sources = [...state.chosen].map((i) => state.markers[i]?.source).filter((s): s is number => s !== undefined)
    const built = buildMarkers(stored, onsets, sources)
    state.stored = stored.markers
    state.markers = built.markers
    state.aside = built.aside
    state.chosen = built.chosen
  }

  async function warp(successKey: string, params: Record<string, unknown> = {}): Promise<void> {
    state.busy = true
    state.failed = false
    state.message = deps.text('focus.stretching')
    try {
      await deps.send({
        markers: warpPairs(state.markers),
        added: state.markers.filter((m) => m.added).map((m) => round5(m.source)),
        ignored: state.aside.map((m) => round5(m.source)),
      })
      state.message = deps.text(successKey, params)
      deps.changed?.()
      await deps.reloadDetail()
    } catch (error) {
      state.failed = true
      state.message = deps.failure(error)
      await load(onsets)
    } finally {
      state.busy = false
    }
  }

  function choose(i: number, toggle: boolean): void {
    const next = new Set(state.chosen)
    if (toggle) {
      if (next.has(i)) next.delete(i)
      else next.add(i)
      state.chosen = next
    } else if (!next.has(i)) state.chosen = new Set([i])
  }
  function chooseBand(from: number, to: number): void {
    const [a, b] = from <= to ? [from, to] : [to, from]
    state.chosen = new Set(state.markers.flatMap((m, i) => (m.out >= a && m.out <= b ? [i] : [])))
  }
  const clearChoice = () => { state.chosen = new Set() }

  function beginDrag(i: number): void {
    const m = state.markers[i]
    if (!m || state.busy) return
    state.drag = { index: i, start: m.out, snapped: false, pointer: m.out }
  }
  function dragTo(t: number, pps: number, alt: boolean): void {
    const d = state.drag
    if (!d) return
    const target = dragTarget(deps.grid(), t, pps, alt)
    d.snapped = target.snapped
    d.pointer = t
    state.markers[d.index]!.out = constrainOut(state.markers, d.index, target.time)
  }
  async function endDrag(): Promise<void> {
    const d = state.drag
    state.drag = null
    if (!d) return
    if (Math.abs(state.markers[d.index]!.out - d.start) > MOVED_S) await warp('focus.applied')
  }

  async function add(t: number): Promise<void> {
    if (state.busy || state.markers.some((m) => Math.abs(m.out - t) <= ADD_REACH_S)) return
    const source = outToSource(movedPairs(state.markers), t)
    const at = state.markers.findIndex((m) => m.out > t)
    state.markers.splice(at < 0 ? state.markers.length : at, 0, { source, out: t, added: true })
    clearChoice()
    await warp('focus.marker_added')
  }

  async function putBack(indexes: number[] = [...state.chosen]): Promise<void> {
    if (state.busy || !indexes.length) return
    let removedAdded = false
    let putBackMoved = false
    const keep = new Set(indexes)
    for (const i of [...keep].sort((a, b) => a - b)) {
      const m = state.markers[i]
      if (!m || m.added) continue
      if (isMoved(m)) {
        m.out = constrainOut(state.markers, i, m.source)
        putBackMoved = true
      }
    }
    const before = state.markers.length
    state.markers = state.markers.filter((m, i) => !(keep.has(i) && m.added))
    removedAdded = state.markers.length !== before
    if (removedAdded) clearChoice()
    if (removedAdded || putBackMoved) await warp('focus.applied')
  }

  async function setAside(): Promise<void> {
    if (state.busy || !state.chosen.size) return
    const chosen = state.chosen
    const remaining = state.markers.filter((_, i) => !chosen.has(i))
    const pairs = movedPairs(remaining)
    const aside = state.markers.filter((m, i) => chosen.has(i) && !m.added).map((m) => ({ source: m.source, out: sourceToOut(pairs, m.source), added: false }))
    state.aside = [...state.aside, ...aside].sort((a, b) => a.source - b.source)
    state.markers = remaining
    clearChoice()
    await warp('focus.set_aside', { count: chosen.size })
  }

  async function takeBack(j: number): Promise<void> {
    const m = state.aside[j]
    if (!m || state.busy) return
    state.aside = state.aside.filter((_, k) => k !== j)
    const out = sourceToOut(movedPairs(state.markers), m.source)
    state.markers = [...state.markers, { source: m.source, out, added: false }].sort((a, b) => a.source - b.source)
    clearChoice()
    await warp('focus.taken_back')
  }

  function nudge(d: number): void {
    if (state.busy || !state.chosen.size) return
    const order = [...state.chosen].sort((a, b) => (d > 0 ? b - a : a - b))
    for (const i of order) {
      const m = state.markers[i]
      if (m) m.out = constrainOut(state.markers, i, m.out + d)
    }
    if (nudgeTimer !== undefined) clearTimeout(nudgeTimer)
    nudgeTimer = setTimeout(() => {
      nudgeTimer = undefined
      void warp('focus.applied')
    }, NUDGE_SEND_MS)
  }

  function step(direction: 1 | -1): void {
    const n = state.markers.length
    if (!n) return
    const from = state.chosen.size ? Math.max(...state.chosen) : direction > 0 ? -1 : n
    state.chosen = new Set([Math.min(n - 1, Math.max(0, from + direction))])
  }

  async function quantize(strength: number, leave: number): Promise<void> {
    const g = deps.grid()
    if (!g || state.busy) return
    const count = quantizeOuts(state.markers, g, strength, leave, state.chosen)
    if (count > 0) await warp('focus.quantized_markers', { count })
    else state.message = deps.text('focus.nothing_to_quantize', { pct: leave })
  }

  async function reset(): Promise<void> {
    if (state.busy) return
    state.markers = state.markers.filter((m) => !m.added).map((m) => ({ ...m, out: m.source }))
    state.aside = []
    clearChoice()
    await warp('focus.given_back')
  }

  function dispose(): void {
    if (nudgeTimer !== undefined) clearTimeout(nudgeTimer)
  }

  return { state, warped, load, choose, chooseBand, clearChoice, beginDrag, dragTo, endDrag, add, putBack, setAside, takeBack, nudge, step, quantize, reset, dispose }
}

export type WarpModel = ReturnType<typeof createWarpModel>
