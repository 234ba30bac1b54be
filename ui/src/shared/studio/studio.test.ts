import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { currentLanguage, translate } from '../i18n/i18n'
import { isTypingTarget, keyCommand, type KeyContext, type KeyPress } from './keys'
import { EFFECT_TYPE, TRACK_TYPE, beginTrackDrag, endTrackDrag, folderDragName, isTrackDrag, readEffectDrag, setEffectDrag, trackDragName } from './drag'
import { folderMove, folderRows, instrumentLabel, isMidiFile, midiImport, nextFreeName, trackBadge } from './tracks'
import { HEIGHTS_KEY, SIDE_TAB_KEY, SIDE_WIDTH_KEY, ZOOM_KEY, resetTrackLayout, sidePanel, sideWidthLimit, trackLayout } from './layout'

const press = (key: string, more: Partial<KeyPress> = {}): KeyPress => ({ key, ...more })

describe('keyCommand', () => {
  it.each<[string, KeyPress, KeyContext, string | null, boolean?]>([
    ['Ctrl+Shift+Z', press('Z', { ctrlKey: true, shiftKey: true }), {}, 'redo', true],
    ['Ctrl+y', press('y', { ctrlKey: true }), {}, 'redo', true],
    ['Ctrl+Y', press('Y', { ctrlKey: true }), {}, null],
    ['Ctrl+Z', press('z', { ctrlKey: true }), {}, 'undo', true],
    ['Cmd+z', press('z', { metaKey: true }), {}, 'undo', true],
    ['Ctrl+Alt+C', press('c', { ctrlKey: true, altKey: true }), {}, null],
    ['Ctrl+C', press('C', { ctrlKey: true }), {}, 'copy-clips', true],
    ['Ctrl+d', press('d', { ctrlKey: true }), {}, 'duplicate-clips', true],
    ['Alt+ArrowRight', press('ArrowRight', { altKey: true }), {}, 'next-marker', true],
    ['comma', press(','), {}, 'previous-marker', true],
    ['space while typing', press(' ', { code: 'Space' }), { typing: true }, null],
    ['space', press(' ', { code: 'Space' }), {}, 'toggle-playback', true],
    ['Escape with the lap chooser while typing', press('Escape'), { lapOpen: true, typing: true }, 'close-lap-choice', false],
    ['a with the lap chooser', press('a'), { lapOpen: true }, null],
    ['F3 on an own widget', press('F3'), { ownWidget: true }, null],
    ['F3', press('F3'), {}, 'toggle-mix', true],
    ['r unknown armability', press('r'), {}, null],
    ['r not armable', press('R'), { trackArmed: false }, 'arm-hint', true],
    ['r armed', press('r'), { armed: true, trackArmed: false }, 'punch', false],
    ['Alt+r', press('r', { altKey: true }), { armed: true }, null],
    ['c', press('c'), {}, 'cut', false],
    ['m', press('M'), {}, 'new-marker', true],
    ['Backspace', press('Backspace'), {}, 'delete-clip', false],
    ['Escape with help', press('Escape'), { helpOpen: true, transportBusy: true }, 'close-help', false],
    ['Escape with a menu', press('Escape'), { menuOpen: true }, 'close-menu', false],
    ['Escape while playing', press('Escape'), { transportBusy: true, toolActive: true }, 'stop', false],
    ['Escape with a tool', press('Escape'), { toolActive: true, focusActive: true }, 'reset-tool', false],
    ['Escape in focus', press('Escape'), { focusActive: true }, 'exit-focus', false],
    ['Escape', press('Escape'), {}, 'clear-selection', false],
    ['F4 belongs to the side panel', press('F4'), {}, null],
  ])('%s', (_, event, context, command, prevent) => {
    const result = keyCommand(event, context)
    expect(result?.command ?? null).toBe(command)
    if (command) expect(result!.preventDefault).toBe(prevent)
  })

  it('knows typing targets', () => {
    const editable = document.createElement('div')
    editable.setAttribute('contenteditable', 'true')
    expect(['input', 'textarea', 'select'].map((t) => isTypingTarget(document.createElement(t)))).toEqual([true, true, true])
    expect([isTypingTarget(editable), isTypingTarget(document.createElement('button')), isTypingTarget(null)]).toEqual([true, false, false])
  })
})

function transfer(data: Record<string, string> = {}) {
  const store = new Map(Object.entries(data))
  return {
    dataTransfer: {
      get types() { return [...store.keys()] },
      getData: (t: string) => store.get(t) ?? '',
      setData: (t: string, v: string) => { store.set(t, v) },
      effectAllowed: 'all',
      files: [] as unknown as FileList,
    } as unknown as DataTransfer,
  }
}

