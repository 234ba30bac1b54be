import { describe, expect, it, vi } from 'vitest'
import { canApply, dbText, median, plan, planEdit, referenceClips, referenceLoudness, type ClipLevel } from './normalize_plan'
import { convertBody, convertDefaults, drumBody, drumDefaults, offsetText } from './generators'
import { createDiagnostics, issueUrl, ISSUE_TITLE } from './diagnostics'
import { cleanName, createRenderFollower, createZoneConfirm, percentOf, zoneTargets } from './small_stores'

const lvl = (clip: number, lufs: number | null, peak = -12, gain = 0): ClipLevel => ({ clip, lufs, peak_dbfs: peak, gain_db: gain })

describe('normalisation plan', () => {
  it.each<[number[], number | null]>([[[], null], [[-20], -20], [[-20, -10, -30], -20], [[-20, -10], -15], [[-4, -1, -3, -2], -2.5]])('median of %j', (v, m) => {
    expect(median(v)).toBe(m)
  })
  it('one clip among silent ones is its own reference: no change, nothing to apply', () => {
    const levels = [lvl(1, -20), lvl(2, null), lvl(3, null)]
    const ref = referenceLoudness(levels, { kind: 'track' })
    expect(ref).toBe(-20)
    const rows = plan(levels, [1], ref, true)
    expect(rows).toEqual([{ clip: 1, lufs: -20, gain: 0, peakAfter: -12, capped: false, loud: false, target: -20 }])
    expect(canApply(rows)).toBe(false)
  })
  it.each<[string, ClipLevel, number, boolean, Partial<ReturnType<typeof plan>[number]>]>([
    ['30 dB below gets the +24 limit', lvl(1, -50, -60), -20, false, { gain: 24, target: -26, loud: true, capped: false, peakAfter: -36 }],
    ['capped at -1 dBFS', lvl(1, -30, -20), -20, true, { gain: 10, peakAfter: -10, capped: false }],
    ['the cap lowers the change', lvl(1, -30, -5), -20, true, { gain: 4, peakAfter: -1, capped: true, target: -26 }],
    ['already above the ceiling gets a cut', lvl(1, -30, -2, 1.5), -20, true, { gain: -0.5, peakAfter: -1, capped: true }],
    ['without the cap the peak may pass', lvl(1, -30, -5), -20, false, { gain: 10, peakAfter: 5, capped: false }],
    ['silent clips keep their gain', lvl(1, null, -70, 2), -20, true, { gain: 0, peakAfter: -68, target: null }],
  ])('%s', (_, level, reference, cap, want) => {
    expect(plan([level], [1], reference, cap)[0]).toMatchObject(want)
  })
  it('clips with the same target share one normalize edit; the others follow in order', () => {
    const levels = [lvl(1, -26), lvl(2, -26), lvl(3, -30), lvl(4, null)]
    const rows = plan(levels, [1, 2, 3, 4], -20, false)
    expect(planEdit('Voc', rows)).toEqual({
      family: 'batch',
      edits: [
        { family: 'clips', op: 'normalize', track: 'Voc', clips: [1, 2, 3], target_lufs: -20 },
      ],
    })
    const capped = plan([lvl(1, -26), lvl(2, -26, -3), lvl(3, -30)], [1, 2, 3], -20, true)
    expect(planEdit('Voc', capped)).toEqual({
      family: 'batch',
      edits: [
        { family: 'clips', op: 'normalize', track: 'Voc', clips: [1, 3], target_lufs: -20 },
        { family: 'clips', op: 'normalize', track: 'Voc', clips: [2], target_lufs: -24 },
      ],
    })
    expect(planEdit('Voc', plan([lvl(1, null)], [1], -20, true))).toBeNull()
  })
  it('the clip reference lists measured clips not being normalised', () => {
    const levels = [lvl(1, -20), lvl(2, null), lvl(3, -14)]
    expect(referenceClips(levels, [1]).map((l) => l.clip)).toEqual([3])
    expect(referenceLoudness(levels, { kind: 'clip', clip: 3 })).toBe(-14)
    expect(referenceLoudness(levels, { kind: 'level', lufs: -18 })).toBe(-18)
  })
  it.each<[number, boolean, string]>([[-3.26, false, '−3,3'], [4, true, '+4,0'], [0, true, '0,0'], [-0.04, true, '0,0'], [12.345, false, '12,3']])('%d reads %s', (v, signed, text) => {
    expect(dbText(v, signed)).toBe(text)
  })
})

