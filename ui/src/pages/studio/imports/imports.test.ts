import { beforeEach, describe, expect, it } from 'vitest'
import { currentLanguage, translate } from '@/shared/i18n/i18n'
import { createImports, dropPlan, dropTrack, type ImportsHost } from './imports'

const file = (name: string) => new File(['x'], name)
const names = (steps: { kind: string; file: File }[]) => steps.map((s) => `${s.kind}:${s.file.name}`)

describe('dropPlan', () => {
  it.each<[string, string[], string | null, string[]]>([
    ['the chooser skips MIDI files', ['song.MID', 'take.wav'], null, ['skip:song.MID', 'audio:take.wav']],
    ['an audio track skips every MIDI name', ['song.mid', 'a.midi', 'b.MIDI'], 'audio', ['skip:song.mid', 'skip:a.midi', 'skip:b.MIDI']],
    ['an instrument track takes MIDI files', ['song.mid', 'take.wav'], 'instrument', ['midi:song.mid', 'audio:take.wav']],
    ['other names are audio', ['song.midi.txt', 'take.flac', 'take.mp3'], null, ['audio:song.midi.txt', 'audio:take.flac', 'audio:take.mp3']],
    ['a bus skips MIDI files', ['x.mid'], 'bus', ['skip:x.mid']],
  ])('%s', (_, list, kind, expected) => {
    expect(names(dropPlan(list.map(file), kind))).toEqual(expected)
  })
})

describe('dropTrack', () => {
  it('finds the lane or header under the drop, else none', () => {
    document.body.innerHTML = `<div data-testid="track-lane" data-track="Voix"><span id="inner"></span></div>
      <div data-testid="track-header" data-track="Bass"><b id="head"></b></div><div id="empty"></div>`
    expect(dropTrack(document.getElementById('inner'))).toBe('Voix')
    expect(dropTrack(document.getElementById('head'))).toBe('Bass')
    expect(dropTrack(document.getElementById('empty'))).toBeNull()
    expect(dropTrack(null)).toBeNull()
  })
})

describe('importFiles', () => {
  let calls: string[]
  let messages: string[]
  let applied: unknown[]
  let reloads: number
  let failing: Set<string>
  const session = { sample_rate: 44100, tracks: [{ name: 'Keys', kind: 'instrument' }, { name: 'Voix', kind: 'audio' }] }
  const host = (): ImportsHost => ({
    api: {
      importFile: async (song, f) => {
        calls.push(`audio ${song} ${f.name}`)
        if (failing.has(f.name)) throw new Error(`refused ${f.name}`)
        return { tracks: [{ name: f.name }], sample_rate: 44100 }
      },
      importMidi: async (song, track, f, bar) => {
        calls.push(`midi ${song} ${track} ${f.name} ${bar}`)
        return { notes: 3 }
      },
    },
    project: { song: 'Demo', session },
    run: async (task) => {
      try {
        return await task()
      } catch (e) {
        messages.push(`error ${(e as Error).message}`)
        return undefined
      }
    },
    setMessage: (m) => { messages.push(m) },
    applySession: (s) => { applied.push(s) },
    loadSession: async () => { reloads += 1 },
  })
  beforeEach(() => {
    currentLanguage.value = 'en'
    calls = []
    messages = []
    applied = []
    reloads = 0
    failing = new Set()
  })

  it('imports only take.wav of song.MID and take.wav, and says why the first was skipped', async () => {
    await createImports(host()).importFiles([file('song.MID'), file('take.wav')])
    expect(calls).toEqual(['audio Demo take.wav'])
    expect(messages).toEqual([
      translate('midi.drop_on_track', { file: 'song.MID' }),
      translate('app.importing', { file: 'take.wav' }),
      translate('app.imported', { file: 'take.wav', sr: 44100 }),
    ])
    expect(messages[2]).toBe('“take.wav” imported (44100 Hz)')
    expect(applied).toHaveLength(1)
  })

  it('puts MIDI files dropped on an instrument track at the bar before the pointer, and reloads', async () => {
    await createImports(host()).importFiles([file('riff.mid'), file('loop.wav')], 'Keys', 5)
    expect(calls).toEqual(['midi Demo Keys riff.mid 4', 'audio Demo loop.wav'])
    expect(reloads).toBe(1)
    expect(messages[0]).toBe(translate('midi.imported', { name: 'riff.mid' }))
  })

  it('skips MIDI files dropped on an audio track', async () => {
    await createImports(host()).importFiles([file('riff.mid')], 'Voix', 3)
    expect(calls).toEqual([])
    expect(messages).toEqual([translate('midi.drop_on_track', { file: 'riff.mid' })])
  })

  it('a refused file keeps the session and the next file still goes', async () => {
    failing.add('bad.wav')
    await createImports(host()).importFiles([file('bad.wav'), file('good.wav')])
    expect(calls).toEqual(['audio Demo bad.wav', 'audio Demo good.wav'])
    expect(messages).toContain('error refused bad.wav')
    expect(applied).toHaveLength(1)
  })

  it('an unknown sample rate reads 0, and nothing happens without a song', async () => {
    const h = host()
    h.project.session = { tracks: [] }
    await createImports(h).importFiles([file('a.wav')])
    expect(messages.at(-1)).toBe(translate('app.imported', { file: 'a.wav', sr: 0 }))
    h.project.song = ''
    calls = []
    await createImports(h).importFiles([file('a.wav')])
    expect(calls).toEqual([])
  })
})