describe('drag types', () => {
  afterEach(() => endTrackDrag())

  it('writes and reads effect payloads, refusing anything without a kind', () => {
    const event = transfer()
    setEffectDrag(event, { kind: 'eq', preset: 'Warm' })
    expect(event.dataTransfer.effectAllowed).toBe('copy')
    expect(readEffectDrag(event)).toEqual({ kind: 'eq', preset: 'Warm' })
    expect.soft(readEffectDrag(transfer({ [EFFECT_TYPE]: '[1]' }))).toBeNull()
    expect(readEffectDrag(transfer({ [EFFECT_TYPE]: '{"preset":"x"}' }))).toBeNull()
    expect(readEffectDrag(transfer({ [EFFECT_TYPE]: '{bad' }))).toBeNull()
  })

  it('falls back to the page holder when the data is hidden', () => {
    expect(trackDragName(transfer({ [TRACK_TYPE]: 'Voix' }))).toBe('Voix')
    expect(isTrackDrag(transfer())).toBe(false)
    beginTrackDrag('folder', 'Cordes')
    expect([isTrackDrag(transfer()), folderDragName(transfer())]).toEqual([false, 'Cordes'])
  })
})

describe('track list', () => {
  it('names, badges and instrument labels', () => {
    expect(nextFreeName(['Piste 1', 'Piste 3'], 'Piste')).toBe('Piste 2')
    expect([trackBadge('instrument', 2), trackBadge('bus', 2), trackBadge('audio', 2), trackBadge('audio', 1)]).toEqual(['MIDI', 'BUS', 'St', 'M'])
    currentLanguage.value = 'fr'
    expect(instrumentLabel('builtin', translate)).toBe('Synthé intégré')
    expect(instrumentLabel('', translate)).toBe('Synthé intégré')
    expect(instrumentLabel('C:\\VST3\\Dexed.vst3', translate)).toBe('Dexed')
    expect(instrumentLabel('/usr/lib/vst3/Surge XT.vst3', translate)).toBe('Surge XT')
  })

  it('gives a folder row per run of members and hides collapsed members', () => {
    const tracks = [{ name: 'A', folder: 'F' }, { name: 'B' }, { name: 'C', folder: 'F' }]
    const label = (rows: ReturnType<typeof folderRows>) => rows.map((r) => (r.type === 'folder' ? `F${r.count}` : `${r.track.name}${r.visualIndex}`))
    expect(label(folderRows(tracks, new Set()))).toEqual(['F2', 'A0', 'B1', 'F2', 'C2'])
    const collapsed = new Set(['F', 'Gone'])
    expect(label(folderRows(tracks, collapsed))).toEqual(['F2', 'B0', 'F2'])
    expect([...collapsed]).toEqual(['F'])
  })

  it.each([
    ['before a folder', { type: 'folder', name: 'G' }, true, { memberIds: ['a1', 'a2'], beforeId: 'g1' }],
    ['after a folder', { type: 'folder', name: 'G' }, false, { memberIds: ['a1', 'a2'], afterId: 'g2' }],
    ['after a track', { type: 'track', name: 'X' }, false, { memberIds: ['a1', 'a2'], afterId: 'x' }],
    ['an unknown track', { type: 'track', name: 'Nope' }, true, null],
  ] as const)('folderMove %s', (_, target, before, move) => {
    const tracks = [
      { name: 'A1', id: 'a1', folder: 'F' }, { name: 'G1', id: 'g1', folder: 'G' }, { name: 'A2', id: 'a2', folder: 'F' },
      { name: 'G2', id: 'g2', folder: 'G' }, { name: 'X', id: 'x' },
    ]
    expect(folderMove(tracks, 'F', target, before)).toEqual(move)
    expect(folderMove(tracks, 'Empty', target, before)).toBeNull()
  })

  it.each([['Song.MID', true], ['a.midi', true], ['song.midi.txt', false], ['mid', false]])('isMidiFile(%s)', (name, yes) =>
    expect(isMidiFile({ name })).toBe(yes))

  it('imports MIDI drops at bar − 1 and reports failures', async () => {
    currentLanguage.value = 'en'
    const shown: string[] = []
    const applied: unknown[] = []
    const api = {
      importMidi: vi.fn(async (_s: string, _t: string, file: File, bar?: number) => {
        if (file.name === 'bad.mid') throw new Error('broken file')
        return { clip: 1, position_bar: bar, notes: 2 }
      }),
      setInstrument: vi.fn(async () => ({ tracks: [] })),
      session: vi.fn(async (song: string) => ({ song, tracks: [{ name: 'Keys', midi_clips: [{}] }] })),
    }
    const imports = midiImport(api, () => 'S', () => 'Piano', (s) => applied.push(s), (m) => shown.push(m))
    const files = [new File([''], 'a.mid'), new File([''], 'notes.txt'), new File([''], 'bad.mid')]
    await imports.dropOn('Keys', { dataTransfer: { files } as unknown as DataTransfer }, 0.5)
    expect(api.importMidi.mock.calls.map((c) => [c[1], c[2].name, c[3]])).toEqual([['Keys', 'a.mid', 0], ['Keys', 'bad.mid', 0]])
    expect(shown).toEqual(['MIDI file “a.mid” imported', 'Error: broken file'])
    await imports.onFileChange(new File([''], 'b.mid'))
    expect(api.importMidi.mock.calls[2]![1]).toBe('Piano')
    // What is applied is the session read after each import, never the import's own answer.
    expect(applied).toEqual([1, 2].map(() => ({ song: 'S', tracks: [{ name: 'Keys', midi_clips: [{}] }] })))
  })
})

