import { beforeEach, describe, expect, it } from 'vitest'
import { currentLanguage } from '@/shared/i18n/i18n'
import { ApiError } from '@/shared/api/errors'
import { LANES, type ControllerPoint } from './lanes'
import { createControllerLane, createDrumGrid, type LaneApi } from './lane_state'

const volume = LANES.find((l) => l.id === 'volume')!
const bend = LANES.find((l) => l.id === 'pitch_bend')!
const clips = [{ n: 1, beats: 4 }, { n: 2, beats: 8 }]

function backend(o: { failWrite?: boolean; failRead?: number; failCell?: boolean } = {}) {
  const stored = new Map<number, ControllerPoint[]>([[1, [{ start_beat: 1, kind: 'cc', value: 40, number: 7, channel: 2 }]], [2, []]])
  const writes: unknown[] = []
  const cells: unknown[] = []
  const grid = new Map<number, { sound: string; step: number; velocity: number }[]>([[1, [{ sound: 'kick', step: 0, velocity: 60 }]], [2, []]])
  let reads = 0
  const api: LaneApi = {
    async midiControllers(_s, _t, clip) {
      return structuredClone(stored.get(clip) ?? [])
    },
    async writeMidiLane(_s, _t, clip, lane) {
      writes.push({ clip, ...lane })
      if (o.failWrite) throw new ApiError('midi.controller_range', 'midi.controller_range', { kind: lane.kind, value: '200' })
      return { tracks: [], clip }
    },
    async midiDrums(_s, _t, clip) {
      reads += 1
      if (o.failRead === clip) throw new Error(`no drum grid for clip ${clip} of Kit`)
      return { sounds: ['kick', 'snare'], steps: clip * 16, cells: grid.get(clip) ?? [] }
    },
    async setDrumCell(_s, _t, clip, cell) {
      cells.push({ clip, ...cell })
      if (o.failCell) throw new ApiError('midi.drum_step', 'midi.drum_step', { step: String(cell.step), steps: '16' })
      const list = (grid.get(clip) ?? []).filter((c) => !(c.sound === cell.sound && c.step === cell.step))
      if (cell.velocity > 0) list.push({ sound: cell.sound, step: cell.step, velocity: cell.velocity })
      grid.set(clip, list)
      return { tracks: [] }
    },
  }
  return { api, writes, cells, reads: () => reads }
}
const source = { song: () => 'S', track: () => 'Kit' }

beforeEach(() => {
  currentLanguage.value = 'en'
})

describe('controller lane', () => {
  it('a press sets a point on a quarter beat, on the lane’s channel, and writes the lane sorted', async () => {
    const b = backend()
    const changed: unknown[] = []
    const lane = createControllerLane(b.api, source, (s) => changed.push(s))
    await lane.load(clips)
    await lane.set(volume, clips[0]!, 1.13, 90, clips)
    await lane.set(volume, clips[0]!, 0.3, 10, clips)
    expect(b.writes).toEqual([
      { clip: 1, kind: 'cc', number: 7, channel: 2, points: [[1, 40], [1.25, 90]] },
      { clip: 1, kind: 'cc', number: 7, channel: 2, points: [[0.25, 10], [1, 40], [1.25, 90]] },
    ])
    expect(lane.pointsOf(volume, 1).map((p) => p.beat)).toEqual([0.25, 1, 1.25])
    expect(changed).toHaveLength(2)
  })

  it('pressing on an existing point replaces it; a context menu removes it; pitch bend sends number 0', async () => {
    const b = backend()
    const lane = createControllerLane(b.api, source, () => undefined)
    await lane.set(volume, clips[0]!, 1, 127, clips, false)
    await lane.remove(volume, clips[0]!, 1, clips)
    await lane.set(bend, clips[1]!, 2, 1, clips)
    expect(b.writes).toEqual([
      { clip: 1, kind: 'cc', number: 7, channel: 2, points: [[1, 127]] },
      { clip: 1, kind: 'cc', number: 7, channel: 2, points: [] },
      { clip: 2, kind: 'pitch_bend', number: 0, channel: 0, points: [[2, 1]] },
    ])
  })

  it('a failed lane write restores the curve that was there before and says why', async () => {
    const b = backend({ failWrite: true })
    const lane = createControllerLane(b.api, source, () => undefined)
    await lane.load(clips)
    await lane.set(volume, clips[0]!, 3, 100, clips)
    expect(lane.pointsOf(volume, 1)).toEqual([{ beat: 1, value: 40 }])
    expect(lane.error.value).toBe('MIDI lane: Value 200 out of range for cc')
    expect(lane.busy.value).toBe(false)
  })

  it('a newer load makes an older answer void; choosing velocity empties the cache', async () => {
    const b = backend()
    const lane = createControllerLane(b.api, source, () => undefined)
    const first = lane.load([clips[0]!])
    const second = lane.load(clips)
    await Promise.all([first, second])
    expect([...lane.cache.value.keys()]).toEqual([1, 2])
    lane.clear()
    expect(lane.loaded.value).toBe(false)
    expect(lane.cache.value.size).toBe(0)
  })
})

describe('drum grid', () => {
  it.each([
    // clip, sound, step, shift → velocity written
    [1, 'kick', 0, false, 0],
    [1, 'kick', 0, true, 0],
    [1, 'snare', 4, false, 100],
    [2, 'snare', 4, true, 127],
  ])('clip %i %s step %i (shift %s) writes %i', async (clip, sound, step, shift, velocity) => {
    const b = backend()
    const changed: unknown[] = []
    const grid = createDrumGrid(b.api, source, (s) => changed.push(s))
    await grid.load(clips)
    await grid.click(clip, sound, step, shift)
    expect(b.cells).toEqual([{ clip, sound, step, velocity, steps_per_beat: 4 }])
    expect(grid.grids.value.get(clip)!.cells!.some((c) => c.sound === sound && c.step === step)).toBe(velocity > 0)
    expect(changed).toHaveLength(1)
  })

  it('a failed grid read shows "Drums: {error}" and the other clips still load; a failed write too', async () => {
    const b = backend({ failRead: 2, failCell: true })
    const grid = createDrumGrid(b.api, source, () => undefined)
    await grid.load(clips)
    expect(grid.error.value).toBe('Drums: no drum grid for clip 2 of Kit')
    expect(grid.grids.value.has(1)).toBe(true)
    await grid.click(2, 'kick', 0, false)
    expect(b.cells).toEqual([])
    await grid.click(1, 'kick', 20, false)
    expect(grid.error.value).toBe('Drums: Step 20 lies beyond the grid (16 steps)')
    expect(grid.writing.value).toBe(false)
  })
})
