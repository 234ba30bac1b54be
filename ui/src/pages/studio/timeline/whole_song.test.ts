// The timeline's whole-song figures on large songs: the song's end and length, and the clip lists made
// per track when asked for.
import { describe, expect, it } from 'vitest'
import { effectScope } from 'vue'
import { createStudio } from '../state/studio'
import { createTimeline } from './view_model'
import { lastUsedBar } from './geometry'
import { TempoMap } from '@/shared/music/tempo_map'

type Loose = Record<string, unknown>

function timelineOf(session: Loose, peaks: Loose | null) {
  const scope = effectScope()
  const studio = scope.run(() => createStudio({} as never))!
  studio.project.song = 'big'
  studio.project.session = session as never
  studio.project.peaks = peaks
  const timeline = scope.run(() => createTimeline(studio))!
  return { studio, timeline, stop: () => scope.stop() }
}

// The end, in bars, of every clip as a clip view gives it: the latest of them.
function lastEndOf(session: { tracks: Loose[] }, peaks: Loose | null, map: TempoMap): number {
  let last = -Infinity
  const fromPeaks = (peaks?.tracks ?? {}) as Record<string, Loose[]>
  for (const track of session.tracks) {
    const list = (fromPeaks[track.name as string]?.length ? fromPeaks[track.name as string] : track.clips) as Loose[]
    for (const c of list) {
      const position = typeof c.position_s === 'number' ? c.position_s : map.secondsAtBar(Number(c.from_bar ?? 1))
      const end = typeof c.duration_s === 'number' ? position + c.duration_s : map.secondsAtBar(Number(c.to_bar ?? 1))
      last = Math.max(last, map.barAtSeconds(Math.max(0, position + Math.max(0, end - position))))
    }
    for (const c of (track.midi_clips ?? []) as Loose[]) last = Math.max(last, Number(c.to_bar))
  }
  return last
}

const bigSession = (tracks: number, clips: number, extra: (t: number) => Loose = () => ({})) => ({
  bpm: 120, time_signature: '4/4',
  tempo_changes: [{ bar: 9, bpm: 90 }],
  tracks: Array.from({ length: tracks }, (_, t) => ({
    name: `track ${t}`, kind: 'audio', channels: 1,
    clips: Array.from({ length: clips }, (_, c) => ({ n: c + 1, position_s: c * 2 + t * 0.01, duration_s: 1.5, name: `clip ${c}` })),
    ...extra(t),
  })),
})

describe('the whole song on large sessions', () => {
  it('the last used bar takes any number of clip ends', () => {
    const ends = Array.from({ length: 200_000 }, (_, i) => 1 + i / 1000)
    expect(lastUsedBar(null, null, ends)).toBe(1 + 199_999 / 1000)
    expect(lastUsedBar(null, null, [...ends, Number.NaN, Infinity])).toBe(1 + 199_999 / 1000)
    expect(lastUsedBar(500, null, ends)).toBe(500)
  })

  it.each<[string, (t: number) => Loose, boolean]>([
    ['session clips only', () => ({}), false],
    ['peaks for every track', () => ({}), true],
    ['bar-placed clips and MIDI clips', (t) => ({
      clips: [{ n: 1, from_bar: 3, to_bar: 7 + t }, { n: 2, position_s: 4, duration_s: -2 }],
      midi_clips: t === 3 ? [{ n: 1, from_bar: 2, to_bar: 40.5 }] : [],
    }), false],
  ])('a song of 300 clips on each of 200 tracks ends where its latest clip ends (%s)', (_, extra, withPeaks) => {
    const session = bigSession(200, 300, extra)
    const peaks = withPeaks ? { pps: 50, duration_s: 0, tracks: Object.fromEntries(session.tracks.map((t) => [t.name, (t.clips as Loose[]).map((c) => ({ ...c, duration_s: 1.75, peaks: [0.5] }))])) } : null
    const { studio, timeline, stop } = timelineOf(session, peaks)
    const last = lastEndOf(session, peaks, studio.tempoMap.value)
    expect(timeline.barCount.value).toBe(Math.ceil(studio.tempoMap.value.barAtSeconds(studio.tempoMap.value.secondsAtBar(last + 4))))
    expect(timeline.duration.value).toBeCloseTo(studio.tempoMap.value.secondsAtBar(last + 4), 9)
    stop()
  })

  it('a song of more clips than a call takes arguments still has its length and sections', () => {
    const { studio, timeline, stop } = timelineOf(bigSession(1, 200_000, () => ({ midi_clips: [{ n: 1, from_bar: 1, to_bar: 3 }] })), null)
    expect(timeline.duration.value).toBeCloseTo(studio.tempoMap.value.secondsAtBar(lastEndOf(studio.project.session as never, null, studio.tempoMap.value) + 4), 9)
    expect(timeline.sections.end.value).toBe(3)
    stop()
  })

  it('lists a track\'s clips when asked for, from its peaks when they have them, the same list while nothing changes', () => {
    const session = bigSession(3, 4)
    const peaks = { pps: 50, tracks: { 'track 1': [{ n: 2, position_s: 10, duration_s: 3, peaks: [[0.25]] }] } }
    const { studio, timeline, stop } = timelineOf(session, peaks)
    const clips = timeline.audioClips.value
    expect(clips.size).toBe(3)
    expect([...clips.keys()]).toEqual(['track 0', 'track 1', 'track 2'])
    expect(clips.get('track 1')).toEqual([{ n: 2, name: 'clip 1', position_s: 10, duration_s: 3, gain_db: 0, peaks: [[0.25]], fade_in_ms: 0, fade_out_ms: 0 }])
    expect(clips.get('track 0')!.map((c) => [c.n, c.position_s, c.duration_s, c.peaks])).toEqual([[1, 0, 1.5, []], [2, 2, 1.5, []], [3, 4, 1.5, []], [4, 6, 1.5, []]])
    expect(clips.get('track 0')).toBe(clips.get('track 0'))
    expect(clips.get('nothing')).toBeUndefined()
    expect([...clips.values()].map((list) => list.length)).toEqual([4, 1, 4])
    studio.project.peaks = null
    expect(timeline.audioClips.value).not.toBe(clips)
    expect(timeline.audioClips.value.get('track 1')!.map((c) => c.n)).toEqual([1, 2, 3, 4])
    stop()
  })
})