describe('layout storage', () => {
  beforeEach(() => {
    localStorage.clear()
    resetTrackLayout()
  })

  it('draws stored heights zoomed and stores drags unzoomed', () => {
    localStorage.setItem(HEIGHTS_KEY, JSON.stringify({ 'S\u0001V': 100 }))
    localStorage.setItem(ZOOM_KEY, JSON.stringify({ S: 1.5 }))
    const layout = trackLayout()
    expect(layout.heightOf('S', 'V')).toBe(150)
    layout.startResize(new PointerEvent('pointerdown', { clientY: 200 }), 'S', 'V', 150)
    window.dispatchEvent(new PointerEvent('pointermove', { clientY: 230 }))
    window.dispatchEvent(new PointerEvent('pointerup'))
    expect(JSON.parse(localStorage.getItem(HEIGHTS_KEY)!)['S\u0001V']).toBe(120)
    expect(layout.resizing.value).toBe(false)
    layout.reset('S', 'V')
    expect(layout.heightOf('S', 'V')).toBe(132)
  })

  it('clamps zoom, focus and other heights', () => {
    const layout = trackLayout()
    layout.setZoom('S', 9)
    expect(layout.zoomOf('S')).toBe(4)
    layout.setZoom('S', 1.234)
    expect(layout.zoomOf('S')).toBe(1.23)
    layout.setZoom('S', Number.NaN)
    expect(layout.zoomOf('S')).toBe(1.23)
    layout.setZoom('S', 1)
    expect(layout.heightOf('S', 'V')).toBe(88)
    layout.setViewport(500.4, false, 1000)
    expect(layout.heightOf('S', 'V', true)).toBe(350)
    layout.setViewport(200, true, -5)
    expect([layout.heightOf('S', 'V', true), layout.heightOf('S', 'W'), layout.viewport.width]).toEqual([260, 58, 0])
  })

  it.each([
    ['broken JSON', '{', 88],
    ['an array', '[1]', 88],
    ['a text height', '{"S\\u0001V":"tall"}', 88],
  ])('ignores %s', (_, stored, height) => {
    localStorage.setItem(HEIGHTS_KEY, stored)
    localStorage.setItem(ZOOM_KEY, '"x"')
    expect(trackLayout().heightOf('S', 'V')).toBe(height)
  })

  it.each([[600, 260], [1000, 480], [800, 380]])('a window %s px wide limits the side panel to %s px', (w, limit) =>
    expect(sideWidthLimit(w)).toBe(limit))

  it('reads the side panel from storage, replacing unknown tabs, and handles its keys', () => {
    localStorage.setItem(SIDE_TAB_KEY, '"mixer"')
    localStorage.setItem(SIDE_WIDTH_KEY, 'junk')
    Object.defineProperty(window, 'innerWidth', { value: 1200, configurable: true })
    const scope = effectScope()
    const panel = scope.run(() => sidePanel(true))!
    expect([panel.tab.value, panel.width.value, panel.open.value]).toEqual(['effects', 300, false])
    panel.onResizeKey(new KeyboardEvent('keydown', { key: 'ArrowLeft' }))
    expect(panel.width.value).toBe(320)
    panel.setWidth(9999)
    expect(localStorage.getItem(SIDE_WIDTH_KEY)).toBe('480')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F4' }))
    expect(panel.open.value).toBe(true)
    panel.openTab('previews')
    expect(localStorage.getItem(SIDE_TAB_KEY)).toBe('"previews"')
    Object.defineProperty(window, 'innerWidth', { value: 600, configurable: true })
    window.dispatchEvent(new Event('resize'))
    expect(panel.width.value).toBe(260)
    scope.stop()
  })
})
