import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { computed, effectScope, isReactive, nextTick } from 'vue'
import { ApiError } from '@/shared/api/errors'
import { resetToasts, toasts } from '@/shared/toasts/toasts'
import { beginPageReads, createStudio, LAST_SONG_KEY, type StudioApiLike } from './studio'
import { createRouter } from '../menus/router'
import { createClipController } from '../timeline/clips_controller'

// The feeds' fetched event streams stand for the browser's own, which the tests replace.
vi.mock('eventsource', () => ({ EventSource: function (url: string) { return new globalThis.EventSource(url) } }))

type Fn = (...args: never[]) => unknown

function fakeApi(over: Partial<Record<keyof StudioApiLike, Fn>> = {}) {
  const sessions: Record<string, Record<string, unknown>> = {
    demo: { bpm: 120, time_signature: '4/4', tracks: [{ name: 'voice', kind: 'audio', channels: 1, input: 1, clips: [{ n: 1, from_bar: 1, to_bar: 5 }] }] },
  }
  const calls: [string, unknown[]][] = []
  const log = (name: string, result: (...a: never[]) => unknown) => (...args: never[]) => {
    calls.push([name, args])
    return result(...args)
  }
  const api = {
    sessions: log('sessions', async () => Object.keys(sessions)),
    sessionSummaries: log('sessionSummaries', async () => Object.keys(sessions).map((name) => ({ name }))),
    session: log('session', async (song: string) => structuredClone(sessions[song] ?? { tracks: [] })),
    peaks: log('peaks', async () => ({ pps: 50, tracks: {} })),
    forgetPeaks: log('forgetPeaks', () => undefined),
    createSession: log('createSession', async (name: string) => { sessions[name] = { tracks: [] }; return sessions[name] }),
    duplicateSession: log('duplicateSession', async () => ({})),
    deleteSession: log('deleteSession', async (name: string) => { delete sessions[name]; return { deleted: name } }),
    config: log('config', async () => ({ root: '/studio', audio: { host: 'ALSA' } })),
    setState: log('setState', async () => ({})),
    metronome: log('metronome', async () => ({})),
    addTrack: log('addTrack', async (song: string, name: string, o: { kind: string; channels: number }) => {
      const s = sessions[song]!
      s.tracks = [...(s.tracks as object[]), { name, kind: o.kind, channels: o.channels, input: 1, clips: [] }]
      return structuredClone(s)
    }),
    play: log('play', async () => ({ mode: 'playing', busy: true })),
    stop: log('stop', async () => ({ mode: 'stopped', busy: false })),
    transport: log('transport', async () => ({ mode: 'stopped', busy: false })),
    recordArmed: log('recordArmed', async (song: string) => structuredClone(sessions[song])),
    updateSettings: log('updateSettings', async (song: string, fields: Record<string, unknown>) => ({ ...structuredClone(sessions[song]), ...fields })),
    checkExport: log('checkExport', async () => ({ existing: [] })),
    exportMix: log('exportMix', async () => ({ folder: '/studio/demo/exports', files: { mix: '/studio/demo/exports/demo_mix.wav' }, notes: [] })),
    ...over,
  }
  return { api: api as unknown as StudioApiLike, calls, sessions }
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}

