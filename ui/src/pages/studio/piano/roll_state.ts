// The piano roll's editor state without its view: the working clips and the selection, the
// gestures on notes, the clipboard, the keyboard and the saves. Every change is saved at once as a
// whole-clip edit; the answers come back as the session that the owner applies.
import { ref, shallowRef } from 'vue'
import { clampNote, type MidiNote } from '@/shared/music/notes'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import {
  applyDrag, beginDrag, clipAt, copyNotes, findKeys, keyOf, marqueeHits, noteAt, pastedNotes, pasteTarget, plainNote, snapStep,
  transposeShift, workingClip, type ClipboardNote, type DragInput, type DragKind, type NoteDrag, type NoteKey, type Rect, type RollClip,
  type RollNote, type WorkingClip,
} from './note_rules'

export interface RollApi {
  writeMidiNotes(song: string, track: string, clip: number, notes: MidiNote[], length_bars?: number): Promise<unknown>
  quantizeMidiClips(song: string, clips: { track: string; n: number }[], grid: string): Promise<unknown>
  previewNote(song: string, track: string, pitch: number, velocity?: number, duration_ms?: number): Promise<unknown>
}

export interface RollSource {
  song(): string
  track(): string
  beatsPerBar(): number
  snapping(): string
  startBar(): number
}

/** The notes copied by any piano roll of the page. */
export const rollClipboard = shallowRef<ClipboardNote[]>([])

const byStartThenPitch = (a: RollNote, b: RollNote) => a.start_beat - b.start_beat || a.pitch - b.pitch
const sorted = (notes: RollNote[]) => [...notes].sort(byStartThenPitch)

export interface KeyInput { key: string; ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean; altKey?: boolean }

