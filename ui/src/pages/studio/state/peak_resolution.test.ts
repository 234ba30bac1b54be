import { describe, expect, it } from 'vitest'
import { mergePeaks, type PeaksAnswer } from '@/shared/api/studio_api'
import { effectScope, nextTick } from 'vue'
import { createPeakResolution } from './peak_resolution'
import { createStudio } from './studio'
import { createTimeline } from '../timeline/view_model'

type Call = [string, ...unknown[]]

// A fake backend whose answers are released by hand, in any order.
function fakeApi() {
  const calls: Call[] = []
  const pending: { call: Call; resolve: (v: PeaksAnswer) => void; reject: (e: unknown) => void }[] = []
  const ask = (call: Call) => new Promise<PeaksAnswer>((resolve, reject) => {
    calls.push(call)
    pending.push({ call, resolve, reject })
  })
  const api = {
    peaks: (song: string, pps = 50) => ask(['peaks', song, pps]),
    peakWindow: (song: string, pps: number, from: number, to: number) => ask(['peakWindow', song, pps, from, to]),
    mergePeaks,
  }
  // Answers the i-th request made (from 0) with a set whose tracks carry the request's resolution.
  const answer = async (i: number, tracks: string[] = ['A', 'B'], duration = 60) => {
    const p = pending[i]!
    const pps = p.call[2] as number
    p.resolve({ pps, duration_s: duration, tracks: Object.fromEntries(tracks.map((t) => [t, [{ n: 1, pps }]])) })
    await new Promise((r) => setTimeout(r, 0))
  }
  const fail = async (i: number) => {
    pending[i]!.reject(new Error('gone'))
    await new Promise((r) => setTimeout(r, 0))
  }
  return { api, calls, answer, fail }
}

function setup(song = 'S') {
  const fake = fakeApi()
  const project = { song, peaks: null as Record<string, unknown> | null }
  const res = createPeakResolution({ api: fake.api, project })
  const at = (from: number, to: number) => () => ({ from, to })
  const shown = () => {
    const p = project.peaks as PeaksAnswer | null
    return p && { pps: p.pps, duration_s: p.duration_s, tracks: Object.fromEntries(Object.entries(p.tracks ?? {}).map(([k, v]) => [k, (v as { pps: number }[])[0]!.pps])) }
  }
  return { ...fake, project, res, at, shown }
}

