import { describe, expect, it } from 'vitest'
import { createPitchEditor, type PitchApi, type PitchContext } from './pitch_model'
import {
  barTicks, centsValue, correctionTo, curveStrokes, deviation, editList, macroTarget, noteBox, noteKey, noteName,
  pitchWindow, snapPitch, storeCorrection, type ClipEdits, type PitchAnalysis, type PitchNote,
} from './pitch_rules'

const note = (start_s: number, midi: number, target_midi = Math.round(midi), duration_s = 0.5): PitchNote => ({
  start_s, duration_s, midi, cents: Math.round((midi - target_midi) * 1000) / 10, target_midi, out_of_scale: false, edit_cents: 0,
})
const analysis = (notes: PitchNote[], key = 0, scale = 'chromatic'): PitchAnalysis => ({
  position_s: 0, duration_s: 4, fps: 100, curve: [], notes, key, scale,
})

interface Call { op: string; clip?: number; args: unknown[] }

function rig(analyses: Record<number, PitchAnalysis>, options: { saveDelays?: number[]; failApply?: number; failSave?: boolean } = {}) {
  const calls: Call[] = []
  let saveCount = 0
  const delays = options.saveDelays ?? []
  const transport = { busy: false, position_s: 0 }
  let startBar = 1
  const api: PitchApi = {
    pitchAnalysis: async (_s, _t, clip) => {
      calls.push({ op: 'analysis', clip, args: [] })
      const a = analyses[clip]
      if (!a) throw new Error('no analysis')
      return structuredClone(a)
    },
    pitchArm: async (_s, _t, clip) => { calls.push({ op: 'arm', clip, args: [] }) },
    pitchSave: async (_s, _t, clip, key, scale, edits) => {
      const i = saveCount++
      calls.push({ op: 'save', clip, args: [key, scale, edits] })
      if (options.failSave) throw new Error('session.broken')
      await new Promise((r) => setTimeout(r, delays[i] ?? 0))
      calls.push({ op: 'saved', clip, args: [i] })
      return { ...analyses[clip]!, notes: analyses[clip]!.notes.map((n) => ({ ...n, edit_cents: i })) }
    },
    pitchLive: async (_s, _t, clip, bypass) => { calls.push({ op: 'live', clip, args: [bypass] }) },
    pitchApply: async (_s, _t, clip, edits) => {
      calls.push({ op: 'apply', clip, args: [edits] })
      if (clip === options.failApply) throw new Error('disk full')
    },
    play: async (r) => { calls.push({ op: 'play', args: [r] }); transport.busy = true; return { busy: true, mode: 'playing' } },
    stop: async () => { calls.push({ op: 'stop', args: [] }); transport.busy = false; return { busy: false } },
  }
  const ctx: PitchContext = {
    song: 'demo', track: 'Voice', opened: 1,
    clips: () => Object.keys(analyses).map(Number).map((n) => ({ n, name: '', from_bar: 1 + (n - 1) * 2, to_bar: 3 + (n - 1) * 2 })),
    transport: () => transport, startBar: () => startBar, setStartBar: (b) => { startBar = b },
    metronome: () => false, snapping: () => 'beat', barFromSeconds: (s) => s / 2 + 1, barToSeconds: (b) => (b - 1) * 2,
    run: async (task) => { try { return await task() } catch { return undefined } },
  }
  const editor = createPitchEditor(api, ctx)
  return { editor, calls, transport, startBar: () => startBar }
}

describe('corrections', () => {
  it.each([
    { p: 60.4, midi: 60, stored: 40 },
    { p: 60.0004, midi: 60, stored: undefined },
    { p: 59.1234, midi: 60, stored: -87.7 },
    { p: 61, midi: 60.3, stored: 70 },
  ])('bringing $midi to $p stores $stored', ({ p, midi, stored }) => {
    const edits: ClipEdits = {}
    storeCorrection(edits, '0', correctionTo(p, midi))
    expect(edits['0']).toBe(stored)
  })
  it.each([
    { text: '25', cents: 25 }, { text: '-250', cents: -100 }, { text: 'abc', cents: 0 }, { text: '', cents: 0 }, { text: '12,5', cents: 12.5 },
  ])('a cents text $text counts as $cents', ({ text, cents }) => expect(centsValue(text)).toBe(cents))
  it.each([
    { residual: 9.4, key: 'pitch.in_tune', cents: 9 }, { residual: 12.6, key: 'pitch.too_high', cents: 13 }, { residual: -40, key: 'pitch.too_low', cents: 40 },
  ])('residual $residual reads $key', ({ residual, key, cents }) => expect(deviation(residual)).toEqual({ key, cents }))
  it('names notes and their octave', () => {
    const names = ['C', 'C♯', 'D', 'E♭', 'E', 'F', 'F♯', 'G', 'A♭', 'A', 'B♭', 'B']
    const t = (k: string) => names[Number(k.split('.')[1])]!
    expect([60, 61.4, 69, 71.6, 23].map((p) => noteName(p, t))).toEqual(['C4', 'C♯4', 'A4', 'C5', 'B0'])
  })
})