export function createPianoRoll(api: RollApi, source: RollSource, onChanged: (session: unknown) => void) {
  const clips = shallowRef<WorkingClip[]>([])
  const selected = shallowRef<Set<number>>(new Set())
  const status = ref('')
  const noteLength = ref(0.5)
  let remembered: NoteKey[] = []
  let latest: readonly RollClip[] = []
  let pendingRebuild = false
  let saving = 0
  let drag: NoteDrag | null = null
  const dragging = ref(false)
  let chain: Promise<void> = Promise.resolve()
  const generations = new Map<number, number>()

  const b = () => Math.max(1, source.beatsPerBar())
  const clipOf = (n: number) => clips.value.find((c) => c.n === n)
  const select = (ids: Iterable<number>) => { selected.value = new Set(ids) }
  const selectedKeys = (): NoteKey[] => clips.value.flatMap((c) => c.notes.filter((n) => selected.value.has(n.id)).map((n) => keyOf(c.n, n)))

  /** New working clips from the session's clips; kept for later while a gesture or a save runs. */
  function rebuild(next: readonly RollClip[]): void {
    latest = next
    if (drag || saving > 0) {
      pendingRebuild = true
      return
    }
    pendingRebuild = false
    const keys = selected.value.size ? selectedKeys() : remembered
    clips.value = next.map((c) => workingClip(c, source.track(), b()))
    const found = findKeys(clips.value, keys)
    remembered = found.size ? [] : keys
    select(found)
  }

  function replaceClip(clip: WorkingClip): void {
    clips.value = clips.value.map((c) => (c.n === clip.n ? clip : c))
  }

  /** Saves a clip as it stands now; saves run one after another. */
  function save(n: number): Promise<void> {
    const clip = clipOf(n)
    if (!clip) return chain
    const notes = sorted(clip.notes.map((note) => ({ ...clampNote(note, clip.beats), id: note.id })))
    const lengthBars = clip.lengthBars
    const generation = (generations.get(n) ?? 0) + 1
    generations.set(n, generation)
    saving += 1
    chain = chain.then(async () => {
      try {
        const session = await api.writeMidiNotes(source.song(), source.track(), n, notes.map(plainNote), lengthBars)
        const current = clipOf(n)
        if (current && !drag && generations.get(n) === generation) replaceClip({ ...current, notes })
        status.value = translate('piano.saved')
        onChanged(session)
      } catch (failure) {
        status.value = errorMessage(failure)
        pendingRebuild = false
      } finally {
        saving -= 1
        if (saving === 0 && pendingRebuild) rebuild(latest)
      }
    })
    return chain
  }

  const saveAll = (numbers: Iterable<number>) => Promise.all([...new Set(numbers)].map(save)).then(() => undefined)

  function audition(pitch: number): void {
    void api.previewNote(source.song(), source.track(), pitch, 100, 600).catch(() => undefined)
  }

  // Pointer gestures.
  function addAt(beat: number, pitch: number): Promise<void> {
    const clip = clipAt(clips.value, beat)
    if (!clip) return Promise.resolve()
    const note = noteAt(clip, beat, pitch, snapStep(source.snapping(), b()), noteLength.value)
    replaceClip({ ...clip, notes: sorted([...clip.notes, note]) })
    select([note.id])
    return save(clip.n)
  }

  function selectRect(rect: Rect, ppb: number, rowHeight: number): void {
    select(marqueeHits(clips.value, rect, ppb, rowHeight))
  }

  function toggle(id: number): void {
    const next = new Set(selected.value)
    if (next.has(id)) next.delete(id)
    else next.add(id)
    select(next)
  }

  /** A press on a note: it becomes the selection unless already in it, is heard, and a drag starts. */
  function press(id: number, kind: DragKind): boolean {
    if (!selected.value.has(id)) select([id])
    const note = clips.value.flatMap((c) => c.notes).find((n) => n.id === id)
    if (note) audition(note.pitch)
    drag = beginDrag(kind, clips.value, selected.value, id)
    dragging.value = !!drag
    return !!drag
  }

  let before: WorkingClip[] = []
  function moveDrag(input: Omit<DragInput, 'step'>, fine: boolean): void {
    if (!drag) return
    if (!before.length) before = clips.value
    const step = fine ? 1 / 96 : snapStep(source.snapping(), b())
    clips.value = applyDrag(before, drag, { ...input, step }, b())
  }

  function endDrag(cancelled = false): Promise<void> {
    const d = drag
    drag = null
    dragging.value = false
    const touched = d ? [...d.clips.keys()] : []
    const moved = before.length > 0
    if (cancelled && moved) clips.value = before
    before = []
    if (!d || cancelled || !moved) {
      if (pendingRebuild && saving === 0) rebuild(latest)
      return Promise.resolve()
    }
    clips.value = clips.value.map((c) => (touched.includes(c.n) ? { ...c, notes: sorted(c.notes) } : c))
    return saveAll(touched)
  }

  function deleteNote(id: number): Promise<void> {
    const clip = clips.value.find((c) => c.notes.some((n) => n.id === id))
    if (!clip) return Promise.resolve()
    replaceClip({ ...clip, notes: clip.notes.filter((n) => n.id !== id) })
    if (selected.value.has(id)) toggle(id)
    return save(clip.n)
  }

  function deleteSelection(): Promise<void> {
    const losing = clips.value.filter((c) => c.notes.some((n) => selected.value.has(n.id))).map((c) => c.n)
    if (!losing.length) return Promise.resolve()
    clips.value = clips.value.map((c) => (losing.includes(c.n) ? { ...c, notes: c.notes.filter((n) => !selected.value.has(n.id)) } : c))
    select([])
    return saveAll(losing)
  }

  function copy(): void {
    if (!selected.value.size) return
    rollClipboard.value = copyNotes(clips.value, selected.value)
    status.value = translate('piano.copied', { count: rollClipboard.value.length })
  }

  function paste(): Promise<void> {
    const board = rollClipboard.value
    if (!board.length || !clips.value.length) return Promise.resolve()
    const beat = (source.startBar() - 1) * b()
    const clip = pasteTarget(clips.value, beat)!
    const notes = pastedNotes(clip, beat, board)
    replaceClip({ ...clip, notes: sorted([...clip.notes, ...notes]) })
    select(notes.map((n) => n.id))
    status.value = translate('piano.pasted', { count: notes.length })
    return save(clip.n)
  }

  function transpose(wanted: number): Promise<void> {
    const picked = clips.value.flatMap((c) => c.notes.filter((n) => selected.value.has(n.id)))
    const shift = transposeShift(picked.map((n) => n.pitch), wanted)
    if (shift === 0) return Promise.resolve()
    const changed = clips.value.filter((c) => c.notes.some((n) => selected.value.has(n.id))).map((c) => c.n)
    clips.value = clips.value.map((c) => (changed.includes(c.n)
      ? { ...c, notes: sorted(c.notes.map((n) => (selected.value.has(n.id) ? { ...n, pitch: n.pitch + shift } : n))) }
      : c))
    return saveAll(changed)
  }

  /** The velocity lane's drag: the note changes at once, and is saved on release. */
  function setVelocity(id: number, velocity: number): void {
    const clip = clips.value.find((c) => c.notes.some((n) => n.id === id))
    if (!clip) return
    replaceClip({ ...clip, notes: clip.notes.map((n) => (n.id === id ? { ...n, velocity: Math.min(127, Math.max(1, Math.round(velocity))) } : n)) })
  }
  function commitVelocity(id: number): Promise<void> {
    const clip = clips.value.find((c) => c.notes.some((n) => n.id === id))
    return clip ? save(clip.n) : Promise.resolve()
  }

  async function quantize(): Promise<void> {
    if (!clips.value.length) return
    try {
      const session = await api.quantizeMidiClips(source.song(), clips.value.map((c) => ({ track: source.track(), n: c.n })), source.snapping())
      status.value = translate('piano.quantized')
      onChanged(session)
    } catch (failure) {
      status.value = errorMessage(failure)
    }
  }

  /** The roll's keys; true when the key was the roll's (the page must not act on it too). */
  function keyDown(event: KeyInput): boolean {
    const ctrl = !!(event.ctrlKey || event.metaKey)
    const lower = event.key.toLowerCase()
    if (ctrl && !event.altKey && lower === 'c') {
      copy()
      return true
    }
    if (ctrl && !event.altKey && lower === 'v') {
      void paste()
      return true
    }
    if (ctrl || event.altKey) return false
    if (event.key === 'Escape') {
      if (!selected.value.size) return false
      select([])
      return true
    }
    if (event.key === 'Delete' || event.key === 'Backspace') {
      void deleteSelection()
      return true
    }
    if (event.key === 'ArrowUp' || event.key === 'ArrowDown') {
      const step = event.shiftKey ? 12 : 1
      void transpose(event.key === 'ArrowUp' ? step : -step)
      return true
    }
    return false
  }

  return {
    clips, selected, status, noteLength, dragging, rebuild, save, addAt, selectRect, toggle, press, moveDrag, endDrag, deleteNote,
    deleteSelection, copy, paste, transpose, setVelocity, commitVelocity, quantize, keyDown, audition, select,
    settled: () => chain,
  }
}

export type PianoRoll = ReturnType<typeof createPianoRoll>
