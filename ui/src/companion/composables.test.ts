import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { companionSocket } from './socket'
import { companionTracks } from './session'
import { stepWriter } from './step_writer'

class FakeSocket {
  static all: FakeSocket[] = []
  static OPEN = 1
  readyState = 0
  sent: string[] = []
  onopen: (() => void) | null = null
  onclose: (() => void) | null = null
  onerror: (() => void) | null = null
  onmessage: ((e: { data: string }) => void) | null = null
  constructor(public url: string) { FakeSocket.all.push(this) }
  send(text: string) { this.sent.push(text) }
  close() { this.readyState = 3; this.onclose?.() }
  open() { this.readyState = 1; this.onopen?.() }
  receive(m: unknown) { this.onmessage?.({ data: JSON.stringify(m) }) }
}

describe('companionSocket', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    FakeSocket.all = []
    vi.stubGlobal('WebSocket', FakeSocket)
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('reconnects after 500, 1000, 2000, 4000 and 5000 ms; an open resets the count', () => {
    const scope = effectScope()
    const s = scope.run(() => companionSocket(() => undefined, 'ws://phone/api/companion/midi'))!
    expect(s.status.value).toBe('connecting')
    for (const wait of [500, 1000, 2000, 4000, 5000, 5000]) {
      FakeSocket.all.at(-1)!.close()
      expect(s.status.value).toBe('disconnected')
      const count = FakeSocket.all.length
      vi.advanceTimersByTime(wait - 1)
      expect(FakeSocket.all.length).toBe(count)
      vi.advanceTimersByTime(1)
      expect(FakeSocket.all.length).toBe(count + 1)
    }
    FakeSocket.all.at(-1)!.open()
    FakeSocket.all.at(-1)!.close()
    const count = FakeSocket.all.length
    vi.advanceTimersByTime(500)
    expect(FakeSocket.all.length).toBe(count + 1)
    scope.stop()
    FakeSocket.all.at(-1)!.close()
    vi.advanceTimersByTime(10000)
    expect(FakeSocket.all.length).toBe(count + 1)
  })

  it('sends target again on open, drops notes while closed, releases held notes on tracks', () => {
    const released: string[] = []
    const scope = effectScope()
    const s = scope.run(() => companionSocket(() => released.push('held'), 'ws://x'))!
    s.setTarget('Demo', 'Keys')
    s.noteOn(60, 100)
    const ws = FakeSocket.all[0]!
    expect(ws.sent).toEqual([])
    ws.open()
    expect(ws.sent.map((t) => JSON.parse(t).type)).toEqual(['target', 'ping'])
    ws.receive({ type: 'ready', song: 'Demo', track: 'Keys' })
    expect(s.ready.value).toBe(true)
    s.noteOn(60, 90)
    expect(JSON.parse(ws.sent.at(-1)!)).toEqual({ type: 'on', pitch: 60, velocity: 90 })
    ws.receive({ type: 'tracks' })
    expect([released, s.ready.value, s.tracksRevision.value]).toEqual([['held'], false, 1])
    ws.receive({ type: 'error', code: 'companion.song_not_loaded', message: 'not open' })
    expect([s.error.value, s.ready.value]).toEqual(['not open', false])
    ws.receive({ type: 'song', song: null })
    expect([s.song.value, released.length]).toEqual([null, 2])
    ws.receive({ type: 'ready', song: 3 })
    expect(s.ready.value).toBe(false)
    scope.stop()
  })
})