describe('snapping', () => {
  it.each([
    { p: 60.4, snap: 'scale', root: 2, scale: 'major', to: 61 },
    { p: 60.4, snap: 'chromatic', root: 2, scale: 'major', to: 60 },
    { p: 60.5, snap: 'chromatic', root: 2, scale: 'major', to: 61 },
    { p: 60.4, snap: 'free', root: 2, scale: 'major', to: 60.4 },
    { p: 66, snap: 'scale', root: 0, scale: 'major', to: 67 },
  ] as const)('$p with $snap snap in $root $scale gives $to', ({ p, snap, root, scale, to }) => expect(snapPitch(p, snap, root, scale)).toBe(to))

  it('a drag snaps to the scale, records one step and saves on release', async () => {
    const { editor, calls } = rig({ 1: analysis([note(0, 60.1)], 2, 'major') })
    editor.open()
    await editor.idle()
    editor.begin()
    editor.drag(1, '0', 60.2)
    editor.drag(1, '0', 60.4)
    await editor.commit(1)
    expect(editor.state.edits[1]).toEqual({ 0: 90 })
    expect(editor.state.undo).toHaveLength(1)
    expect(calls.filter((c) => c.op === 'save').map((c) => c.args)).toEqual([[2, 'major', [{ start_s: 0, duration_s: 0.5, cents: 90 }]]])
  })
})

describe('pitch window, ticks, curve and boxes', () => {
  it.each([
    { centre: 62, span: 19, low: 53, high: 72 }, { centre: 2, span: 19, low: 0, high: 19 }, { centre: 126, span: 19, low: 108, high: 127 },
  ])('centre $centre gives $low..$high', ({ centre, span, low, high }) => expect(pitchWindow(centre, span)).toEqual({ low, high }))
  it.each([
    { from: 0.5, to: 5.2, px: 24, ticks: [1, 5] }, { from: 3.2, to: 6, px: 100, ticks: [3, 4, 5, 6] },
  ])('bars $from..$to at $px px a bar tick $ticks', ({ from, to, px, ticks }) => expect(barTicks(from, to, px)).toEqual(ticks))
  it.each([
    { pause: 0.2, strokes: 1 }, { pause: 0.5, strokes: 2 }, { pause: 0.3, strokes: 1 }, { pause: 0.31, strokes: 2 },
  ])('a pause of $pause s in a 100 fps curve gives $strokes stroke(s)', ({ pause, strokes }) => {
    const curve: (number | null)[] = Array.from({ length: 200 }, () => 60)
    const gap = Math.round(pause * 100)
    for (let i = 50; i < 50 + gap; i++) curve[i] = null
    expect(curveStrokes(curve, 100, 0, 199)).toHaveLength(strokes)
  })
  it('draws only the frames of the window', () => {
    const curve = Array.from({ length: 30000 }, () => 60)
    const strokes = curveStrokes(curve, 100, 1000, 1500)
    expect(strokes).toHaveLength(1)
    expect([strokes[0]![0], strokes[0]!.at(-1), strokes[0]!.length]).toEqual([1000, 1500, 501])
  })
  it.each([
    { left: 10, end: 15, pitch: 60, width: 12 }, { left: 10, end: 100, pitch: 62, width: 90 },
  ])('a note from $left to $end is $width px wide', ({ left, end, pitch, width }) => {
    const box = noteBox(left, end, pitch, 380, 53, 72)
    expect(box.width).toBe(width)
    expect(box.height).toBeCloseTo(Math.max(10, (380 / 19) * 0.82))
    expect(box.y).toBeCloseTo(((72 - pitch) / 19) * 380)
  })
})

describe('macros', () => {
  it.each([
    { current: 59.6, target: 60, s: 50, force: false, to: 59.8 },
    { current: 59.6, target: 60, s: 150, force: false, to: 60 },
    { current: 59.6, target: 60, s: Number.NaN, force: false, to: 59.6 },
    { current: 59.6, target: 60, s: 0, force: true, to: 60 },
  ])('$current → $target at $s % (force $force) gives $to', ({ current, target, s, force, to }) => expect(macroTarget(current, target, s, force)).toBeCloseTo(to, 9))

  it('a macro at 50 % moves a note 40 cents flat to 20 cents flat; snap all tunes every clip', async () => {
    const { editor, calls } = rig({ 1: analysis([note(0, 59.6, 60), note(1, 62.3, 62)]), 2: analysis([note(0.5, 64.25, 64)]) })
    editor.open()
    await editor.idle()
    await editor.macro(50, false, 'clip')
    expect(editor.residual(1, editor.state.analyses[1]!.notes[0]!)).toBeCloseTo(-20, 6)
    expect(editor.state.analyses[2]).toBeTruthy() // loaded as a neighbour
    await editor.snapAll()
    expect(editor.state.edits).toEqual({ 1: { 0: 40, 1000: -30 }, 2: { 500: -25 } })
    expect(editor.state.undo).toHaveLength(2)
    expect(calls.filter((c) => c.op === 'save').map((c) => c.clip)).toEqual([1, 1, 2])
    await editor.reset()
    expect(editor.hasEdits.value).toBe(false)
  })
})