describe('studio controller', () => {
  let scope: ReturnType<typeof effectScope>
  beforeEach(() => {
    sessionStorage.clear()
    localStorage.clear()
    resetToasts()
    scope = effectScope()
  })
  afterEach(() => scope.stop())

  it('reopens the last song of the browser session, or shows the home page when it is gone', async () => {
    const { api } = fakeApi()
    sessionStorage.setItem(LAST_SONG_KEY, ' demo ')
    const studio = scope.run(() => createStudio(api))!
    await studio.startProjects()
    expect(studio.project.song).toBe('demo')
    expect(studio.project.showHome).toBe(false)
    expect(document.title).toBe('demo — corvane')

    sessionStorage.setItem(LAST_SONG_KEY, 'vanished')
    const other = scope.run(() => createStudio(api))!
    await other.startProjects()
    expect(other.project.showHome).toBe(true)
    expect(other.project.homeError).toBe('')
    expect(document.title).toBe('corvane')
  })

  it('keeps the peaks when the tracks did not change, and reloads them when they did', async () => {
    const { api, calls, sessions } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    const peakCalls = () => calls.filter(([n]) => n === 'peaks').length
    expect(peakCalls()).toBe(1)
    sessions.demo!.bpm = 90
    await studio.loadSession()
    expect(peakCalls()).toBe(1)
    ;(sessions.demo!.tracks as { clips: unknown[] }[])[0]!.clips.push({ n: 2, from_bar: 6, to_bar: 8 })
    await studio.loadSession()
    expect(peakCalls()).toBe(2)
  })

  it('a session read equal to the shown one keeps the shown object and asks for no peaks', async () => {
    const { api, calls, sessions } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    const shown = studio.project.session
    const bpm = scope.run(() => computed(() => ({ bpm: studio.project.session?.bpm })))!
    const before = bpm.value
    await studio.loadSession()
    expect(calls.filter(([n]) => n === 'session')).toHaveLength(2)
    expect(studio.project.session).toBe(shown)
    expect(bpm.value).toBe(before)
    expect(calls.filter(([n]) => n === 'peaks')).toHaveLength(1)
    sessions.demo!.bpm = 96
    await studio.loadSession()
    expect(studio.project.session).not.toBe(shown)
    expect(studio.project.session?.bpm).toBe(96)
  })

  it('mounting asks for the configuration, the song list and the last song together, and opens it', async () => {
    let release: () => void = () => undefined
    const held = new Promise<void>((resolve) => { release = resolve })
    vi.stubGlobal('EventSource', class { addEventListener() {} close() {} })
    const { api, calls } = fakeApi({ config: async () => { await held; return { root: '/studio' } } })
    sessionStorage.setItem(LAST_SONG_KEY, 'demo')
    const studio = scope.run(() => createStudio(api))!
    const mounted = studio.mount()
    await flush()
    expect(calls.map(([n]) => n)).toEqual(['sessions', 'session', 'forgetPeaks', 'peaks'])
    expect(studio.project.root).toBe('')
    release()
    await mounted
    expect(studio.project.root).toBe('/studio')
    expect(studio.project.song).toBe('demo')
    expect(studio.project.session?.tracks?.[0]?.name).toBe('voice')
    expect(calls.filter(([n]) => n === 'session' || n === 'peaks')).toHaveLength(2)
    studio.unmount()

    // A last song that is gone shows the home page; its early read changes nothing.
    sessionStorage.setItem(LAST_SONG_KEY, 'vanished')
    const other = scope.run(() => createStudio(fakeApi({ session: async () => { throw new Error('no such song') } }).api))!
    await other.mount()
    expect(other.project.showHome).toBe(true)
    expect(other.project.session).toBeNull()
    expect(other.screen.message).toBe('')
    other.unmount()
    vi.unstubAllGlobals()
  })

  it('takes the first reads the page began once, only with the same api, and reads nothing more', async () => {
    vi.stubGlobal('EventSource', class { addEventListener() {} close() {} })
    const names = (calls: [string, unknown[]][]) => calls.map(([n]) => n)
    for (const last of ['demo', '']) {
      sessionStorage.setItem(LAST_SONG_KEY, last)
      const { api, calls } = fakeApi()
      beginPageReads(api)
      beginPageReads(api)
      const begun = last ? ['config', 'sessions', 'session', 'forgetPeaks', 'peaks'] : ['config', 'sessions']
      expect(names(calls)).toEqual(begun)
      const studio = scope.run(() => createStudio(api))!
      await studio.mount()
      expect(names(calls).slice(0, begun.length)).toEqual(begun)
      expect(names(calls).filter((n) => ['config', 'sessions', 'session', 'peaks'].includes(n))).toEqual(begun.filter((n) => n !== 'forgetPeaks'))
      expect(studio.project.song).toBe(last)
      if (last) expect(studio.project.session?.tracks?.[0]?.name).toBe('voice')
      studio.unmount()
      // Taken already: the next studio reads for itself.
      const again = scope.run(() => createStudio(api))!
      again.beginFirstReads()
      expect(names(calls).filter((n) => n === 'config')).toHaveLength(2)
    }
    // Reads begun with another api are left alone, and the studio reads for itself.
    sessionStorage.setItem(LAST_SONG_KEY, 'demo')
    const early = fakeApi()
    beginPageReads(early.api)
    const own = fakeApi()
    const studio = scope.run(() => createStudio(own.api))!
    await studio.mount()
    expect(names(own.calls).filter((n) => n === 'session' || n === 'peaks' || n === 'config')).toEqual(['config', 'session', 'peaks'])
    expect(studio.project.session?.tracks?.[0]?.name).toBe('voice')
    studio.unmount()
    vi.unstubAllGlobals()
  })

  it('keeps the session and the summaries raw, and a new session still reaches its readers', async () => {
    const { api, sessions } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.showHomeScreen()
    expect(isReactive(studio.project.summaries)).toBe(false)
    expect(isReactive(studio.project.summaries[0])).toBe(false)
    await studio.openProject('demo')
    expect(isReactive(studio.project.session)).toBe(false)
    expect(isReactive(studio.project.session?.tracks)).toBe(false)
    const bpm = scope.run(() => computed(() => studio.project.session?.bpm))!
    expect(bpm.value).toBe(120)
    sessions.demo!.bpm = 90
    await studio.loadSession()
    expect(bpm.value).toBe(90)
  })

  it('a song without its peaks asks for them beside the session, once; a failed read keeps the peaks shown', async () => {
    let answer: (value: unknown) => void = () => undefined
    let fail: (reason: unknown) => void = () => undefined
    const demoPeaks = { pps: 50, tracks: { voice: [] } }
    const calls: unknown[][] = []
    const { api } = fakeApi({
      peaks: async (...args: unknown[]) => {
        calls.push(['peaks', args])
        return args[0] === 'demo' ? demoPeaks : { pps: 50, tracks: { other: [] } }
      },
      session: (song: string) => new Promise((resolve, reject) => {
        answer = resolve
        fail = reject
        void song
      }),
    })
    const studio = scope.run(() => createStudio(api))!
    const opened = studio.openProject('demo')
    await flush()
    expect(calls).toEqual([['peaks', ['demo', 50]]])
    expect(studio.project.peaks).toBeNull()
    answer({ bpm: 120, tracks: [{ name: 'voice', kind: 'audio', channels: 1, clips: [] }] })
    await opened
    expect(studio.project.peaks).toEqual(demoPeaks)
    expect(calls).toHaveLength(1)

    const other = studio.openProject('other')
    await flush()
    fail(new Error('unreadable'))
    await other
    expect(studio.project.peaks).toEqual(demoPeaks)
    expect(studio.screen.message).toBe('unreadable')
  })

  it('a reload asked for while the song is loading (the engine\'s preparation ending) reads once that load is done; another song does not wait', async () => {
    const answers: ((value: unknown) => void)[] = []
    const reads: string[] = []
    const { api } = fakeApi({
      session: (song: string) => new Promise((resolve) => {
        reads.push(song)
        answers.push(resolve)
      }),
    })
    const studio = scope.run(() => createStudio(api))!
    const opened = studio.openProject('demo')
    await flush()
    expect(reads).toEqual(['demo'])
    // The song's first opening: the engine prepares it (busy), then is done.
    await studio.transport.follow({ mode: 'stopped', busy: true, loading: { device: false, project: true } })
    const ended = studio.transport.follow({ mode: 'stopped', busy: false })
    await flush()
    expect(reads).toEqual(['demo'])
    answers[0]!({ bpm: 120, tracks: [{ name: 'voice', kind: 'audio', channels: 1, clips: [] }] })
    await opened
    await flush()
    expect(reads).toEqual(['demo', 'demo'])
    answers[1]!({ bpm: 120, tracks: [{ name: 'voice', kind: 'audio', channels: 1, clips: [{ n: 1 }] }] })
    await ended
    expect(studio.project.session?.tracks?.[0]?.clips).toEqual([{ n: 1 }])

    const slow = studio.openProject('demo')
    await flush()
    const other = studio.openProject('other')
    await flush()
    expect(reads).toEqual(['demo', 'demo', 'demo', 'other'])
    answers[3]!({ tracks: [] })
    await other
    expect(studio.project.song).toBe('other')
    answers[2]!({ tracks: [{ name: 'late', clips: [] }] })
    await slow
    expect(studio.project.session?.tracks).toEqual([])
  })

  it('a failing session read keeps the previous session and shows the error', async () => {
    let fail = false
    const { api } = fakeApi({ session: async () => { if (fail) throw new Error('disk unreadable'); return { tracks: [{ name: 'a', clips: [] }] } } })
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    fail = true
    await studio.loadSession()
    expect(studio.project.session?.tracks?.[0]?.name).toBe('a')
    expect(studio.screen.message).toBe('disk unreadable')
  })

  it('deleting the open song forgets it and shows the home page', async () => {
    const { api } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    expect(sessionStorage.getItem(LAST_SONG_KEY)).toBe('demo')
    await studio.deleteProject('demo')
    expect(studio.project.song).toBe('')
    expect(sessionStorage.getItem(LAST_SONG_KEY)).toBeNull()
    expect(studio.project.showHome).toBe(true)
  })

  it('a refused creation shows the home error and opens nothing', async () => {
    const { api } = fakeApi({ createSession: async () => { throw new ApiError('session.invalid_name', 'session.invalid_name', { what: 'song', name: 'a/b' }) } })
    const studio = scope.run(() => createStudio(api))!
    await studio.createProject('a/b')
    // A refusal with a code shows the code's translation with its params.
    expect(studio.project.homeError).toMatch(/^Nom de song refusé : « a\/b »/)
    expect(studio.project.song).toBe('')
  })

  it('a new audio track is selected and armed; an instrument track clears the arms', async () => {
    const { api } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    await studio.createTrack({ name: ' Voice 2 ', kind: 'audio', channels: 1 })
    expect(studio.screen.selectedTrack).toBe('Voice 2')
    expect(studio.screen.armedTracks).toEqual(['Voice 2'])
    await studio.createTrack({ name: 'Keys', kind: 'instrument', channels: 1 })
    expect(studio.screen.armedTracks).toEqual([])
  })

  it('Home while a stop is on its way moves the cursor only; Home while playing restarts there', async () => {
    let release = () => {}
    const { api, calls } = fakeApi({
      stop: async () => {
        calls.push(['stop', []])
        await new Promise<void>((resolve) => { release = resolve })
        return { mode: 'stopped', busy: false }
      },
    })
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    studio.screen.startBar = 3
    await studio.transport.ui.play()
    expect(studio.screen.transport.busy).toBe(true)
    const stopping = studio.transport.ui.stop()
    const home = studio.transport.ui.navigate('start')
    await flush()
    release()
    await Promise.all([stopping, home])
    await flush()
    expect(calls.filter(([n]) => n === 'play')).toHaveLength(1)
    expect(calls.filter(([n]) => n === 'stop')).toHaveLength(1)
    expect(studio.screen.startBar).toBe(1)
    expect(studio.screen.transport.busy).toBe(false)

    // Playing again, Home stops and plays from the start.
    await studio.transport.ui.play()
    const restarted = studio.transport.ui.navigate('start')
    await flush()
    release()
    await restarted
    expect(calls.filter(([n]) => n === 'play')).toHaveLength(3)
  })

  it('record with nothing armed refuses with a toast and sends nothing', async () => {
    const { api, calls } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    await studio.transport.ui.record()
    expect(toasts.value.map((t) => [t.kind, t.text])).toEqual([['error', 'Arme d’abord une piste pour enregistrer']])
    expect(calls.some(([n]) => n === 'recordArmed' || n === 'play')).toBe(false)
  })

  it('an armed recording runs until stop, then reloads and reports', async () => {
    const { api, calls } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    await studio.transport.toggleArm('voice')
    studio.screen.startBar = 2
    await studio.transport.ui.record()
    const [, args] = calls.find(([n]) => n === 'recordArmed')!
    expect(args.slice(0, 4)).toEqual(['demo', ['voice'], 2, 5])
    expect(args[4]).toMatchObject({ until_stop: true, loop: false, count_in_bars: 0 })
    expect(studio.screen.message).toBe('Enregistrement terminé')
    expect(studio.transport.recordingBusy.value).toBe(false)
  })

  it('offers a recording’s laps once: a later busy spell with the same takes (a reload after an edit) opens no picker', async () => {
    const { api } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    const { follow, lapChoice } = studio.transport
    const made = (take: number) => [{ take, file: `pistes/voice/prise_0${take}.wav`, laps: 3 }]
    const idle = (take: number) => ({ mode: 'stopped', busy: false, track: 'voice', takes_made: made(take) })
    await follow({ mode: 'recording', busy: true, track: 'voice', takes_made: [] })
    await follow(idle(1))
    expect(lapChoice.value).toEqual({ track: 'voice', take: 1 })
    lapChoice.value = null
    await follow({ ...idle(1), busy: true, loading: { device: false, project: true } })
    await follow(idle(1))
    expect(lapChoice.value).toBeNull()
    await follow({ mode: 'recording', busy: true, track: 'voice', takes_made: made(1) })
    await follow(idle(2))
    expect(lapChoice.value).toEqual({ track: 'voice', take: 2 })
  })

  it('switching songs restores the other song’s transport memory and its valid arms once loaded', async () => {
    const { api, sessions } = fakeApi()
    sessions.other = { tracks: [{ name: 'a', kind: 'audio', channels: 1, input: 1, clips: [] }, { name: 'b', kind: 'audio', channels: 1, input: 1, clips: [] }] }
    localStorage.setItem('studio-transport-memory', JSON.stringify({ other: { startBar: 9, loop: true, loopStart: 2, loopEnd: 4, armedTracks: ['a', 'b'] } }))
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    studio.screen.startBar = 3
    await studio.openProject('other')
    await flush()
    expect(studio.screen.startBar).toBe(9)
    expect(studio.screen.loopZone).toEqual({ a: 2, b: 4 })
    expect(studio.screen.armedTracks).toEqual(['a'])
    await studio.openProject('demo')
    expect(studio.screen.startBar).toBe(3)
  })

  it('posts the shared selection 200 ms after the last change', async () => {
    vi.useFakeTimers()
    try {
      const { api, calls } = fakeApi()
      const studio = scope.run(() => createStudio(api))!
      await studio.openProject('demo')
      studio.screen.selectedTrack = 'voice'
      await nextTick()
      studio.screen.startBar = 4
      await nextTick()
      vi.advanceTimersByTime(199)
      expect(calls.filter(([n]) => n === 'setState')).toHaveLength(0)
      vi.advanceTimersByTime(1)
      const posted = calls.filter(([n]) => n === 'setState')
      expect(posted).toHaveLength(1)
      expect(posted[0]![1][0]).toEqual({ song: 'demo', clips: [], range: null, start_bar: 4, track: 'voice' })
    } finally {
      vi.useRealTimers()
    }
  })

  it('a tempo change on a song with audio asks first; a second change meanwhile is dropped', async () => {
    const { api, calls } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    await studio.settings.setBpm(95.5)
    expect(studio.settings.question.value?.title).toBe('120 → 95.5 BPM')
    await studio.settings.setBpm(100)
    expect(studio.settings.question.value?.title).toBe('120 → 95.5 BPM')
    await studio.settings.answer(true)
    expect(calls.filter(([n]) => n === 'updateSettings').map(([, a]) => a[1])).toEqual([{ bpm: 95.5, audio_follows: true }])
    expect(studio.project.session?.bpm).toBe(95.5)
  })

  it('export: late conflict checks are ignored; a write-time conflict keeps the dialog open', async () => {
    const answers: ((v: unknown) => void)[] = []
    const { api } = fakeApi({
      checkExport: () => new Promise((resolve) => answers.push(resolve)),
      exportMix: async () => { throw new ApiError('Already exists: /x/demo_mix.wav (keep it)', 'write.exists') },
    })
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    const ex = studio.exporter
    ex.open('wav')
    ex.update({ name: 'second' })
    await flush()
    expect(answers).toHaveLength(2)
    answers[1]!({ existing: [] })
    await flush()
    answers[0]!({ existing: ['/old.wav'] })
    await flush()
    expect(ex.form.value?.conflict).toEqual([])
    await ex.submit()
    expect(ex.dialogOpen.value).toBe(true)
    expect(ex.feedback.value.stage).toBe('idle')
    expect(ex.form.value?.conflict).toEqual(['/x/demo_mix.wav'])
    expect(ex.ready.value).toBe(false)
  })

  it('a refused clip move brings back the session and the peaks shown before the drag', async () => {
    const { api } = fakeApi({ peaks: async () => ({ pps: 50, duration_s: 8, tracks: { voice: [{ n: 1, position_s: 0, duration_s: 8, peaks: [0.5] }] } }) })
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    const before = JSON.stringify([studio.project.session, studio.project.peaks])
    let seen = ''
    await studio.optimisticClipEdit({ kind: 'move', track: 'voice', n: 1, bar: 3 }, async () => {
      seen = JSON.stringify(studio.project.peaks)
      throw new ApiError('track.frozen', 'track.frozen')
    })
    expect(seen).toContain('"position_s":4')
    expect(JSON.stringify([studio.project.session, studio.project.peaks])).toBe(before)
    expect(toasts.value.map((t) => t.kind)).toEqual(['error'])
  })

  it('menu commands open dialogs and toggle flags; unknown ones do nothing', async () => {
    const { api } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    const router = createRouter(studio)
    await router.menuCommand('new-track-stereo')
    expect(studio.screen.newTrackType).toEqual({ kind: 'audio', channels: 2 })
    await router.menuCommand('loop')
    expect(studio.screen.loop).toBe(true)
    await router.menuCommand('export-mp3')
    expect(studio.exporter.form.value).toMatchObject({ format: 'mp3', normalize: true })
    await router.menuCommand('no-such-action')
    await router.menuCommand('open-project')
    expect(studio.project.showHome).toBe(true)
  })

  it('keys typed into a field never reach the transport', async () => {
    const { api, calls } = fakeApi()
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    const router = createRouter(studio)
    const input = document.createElement('input')
    document.body.append(input)
    const typed = new KeyboardEvent('keydown', { key: ' ', code: 'Space' })
    Object.defineProperty(typed, 'target', { value: input })
    router.onKeyDown(typed)
    const pressed = new KeyboardEvent('keydown', { key: ' ', code: 'Space', cancelable: true })
    Object.defineProperty(pressed, 'target', { value: document.body })
    router.onKeyDown(pressed)
    await flush()
    expect(calls.filter(([n]) => n === 'play')).toHaveLength(1)
    expect(pressed.defaultPrevented).toBe(true)
    input.remove()
  })
})