describe('companionTracks', () => {
  it('without a stored track the first instrument track is chosen and announced', async () => {
    localStorage.clear()
    const song = ref<string | null>(null)
    const targets: string[][] = []
    const socket = { song, tracksRevision: ref(0), setTarget: (s: string, t: string) => targets.push([s, t]) }
    const api = { session: async () => ({ key: 'Am', tracks: [{ name: 'Voice', kind: 'audio' }, { name: 'Bass', kind: 'instrument' }, { name: 'Keys', kind: 'instrument' }] }) }
    const scope = effectScope()
    const t = scope.run(() => companionTracks(socket, api as never))!
    song.value = 'Demo'
    await vi.waitFor(() => expect(t.selected.value).toBe('Bass'))
    await nextTick()
    expect([t.tracks.value, t.key.value, targets]).toEqual([['Bass', 'Keys'], 'Am', [['Demo', 'Bass']]])
    expect(localStorage.getItem('companion-track:Demo')).toBe('Bass')
    t.selected.value = 'Keys'
    await nextTick()
    // A new track list keeps the choice and announces it again.
    socket.tracksRevision.value++
    await vi.waitFor(() => expect(targets).toHaveLength(3))
    expect(targets.at(-1)).toEqual(['Demo', 'Keys'])
    scope.stop()
  })
})

describe('stepWriter', () => {
  const session = () => ({ bpm: 120, time_signature: '4/4', tracks: [{ name: 'Drums', kind: 'instrument', midi_clips: [{ n: 1, from_bar: 1, to_bar: 3, name: 'Beat', notes: [] }] }] })
  function setup() {
    const writes: unknown[][] = []
    const ends: (() => void)[] = []
    const seeks: number[] = []
    const sounds: string[] = []
    const transport = { playing: ref(false), positionSeconds: ref(0), seek: async (s: number) => { seeks.push(s) } }
    const api = {
      midiNotes: async () => [{ start_beat: 0, duration_beats: 1, pitch: 36, velocity: 50, channel: 0 }],
      writeMidiNotes: (_s: string, _t: string, _c: number, notes: unknown[]) => new Promise<void>((resolve) => { writes.push(notes); ends.push(resolve) }),
    }
    const scope = effectScope()
    const w = scope.run(() => stepWriter(() => 'Demo', () => 'Drums', session, transport, api, {
      noteOn: (p) => sounds.push(`on ${p}`), noteOff: (p) => sounds.push(`off ${p}`),
    }))!
    return { w, writes, ends, seeks, sounds, transport, scope }
  }

  it('a dotted step advances 0.75 beat and seeks there; a rest moves without writing', async () => {
    const { w, seeks, writes, scope } = setup()
    w.grid.value = 'dotted'
    await w.silence()
    expect([w.cursor.value, seeks, writes.length]).toEqual([0.75, [0.375], 0])
    await w.move(-1)
    await w.move(-1)
    expect(w.cursor.value).toBe(0)
    scope.stop()
  })

  it('replaces the note of the same pitch at the cursor; three quick inserts send two writes', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { w, writes, ends, sounds, scope } = setup()
    await w.insert([36], 100)
    expect(writes[0]).toEqual([{ start_beat: 0, duration_beats: 1, pitch: 36, velocity: 100, channel: 0 }])
    await w.insert([38], 90)
    await w.insert([42], 80)
    expect(writes).toHaveLength(1)
    ends.shift()!()
    await vi.waitFor(() => expect(writes).toHaveLength(2))
    expect((writes[1] as { pitch: number; start_beat: number }[]).map((n) => [n.start_beat, n.pitch])).toEqual([[0, 36], [1, 38], [2, 42]])
    expect(w.cursor.value).toBe(3)
    expect(sounds.filter((x) => x.startsWith('on'))).toEqual(['on 36', 'on 38', 'on 42'])
    vi.advanceTimersByTime(180)
    expect(sounds.filter((x) => x.startsWith('off'))).toEqual(['off 36', 'off 38', 'off 42'])
    ends.shift()!()
    await w.idle()
    vi.useRealTimers()
    scope.stop()
  })

  it('refuses while the transport plays and follows its position', async () => {
    const { w, writes, transport, scope } = setup()
    transport.positionSeconds.value = 5
    await nextTick()
    expect(w.cursor.value).toBe(10)
    expect(w.notice.value).toBe('companion.step.no_clip')
    transport.positionSeconds.value = 0
    await nextTick()
    transport.playing.value = true
    await w.insert([36], 100)
    expect([w.notice.value, writes.length]).toEqual(['companion.step.playing', 0])
    scope.stop()
  })
})