describe('undo', () => {
  it('keeps fifty steps, drops the oldest and saves the clips it touches again', async () => {
    const { editor, calls } = rig({ 1: analysis([note(0, 60.2)]) })
    editor.open()
    await editor.idle()
    for (let i = 1; i <= 51; i++) await editor.setCents({ clip: 1, key: '0' }, i)
    expect(editor.state.undo).toHaveLength(50)
    expect(editor.state.undo[0]!.changes).toEqual({ 1: { 0: -19 } }) // the step before cents 2; the first one is gone
    await editor.undo()
    expect(editor.state.edits[1]).toEqual({ 0: 30 })
    expect(editor.state.redo).toHaveLength(1)
    await editor.redo()
    expect(editor.state.edits[1]).toEqual({ 0: 31 })
    expect(calls.filter((c) => c.op === 'save').slice(-2).map((c) => (c.args[2] as { cents: number }[])[0]!.cents)).toEqual([30, 31])
    await editor.setCents({ clip: 1, key: '0' }, 0)
    expect(editor.state.redo).toHaveLength(0)
  })
})

describe('save order', () => {
  it('two quick changes of a clip send two saves in order; only the second answer is adopted', async () => {
    const { editor, calls } = rig({ 1: analysis([note(0, 60.2)]) }, { saveDelays: [30, 0] })
    editor.open()
    await editor.idle()
    const first = editor.setCents({ clip: 1, key: '0' }, 5)
    const second = editor.setCents({ clip: 1, key: '0' }, 10)
    await Promise.all([first, second])
    expect(calls.filter((c) => c.op === 'save' || c.op === 'saved').map((c) => c.op + (c.op === 'saved' ? c.args[0] : ''))).toEqual(['save', 'saved0', 'save', 'saved1'])
    expect(editor.state.analyses[1]!.notes[0]!.edit_cents).toBe(1)
    expect(editor.state.busy).toBe('')
  })

  it('a save while bypassed tells the engine to play the corrections again first', async () => {
    const { editor, calls } = rig({ 1: analysis([note(0, 60.2)]) })
    editor.open()
    await editor.idle()
    await editor.toggleBypass()
    expect(editor.state.bypass).toBe(true)
    await editor.setCents({ clip: 1, key: '0' }, 0)
    const ops = calls.filter((c) => c.op === 'live' || c.op === 'save').map((c) => `${c.op}:${c.args[0]}`)
    expect(ops).toEqual(['live:true', 'live:false', 'save:0'])
    expect(editor.state.bypass).toBe(false)
  })

  it('a failed save shows its message and keeps the working edits', async () => {
    const { editor } = rig({ 1: analysis([note(0, 60.2)]) }, { failSave: true })
    editor.open()
    await editor.idle()
    await editor.setCents({ clip: 1, key: '0' }, 12)
    expect(editor.state.message).toBe('session.broken')
    expect(editor.state.edits[1]).toEqual({ 0: -8 })
    expect(editor.statusText.value).toBe('session.broken')
  })
})