describe('generator requests', () => {
  it('drums send bars and seed as whole numbers, the fill period by its wire name', () => {
    expect(drumBody({ ...drumDefaults(), bars: 7.6, seed: 2.4, fillPeriod: 8 })).toEqual({
      style: 'rock', bars: 8, density: 1, fill_period: 8, seed: 2, complexity: null, humanize: false,
    })
  })
  it.each<[string, Partial<ReturnType<typeof convertDefaults>>, number | null, Record<string, unknown>]>([
    ['a whole track onto a new track', {}, null, { clip: null, target_track: null, subdivision: 4, fmin_hz: 130, fmax_hz: 1500, transpose: 0 }],
    ['a clip onto an existing track', { targetTrack: 'Keys', range: 'voice', subdivision: '16', transpose: 2.6 }, 3, { clip: 3, target_track: 'Keys', subdivision: 16, fmin_hz: 70, fmax_hz: 1000, transpose: 3 }],
    ['an unknown range and grid fall back', { range: 'tuba', subdivision: 'x' }, null, { fmin_hz: 130, fmax_hz: 1500, subdivision: 4 }],
  ])('%s', (_, form, clip, want) => {
    expect(convertBody({ ...convertDefaults(), ...form }, { track: 'Voc', clip })).toMatchObject(want)
  })
  it.each<[number, string]>([[12.4, '+12 ms'], [-3.6, '−4 ms'], [0.2, '0 ms']])('offset %d', (ms, text) => {
    expect(offsetText(ms)).toBe(text)
  })
})

describe('diagnostics', () => {
  const deferred = () => {
    let resolve!: (v: Record<string, unknown>) => void
    const promise = new Promise<Record<string, unknown>>((r) => { resolve = r })
    return { promise, resolve }
  }
  it('two quick toggles keep only the second report', async () => {
    const answers = [deferred(), deferred(), deferred()]
    let i = 0
    const api = { diagnosticsReport: vi.fn(() => answers[i++]!.promise), diagnosticsArchive: vi.fn(), diagnosticsSend: vi.fn() }
    const d = createDiagnostics(api as never, { copy: vi.fn(), download: vi.fn(), open: vi.fn() }, '')
    const a = d.toggle('include_trace', true)
    const b = d.toggle('include_mcp', true)
    answers[1]!.resolve({ text: 'second' })
    await b
    expect(d.state.report?.text).toBe('second')
    expect(d.state.loading).toBe(false)
    answers[0]!.resolve({ text: 'first' })
    await a
    expect(d.state.report?.text).toBe('second')
    expect(api.diagnosticsReport).toHaveBeenLastCalledWith(expect.objectContaining({ include_trace: true, include_mcp: true, include_logs: true }))
  })
  it('without a report nothing is copied, exported, opened or sent', async () => {
    const api = { diagnosticsReport: vi.fn(async () => { throw new Error('backend down') }), diagnosticsArchive: vi.fn(), diagnosticsSend: vi.fn() }
    const platform = { copy: vi.fn(), download: vi.fn(), open: vi.fn() }
    const d = createDiagnostics(api as never, platform, 'https://tracker.invalid/new')
    await d.open()
    expect(d.state.error).toBe('backend down')
    await d.copy()
    await d.exportZip()
    d.openGithubIssue()
    await d.send()
    expect(platform.copy).not.toHaveBeenCalled()
    expect(platform.download).not.toHaveBeenCalled()
    expect(platform.open).not.toHaveBeenCalled()
    expect(api.diagnosticsSend).not.toHaveBeenCalled()
  })
  it('copy, export and send carry the whole report; the issue body is cut at 6000 code points', async () => {
    const text = '🎵'.repeat(6100)
    const blob = new Blob(['zip'])
    const api = { diagnosticsReport: vi.fn(async () => ({ text })), diagnosticsArchive: vi.fn(async () => blob), diagnosticsSend: vi.fn(async () => { throw new Error('No issue tracker credential is set') }) }
    const platform = { copy: vi.fn(async () => undefined), download: vi.fn(), open: vi.fn() }
    const d = createDiagnostics(api as never, platform, 'https://tracker.invalid/new')
    await d.open()
    await d.copy()
    expect(platform.copy).toHaveBeenCalledWith(text)
    expect(d.state.status).toBe('copied')
    await d.exportZip()
    expect(platform.download).toHaveBeenCalledWith(blob, 'corvane-diagnostic.zip')
    d.openGithubIssue()
    const url = platform.open.mock.calls[0]![0] as string
    expect(url.startsWith(`https://tracker.invalid/new?title=${ISSUE_TITLE}&body=`)).toBe(true)
    const body = decodeURIComponent(url.split('&body=')[1]!)
    expect([...body.split('\n\n')[0]!].length).toBe(6000)
    expect(body.endsWith('_Le paquet complet (.zip) est joint manuellement si nécessaire._')).toBe(true)
    await d.send()
    expect(d.state.error).toBe('No issue tracker credential is set')
    expect(d.state.sending).toBe(false)
  })
  it('an empty tracker address turns the issue button off', async () => {
    const platform = { copy: vi.fn(), download: vi.fn(), open: vi.fn() }
    const d = createDiagnostics({ diagnosticsReport: async () => ({ text: 'x' }) } as never, platform, '')
    await d.open()
    d.openGithubIssue()
    expect(platform.open).not.toHaveBeenCalled()
    expect(issueUrl('https://t.invalid/new?labels=bug', 'r')).toContain('?labels=bug&title=')
  })
})