describe('peak resolution', () => {
  it('loads the whole song at 50 peaks per second while zoomed out', async () => {
    const t = setup()
    const loaded = t.res.load()
    await t.answer(0)
    await loaded
    expect(t.calls).toEqual([['peaks', 'S', 50]])
    expect(t.shown()).toEqual({ pps: 50, duration_s: 60, tracks: { A: 50, B: 50 } })
  })

  it.each<[string, number, number, Call[], Record<string, number>, number]>([
    ['zooming in fetches the visible window at 400 and merges its tracks', 400, 20, [['peakWindow', 'S', 400, 10, 40]], { A: 400, B: 50 }, 400],
    ['the same resolution again asks for nothing', 50, 0, [], { A: 50, B: 50 }, 50],
  ])('%s', async (_, pps, duration, more, tracks, shownPps) => {
    const t = setup()
    const loaded = t.res.load()
    await t.answer(0)
    await loaded
    t.res.setView(pps, t.at(10, 40))
    if (more.length) await t.answer(1, ['A'], duration)
    expect(t.calls.slice(1)).toEqual(more)
    // The window's set names the longer duration of the two only when it is longer.
    expect(t.shown()).toEqual({ pps: shownPps, duration_s: 60, tracks })
  })

  it('zooming back out fetches the whole song at 50, which replaces the finer set', async () => {
    const t = setup()
    const loaded = t.res.load()
    await t.answer(0)
    await loaded
    t.res.setView(400, t.at(0, 30))
    await t.answer(1, ['A'])
    t.res.setView(50, t.at(0, 30))
    await t.answer(2, ['A', 'B'])
    expect(t.calls.slice(1)).toEqual([['peakWindow', 'S', 400, 0, 30], ['peaks', 'S', 50]])
    expect(t.shown()).toEqual({ pps: 50, duration_s: 60, tracks: { A: 50, B: 50 } })
  })

  it('a load while zoomed in shows the whole song at 50, then merges the window at the wanted resolution', async () => {
    const t = setup()
    t.res.setView(400, t.at(5, 35))  // nothing loaded yet: the whole load runs
    await t.answer(0)
    expect(t.shown()).toEqual({ pps: 50, duration_s: 60, tracks: { A: 50, B: 50 } })
    await t.answer(1, ['B'])
    expect(t.calls).toEqual([['peaks', 'S', 50], ['peakWindow', 'S', 400, 5, 35]])
    expect(t.shown()).toEqual({ pps: 400, duration_s: 60, tracks: { A: 50, B: 400 } })
  })

  it.each<[string, (t: ReturnType<typeof setup>) => Promise<void>]>([
    ['the resolution moved on', async (t) => {
      t.res.setView(400, t.at(0, 30))
      t.res.setView(50, t.at(0, 30))
      await t.answer(2)  // the whole set at 50 first
      await t.answer(1, ['A'])  // then the older window at 400
    }],
    ['the song changed', async (t) => {
      t.res.setView(400, t.at(0, 30))
      t.project.song = 'Other'
      await t.answer(1, ['A'])
    }],
  ])('an answer that comes after %s is dropped', async (_, steps) => {
    const t = setup()
    const loaded = t.res.load()
    await t.answer(0)
    await loaded
    const before = t.shown()
    await steps(t)
    expect(t.shown()).toEqual(before)
  })

  it('a zoom during a load makes the load run again at the new resolution; the older answer is dropped', async () => {
    const t = setup()
    const first = t.res.load()
    t.res.setView(400, t.at(0, 30))
    await t.answer(1)  // the newer load's whole set
    await t.answer(2, ['A'])  // and its window
    await t.answer(0)  // the first load's answer, late
    await first
    expect(t.calls).toEqual([['peaks', 'S', 50], ['peaks', 'S', 50], ['peakWindow', 'S', 400, 0, 30]])
    expect(t.shown()).toEqual({ pps: 400, duration_s: 60, tracks: { A: 400, B: 50 } })
  })

  it('a failed window keeps the peaks shown; a failed load throws and keeps them too', async () => {
    const t = setup()
    const loaded = t.res.load()
    await t.answer(0)
    await loaded
    const before = t.shown()
    t.res.setView(400, t.at(0, 30))
    await t.fail(1)
    expect(t.shown()).toEqual(before)
    const again = t.res.load().catch((e: unknown) => e)
    await t.fail(2)
    expect(await again).toMatchObject({ message: 'gone' })
    expect(t.shown()).toEqual(before)
  })
})

describe('the timeline asks for the resolution of its zoom', () => {
  it('zooming beyond 120 px/s fetches the window shown at 400, and back under it the whole song at 50', async () => {
    const calls: Call[] = []
    const set = (pps: number, names: string[]) => ({ pps, duration_s: 90, tracks: Object.fromEntries(names.map((n) => [n, [{ n: 1, position_s: 0, duration_s: 90, peaks: [[pps / 1000]] }]])) })
    const api = {
      session: async () => ({ bpm: 120, time_signature: '4/4', tracks: [{ name: 'A', kind: 'audio', clips: [] }, { name: 'B', kind: 'audio', clips: [] }] }),
      peaks: async (song: string, pps = 50) => (calls.push(['peaks', song, pps]), set(pps, ['A', 'B'])),
      peakWindow: async (song: string, pps: number, from: number, to: number) => (calls.push(['peakWindow', song, pps, from, to]), set(pps, ['A'])),
      mergePeaks, forgetPeaks: () => undefined, setState: async () => ({}), config: async () => ({}), sessions: async () => ['demo'],
    }
    const scope = effectScope()
    const studio = scope.run(() => createStudio(api as never))!
    const timeline = scope.run(() => createTimeline(studio))!
    await studio.openProject('demo')
    expect(calls).toEqual([['peaks', 'demo', 50]])
    const flush = async () => {
      await nextTick()
      await new Promise((r) => setTimeout(r, 0))
    }
    timeline.zoomTo(200, 0)
    await flush()
    expect(calls[1]).toEqual(['peakWindow', 'demo', 400, 0, expect.any(Number)])
    expect((studio.project.peaks as PeaksAnswer).pps).toBe(400)
    expect(timeline.audioClips.value.get('A')?.[0]?.peaks).toEqual([[0.4]])
    expect(timeline.audioClips.value.get('B')?.[0]?.peaks).toEqual([[0.05]])
    timeline.zoomTo(100, 0)
    await flush()
    expect(calls.slice(2)).toEqual([['peaks', 'demo', 50]])
    expect(timeline.audioClips.value.get('A')?.[0]?.peaks).toEqual([[0.05]])
    scope.stop()
  })
})
