// The waveform peaks at the resolution the timeline's zoom asks for: the whole song at the base
// resolution, and above it the visible window at the finer one merged into that set. Answers that
// come after a newer request or another song are dropped.
import { markRaw } from 'vue'
import type { PeaksAnswer } from '@/shared/api/studio_api'

export const BASE_PPS = 50

export interface PeakWindow { from: number; to: number }

export interface PeakApi {
  peaks: (song: string, pps?: number) => Promise<PeaksAnswer>
  peakWindow: (song: string, pps: number, from_s: number, to_s: number) => Promise<PeaksAnswer>
  mergePeaks: (base: PeaksAnswer, more: PeaksAnswer) => PeaksAnswer
}

interface Deps {
  api: PeakApi
  project: { song: string; peaks: Record<string, unknown> | null }
}

export function createPeakResolution(d: Deps) {
  let wanted = BASE_PPS
  let window: () => PeakWindow = () => ({ from: 0, to: 30 })
  let counter = 0
  let loading = 0
  let setSong = ''

  const stale = (mine: number, song: string) => mine !== counter || song !== d.project.song
  // Kept raw: the page replaces the overview as a whole, and proxies over every peak cost frames.
  function show(song: string, set: PeaksAnswer): void {
    d.project.peaks = markRaw(set) as Record<string, unknown>
    setSong = song
  }

  /**
   * The set at the wanted resolution; a failure throws and leaves the peaks shown. `early` is the
   * whole set at the base resolution when it was already asked for; `ready`, that set already
   * received, is shown at once (before this call returns).
   */
  async function load(early?: Promise<PeaksAnswer>, ready?: PeaksAnswer): Promise<void> {
    const song = d.project.song
    if (!song) return
    const mine = ++counter
    loading++
    try {
      const whole = ready ?? await (early ?? d.api.peaks(song, BASE_PPS))
      if (stale(mine, song)) return
      show(song, whole)
      if (wanted <= BASE_PPS) return
      const part = visible()
      const fine = await d.api.peakWindow(song, wanted, part.from, part.to)
      if (stale(mine, song)) return
      show(song, d.api.mergePeaks(whole, fine))
    } finally {
      loading--
    }
  }

  function visible(): PeakWindow {
    const w = window()
    const from = Math.max(0, Number.isFinite(w.from) ? w.from : 0)
    const to = Number.isFinite(w.to) && w.to > from ? w.to : from + 30
    return { from, to }
  }

  /** The timeline's wanted resolution and visible window (seconds); a change of resolution fetches. */
  function setView(pps: number, visibleWindow: () => PeakWindow): void {
    window = visibleWindow
    if (!(pps > 0) || pps === wanted) return
    wanted = pps
    const song = d.project.song
    if (!song) return
    // Without a set of this song, or with one on its way, the whole load runs at the new resolution.
    if (loading > 0 || !d.project.peaks || setSong !== song || pps <= BASE_PPS) {
      void load().catch(() => undefined)
      return
    }
    const mine = ++counter
    const part = visible()
    void d.api.peakWindow(song, pps, part.from, part.to).then((fine) => {
      if (stale(mine, song) || !d.project.peaks) return
      show(song, d.api.mergePeaks(d.project.peaks as PeaksAnswer, fine))
    }).catch(() => undefined)
  }

  return { load, setView, wanted: () => wanted }
}

export type PeakResolution = ReturnType<typeof createPeakResolution>