describe('loading and selection', () => {
  it('loads the opened clip first, then the clips of the window and one on each side', async () => {
    const { editor, calls } = rig({ 1: analysis([note(0, 60)]), 2: analysis([note(0, 62)]), 3: analysis([note(0, 64)]), 4: analysis([note(0, 65)]) })
    editor.state.window = { from: 0, to: 1 }
    editor.open()
    await editor.idle()
    expect(calls.filter((c) => c.op === 'analysis').map((c) => c.clip)).toEqual([1, 2])
    expect(calls.find((c) => c.op === 'arm')?.clip).toBe(1)
    editor.setWindow(9, 10)
    await editor.idle()
    expect(calls.filter((c) => c.op === 'analysis').map((c) => c.clip)).toEqual([1, 2, 3, 4])
    expect(editor.state.centre).toBe(60)
  })

  it('an analysis failure stores the error and the clip reads error', async () => {
    const { editor } = rig({ 1: analysis([note(0, 60)]), 2: undefined as unknown as PitchAnalysis })
    editor.setWindow(0, 8)
    editor.open()
    await editor.idle()
    expect(editor.clipState(1)).toBe('ready')
    expect(editor.clipState(2)).toBe('error')
    expect(editor.state.errors[2]).toContain('no analysis')
  })

  it('takes the key of the opened clip, selects its first note and re-saves a clip in another key', async () => {
    const { editor, calls } = rig({ 1: analysis([note(0.25, 57.3, 57)], 9, 'minor'), 2: analysis([note(0, 62)], 0, 'chromatic') })
    editor.open()
    await editor.idle()
    expect([editor.state.root, editor.state.scale]).toEqual([9, 'minor'])
    expect(editor.state.selected).toEqual({ clip: 1, key: noteKey(0.25) })
    await editor.loadAll()
    await new Promise((r) => setTimeout(r, 5))
    expect(calls.filter((c) => c.op === 'save').map((c) => [c.clip, c.args[0], c.args[1]])).toEqual([[2, 9, 'minor']])
  })

  it.each([
    { presses: [['a', false], ['b', true]], multi: ['a', 'b'] },
    { presses: [['a', false], ['b', true], ['a', true]], multi: ['b'] },
    { presses: [['a', false], ['b', false]], multi: ['b'] },
  ] as const)('presses $presses select $multi', async ({ presses, multi }) => {
    const keys: Record<string, string> = { a: '0', b: '1000' }
    const { editor } = rig({ 1: analysis([note(0, 60), note(1, 62)]) })
    for (const [k, additive] of presses) editor.select(1, keys[k]!, additive)
    expect(editor.state.multi.map((r) => r.key)).toEqual(multi.map((k) => keys[k]))
  })

  it('tune it brings every selected note to its target in one step; escape keeps one note', async () => {
    const { editor } = rig({ 1: analysis([note(0, 60.3), note(1, 61.8)]) })
    editor.open()
    await editor.idle()
    editor.selectClip(1)
    expect(editor.allInTune.value).toBe(false)
    await editor.tune()
    expect(editor.state.edits[1]).toEqual({ 0: -30, 1000: 20 })
    expect(editor.allInTune.value).toBe(true)
    expect(editor.state.undo).toHaveLength(1)
    await editor.raw()
    expect(editor.state.edits[1]).toEqual({})
    expect(editor.escape()).toBe(true)
    expect(editor.state.multi).toHaveLength(1)
  })
})

describe('apply and playback', () => {
  it('applies each touched clip in order and stops at a failure', async () => {
    const { editor, calls } = rig({ 1: analysis([note(0, 60.3)]), 2: analysis([note(0, 61.8)]), 3: analysis([note(0, 62.2)]) }, { failApply: 2 })
    editor.setWindow(0, 8)
    editor.open()
    await editor.idle()
    await editor.snapAll()
    await editor.apply()
    expect(calls.filter((c) => c.op === 'apply').map((c) => c.clip)).toEqual([1, 2])
    expect(editor.state.message).toBe('disk full')
    expect(editor.state.busy).toBe('')
    expect(editList(editor.state.analyses[1], editor.state.edits[1])).toEqual([{ start_s: 0, duration_s: 0.5, cents: -30 }])
  })

  it('plays from the cursor, keeps the stop position and stops on close', async () => {
    let clock = 1000
    const r = rig({ 1: analysis([note(0, 60)]), 2: analysis([note(0, 62)]) })
    const editor = createPitchEditor(
      { pitchAnalysis: async () => analysis([]), pitchArm: async () => undefined, pitchSave: async () => ({}), pitchLive: async () => undefined, pitchApply: async () => undefined,
        play: async () => { r.transport.busy = true; return { busy: true } }, stop: async () => { r.transport.busy = false; return { busy: false } } },
      { song: 'demo', track: 'Voice', opened: 1, clips: () => [{ n: 1, from_bar: 1, to_bar: 3 }, { n: 2, from_bar: 3, to_bar: 5 }], transport: () => r.transport,
        startBar: () => 1, setStartBar: () => undefined, metronome: () => true, snapping: () => 'beat', barFromSeconds: (s) => s / 2 + 1, barToSeconds: (b) => (b - 1) * 2,
        run: async (t) => t(), now: () => clock },
    )
    editor.placeCursor(-3, false)
    expect(editor.state.cursor).toBe(0)
    editor.placeCursor(99, false)
    expect(editor.state.cursor).toBe(8)
    editor.placeCursor(1.5, false)
    await editor.play()
    clock += 250
    expect(editor.shownPosition()).toBeCloseTo(1.75)
    clock += 1000
    expect(editor.shownPosition()).toBeCloseTo(1.9)
    await editor.close()
    expect(r.transport.busy).toBe(false)
    expect(editor.state.cursor).toBeCloseTo(1.9)
  })
})
