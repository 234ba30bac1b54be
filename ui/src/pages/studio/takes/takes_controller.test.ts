import { describe, expect, it, vi } from 'vitest'
import { nextTick, reactive, ref } from 'vue'
import { flushPromises } from '@vue/test-utils'
import { createTakes, type PendingProposal } from './takes_controller'

type Loose = Record<string, unknown>

/** The parts of the studio the controller uses, with a fake API. */
function fakeStudio(api: Loose, tracks: Loose[] = []) {
  const screen = reactive({ selectedTrack: '', loopZone: null as { a: number; b: number } | null, selection: null as { a: number; b: number } | null, activeClip: null })
  const project = reactive({ song: 'Demo', session: { tracks } as Loose })
  const messages: string[] = []
  const applied: unknown[] = []
  const studio = {
    screen, project, api,
    transport: { lapChoice: ref<{ track: string; take: number } | null>(null) },
    setMessage: (t: string) => { if (t) messages.push(t) },
    async run<T>(task: () => Promise<T>) {
      try {
        return await task()
      } catch (e) {
        messages.push(`error: ${(e as Error).message}`)
        return undefined
      }
    },
    applySession: (s: unknown) => { applied.push(s) },
    async updateClips(request: () => Promise<unknown>) {
      const a = await studio.run(request)
      if (a !== undefined) applied.push(a)
    },
    loadSession: vi.fn(async () => undefined),
  }
  const proposal = ref<PendingProposal | null>(null)
  const takes = createTakes(studio as never, proposal)
  return { studio, takes, proposal, messages, applied }
}

const report = { track: 'Voice', take: 2, from_bar: 1, to_bar: 3, best: null, on_top: 1, ranking: [{ lap: 3, mean_deviation_ms: 4, deviation_pct: 2 }, { lap: 1, mean_deviation_ms: 9, deviation_pct: 4 }] }

async function opened(s: ReturnType<typeof fakeStudio>, take = 2): Promise<void> {
  s.studio.transport.lapChoice.value = { track: 'Voice', take }
  await nextTick()
  await flushPromises()
}

describe('takes controller', () => {
  it('comping one clip of a track with a single take sends nothing and says so', async () => {
    const compingClip = vi.fn()
    const { takes, messages, proposal } = fakeStudio({ compingClip }, [{ name: 'Voice', takes: [{ n: 1 }] }])
    await takes.compingClip('Voice', 1)
    expect(compingClip).not.toHaveBeenCalled()
    expect(messages).toEqual(['Voice n’a qu’une prise : rien à comparer'])
    expect(proposal.value).toBeNull()
  })

  it('comping one clip keeps a proposal spanning its phrases, applied through the session update', async () => {
    const phrases = [{ from_bar: 2, to_bar: 4, best: 1, scores_ms: { 'take 1': 3 } }, { from_bar: 4, to_bar: 5, best: 2, scores_ms: {} }]
    const compingClip = vi.fn(async (_s: string, _t: string, _n: number, apply: boolean) => (apply ? { tracks: [] } : { phrases }))
    const { takes, proposal, applied } = fakeStudio({ compingClip }, [{ name: 'Voice', takes: [{ n: 1 }, { n: 2 }] }])
    await takes.compingClip('Voice', 3)
    expect(proposal.value).toMatchObject({ track: 'Voice', clip: 3, a: 2, b: 5, phrases })
    await takes.applyProposal()
    expect(proposal.value).toBeNull()
    expect(compingClip.mock.calls.map((c) => c[3])).toEqual([false, true])
    expect(applied).toEqual([{ tracks: [] }])
  })

  it.each([
    ['no track at all', [], 'Choisis d’abord une piste'],
    ['a track but no zone', [{ name: 'Voice' }], 'Choisis une zone à comparer (boucle ou sélection)'],
  ])('comping from the selection with %s asks for it', async (_, tracks, message) => {
    const comping = vi.fn()
    const { takes, messages } = fakeStudio({ comping }, tracks)
    await takes.compingFromSelection()
    expect(comping).not.toHaveBeenCalled()
    expect(messages).toEqual([message])
  })

  it('comping from the takes falls back on the loop of the looped take', async () => {
    const comping = vi.fn(async () => ({ phrases: [] }))
    const { takes } = fakeStudio({ comping }, [{ name: 'Voice', takes: [{ loop: { from_bar: 5, to_bar: 7 } }] }])
    await takes.compingFromTakes('Voice')
    expect(comping).toHaveBeenCalledWith('Demo', 'Voice', 5, 7, false)
  })

  it('a recorded lap choice loads its report, and the loop comping closes it', async () => {
    const laps = vi.fn(async () => report)
    const comping = vi.fn(async () => ({ phrases: [] }))
    const s = fakeStudio({ laps, comping }, [{ name: 'Voice' }])
    await opened(s)
    expect(laps).toHaveBeenCalledWith('Demo', 'Voice', 2)
    expect(s.takes.lapChoice.value).toEqual({ track: 'Voice', data: report })
    await s.takes.compingFromLoop()
    await flushPromises()
    expect(s.studio.transport.lapChoice.value).toBeNull()
    expect(s.takes.lapChoice.value).toBeNull()
    expect(comping).toHaveBeenCalledWith('Demo', 'Voice', 1, 3, false)
    expect(s.proposal.value).toMatchObject({ track: 'Voice', a: 1, b: 3 })
  })

  it('a failed laps read becomes the status and opens nothing', async () => {
    const s = fakeStudio({ laps: vi.fn(async () => { throw new Error('no loop here') }) })
    await opened(s, 1)
    expect(s.takes.lapChoice.value).toBeNull()
    expect(s.studio.transport.lapChoice.value).toBeNull()
    expect(s.messages).toEqual(['no loop here'])
  })

  it('choosing a lap shows a failure inside the picker and keeps it open; success reloads and closes', async () => {
    let fail = true
    const chooseLap = vi.fn(async () => { if (fail) throw new Error('refused'); return {} })
    const s = fakeStudio({ laps: async () => report, chooseLap })
    await opened(s)
    await s.takes.chooseLap(3)
    expect(s.takes.lapError.value).toBe('refused')
    expect(s.takes.lapChoice.value).not.toBeNull()
    fail = false
    await s.takes.chooseLap(3)
    expect(chooseLap).toHaveBeenLastCalledWith('Demo', 'Voice', 2, 3)
    expect(s.studio.loadSession).toHaveBeenCalled()
    expect(s.studio.transport.lapChoice.value).toBeNull()
  })

  type Act = (t: ReturnType<typeof createTakes>) => Promise<void>
  it.each<[string, Act, Loose]>([
    ['the whole track', (t) => t.denormalizeTrack('Voice'), { remove: true }],
    ['some clips', (t) => t.denormalizeClips('Voice', [1, 3]), { clips: [1, 3], remove: true }],
    ['to the track median', (t) => t.normalizeTrack('Voice'), {}],
  ])('normalising %s applies the answer and shows its report', async (_, act, body) => {
    const normalize = vi.fn(async () => ({ tracks: [], normalization: { target_lufs: null, clips: [{ gain_db: 0 }, { gain_db: 0 }] } }))
    const s = fakeStudio({ normalize })
    await act(s.takes)
    expect(normalize).toHaveBeenCalledWith('Demo', 'Voice', body)
    expect(s.applied).toHaveLength(1)
    expect(s.messages).toEqual(['Normalisation retirée de 2 clip(s) de Voice'])
  })
})