describe('small stores', () => {
  it.each<[string, string]>([['  Drums  ', 'Drums'], ['x'.repeat(50), 'x'.repeat(40)], ['   ', ''], ['é'.repeat(41), 'é'.repeat(40)]])('name %j', (input, out) => {
    expect(cleanName(input)).toBe(out)
  })
  it('asking again answers the pending zone question with false', async () => {
    const z = createZoneConfirm()
    const first = z.ask('keep', ['A'], { a: 2, b: 4 })
    const second = z.ask('erase', ['A', 'B'], { a: 1, b: 3 })
    expect(await first).toBe(false)
    expect(z.pending.value).toEqual({ mode: 'erase', tracks: ['A', 'B'], zone: { a: 1, b: 3 } })
    z.confirm()
    expect(await second).toBe(true)
    const third = z.ask('keep', [], { a: 1, b: 2 })
    z.cancel()
    expect(await third).toBe(false)
  })
  it.each<[string, { a: number; b: number } | null, string[], string, string[] | null]>([
    ['the range’s tracks', { a: 2, b: 4 }, ['A', 'B'], 'C', ['A', 'B']],
    ['the selected track without range tracks', { a: 2, b: 4 }, [], 'C', ['C']],
    ['no range', null, ['A'], 'C', null],
    ['no track', { a: 2, b: 4 }, [], '', null],
  ])('keeping or erasing acts on %s', (_, zone, range, selected, tracks) => {
    expect(zoneTargets(zone, range, selected)?.tracks ?? null).toEqual(tracks)
  })
  it.each<[number, number]>([[-0.5, 0], [0.424, 42], [0.425, 43], [2, 100], [Number.NaN, 0]])('progress %d gives %d percent', (p, pct) => {
    expect(percentOf(p)).toBe(pct)
  })
  it('a render job is polled while it runs, cancelled on request, and reported at its end', async () => {
    const states = [{ state: 'running', progress: 0.5 }, { state: 'cancelled', progress: 0.6 }]
    const api = { renderJob: vi.fn(async () => states.shift()), cancelRenderJob: vi.fn(async () => ({})) }
    const done = vi.fn()
    const waits: number[] = []
    const f = createRenderFollower(api, done, async (ms) => { waits.push(ms) })
    const following = f.follow({ id: 'j1', action: 'freeze', track: 'T', progress: 0, state: 'running' })
    await f.cancel()
    await following
    expect(api.cancelRenderJob).toHaveBeenCalledWith('j1')
    expect(api.renderJob).toHaveBeenCalledTimes(2)
    expect(waits).toEqual([300, 300])
    expect(done).toHaveBeenCalledWith(expect.objectContaining({ id: 'j1', state: 'cancelled', progress: 0.6 }))
    expect(f.job.value).toBeNull()
  })
})