describe('clip controller', () => {
  let scope: ReturnType<typeof effectScope>
  beforeEach(() => {
    sessionStorage.clear()
    resetToasts()
    scope = effectScope()
  })
  afterEach(() => scope.stop())

  async function withClips() {
    const edits: [string, string, number, string, Record<string, unknown> | undefined][] = []
    const doc = {
      tracks: [
        { name: 'voice', kind: 'audio', clips: [{ n: 1, from_bar: 1, to_bar: 3 }, { n: 2, from_bar: 3, to_bar: 4 }, { n: 5, from_bar: 5, to_bar: 6 }] },
        { name: 'keys', kind: 'instrument', clips: [], midi_clips: [{ n: 1, from_bar: 2, to_bar: 4 }] },
      ],
    }
    const record = (kind: string) => async (_song: string, track: string, n: number, action: string, o?: Record<string, unknown>) => {
      edits.push([kind, track, n, action, o])
      return structuredClone(doc)
    }
    const { api } = fakeApi({
      session: async () => structuredClone(doc),
      clip: record('clip') as never, midiClipAction: record('midi') as never,
      pasteClips: (async (_s: string, clips: unknown, bar: number, target: unknown) => { edits.push(['paste', String(target), bar, JSON.stringify(clips), undefined]); return structuredClone(doc) }) as never,
    })
    const studio = scope.run(() => createStudio(api))!
    await studio.openProject('demo')
    const clips = scope.run(() => createClipController(studio))!
    return { studio, clips, edits }
  }

  it('cuts MIDI clips at bar − 1 and audio clips at the bar', async () => {
    const { clips, edits } = await withClips()
    await clips.cutAtBar('keys', 1, 5)
    await clips.cutAtBar('voice', 1, 5)
    expect(edits.map(([k, , , a, o]) => [k, a, o?.position_bar])).toEqual([['midi', 'cut', 4], ['clip', 'cut', 5]])
  })

  it('deletes the selected clips of a track from the highest number down', async () => {
    const { studio, clips, edits } = await withClips()
    clips.selectClip('voice', 2)
    clips.selectClip('voice', 5, { ctrl: true })
    clips.selectClip('keys', 1, { ctrl: true })
    await clips.deleteClip()
    expect(edits.map(([k, t, n, a]) => [k, t, n, a])).toEqual([['clip', 'voice', 5, 'delete'], ['clip', 'voice', 2, 'delete'], ['midi', 'keys', 1, 'delete']])
    expect(studio.screen.selectedClips).toEqual([])
    expect(studio.screen.activeClip).toBeNull()
  })

  it('pastes onto the selected track only when its kind fits', async () => {
    const { studio, clips, edits } = await withClips()
    clips.selectClip('voice', 1)
    clips.copyClips()
    studio.screen.selectedTrack = 'keys'
    await clips.pasteClips()
    expect(edits).toEqual([])
    expect(studio.screen.message).toBe('Ces clips ne vont pas sur la piste keys')
    studio.screen.selectedTrack = ''
    studio.screen.startBar = 7
    await clips.pasteClips()
    expect(edits).toEqual([['paste', 'null', 7, JSON.stringify([{ track: 'voice', n: 1, kind: 'audio', fromBar: 1, toBar: 3 }]), undefined]])
  })

  it('Ctrl-clicking the active clip makes the last selected one active', async () => {
    const { studio, clips } = await withClips()
    clips.selectClip('voice', 1)
    clips.selectClip('voice', 2, { ctrl: true })
    clips.selectClip('voice', 5, { ctrl: true })
    clips.selectClip('voice', 5, { ctrl: true })
    expect(studio.screen.activeClip).toEqual({ track: 'voice', n: 2 })
  })
})
