// The drum generator and the MIDI conversion: their forms, what they send, and their controllers.
import { reactive, ref } from 'vue'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import type { Studio } from '../state/studio'

export const DRUM_STYLES = [
  'rock', 'rock_simple', 'rock_sixteenths', 'half_time', 'feet', 'rond_loudeac', 'rond_inverse', 'metronome',
  'four_on_floor', 'house', 'techno', 'breakbeat', 'drum_and_bass', 'trap',
] as const

export interface DrumForm { style: string; bars: number; density: number; fillPeriod: number; seed: number; humanize: boolean }
export const drumDefaults = (): DrumForm => ({ style: 'rock', bars: 8, density: 1, fillPeriod: 4, seed: 0, humanize: false })

export const RANGES = [
  { id: 'lead', low: 130, high: 1500 }, { id: 'guitar', low: 70, high: 1200 },
  { id: 'voice', low: 70, high: 1000 }, { id: 'wide', low: 40, high: 2000 },
] as const
export const METHODS = ['auto', 'basic_pitch', 'pyin'] as const
export const GRIDS = ['1', '2', '4', '8', '16'] as const

export interface ConvertForm { targetTrack: string; method: string; subdivision: string; strengthPct: number; mono: boolean; range: string; transpose: number }
export const convertDefaults = (): ConvertForm => ({ targetTrack: '', method: 'auto', subdivision: '4', strengthPct: 100, mono: true, range: 'lead', transpose: 0 })
export interface ConvertTarget { track: string; clip: number | null }
export interface ConvertResult { track: string; clips: number; notes: number; offsetMs: number; folder: string }

/** The drum request body; bars and seed rounded to whole numbers. */
export function drumBody(form: DrumForm): Record<string, unknown> {
  return {
    style: form.style, bars: Math.round(Number(form.bars)), density: Number(form.density), fill_period: Number(form.fillPeriod),
    seed: Math.round(Number(form.seed)), complexity: null, humanize: !!form.humanize,
  }
}

/** The conversion request body. */
export function convertBody(form: ConvertForm, target: ConvertTarget): Record<string, unknown> {
  const range = RANGES.find((r) => r.id === form.range) ?? RANGES[0]
  const grid = Number(form.subdivision)
  return {
    clip: target.clip, target_track: form.targetTrack || null, method: form.method,
    subdivision: Number.isFinite(grid) && form.subdivision.trim() !== '' ? grid : 4,
    strength_pct: Number(form.strengthPct), mono: !!form.mono, fmin_hz: range.low, fmax_hz: range.high,
    transpose: Math.round(Number(form.transpose)),
  }
}

/** A median offset as a signed whole number of milliseconds. */
export function offsetText(ms: number): string {
  const v = Math.round(ms)
  return `${v > 0 ? '+' : v < 0 ? '−' : ''}${Math.abs(v)} ms`
}

export function createDrums(studio: Studio) {
  const open = ref(false)
  const busy = ref(false)
  const error = ref('')
  const form = reactive<DrumForm>(drumDefaults())
  function openDialog(): void {
    Object.assign(form, drumDefaults())
    error.value = ''
    open.value = true
  }
  const close = () => { open.value = false }
  async function generate(sent: DrumForm): Promise<void> {
    const song = studio.project.song
    if (!song || busy.value) return
    busy.value = true
    error.value = ''
    try {
      await studio.api.generateDrums(song, drumBody(sent))
      Object.assign(form, sent)
      await studio.loadSession()
      studio.setMessage(translate('drums.generated'))
      open.value = false
    } catch (failure) {
      // The dialog stays open with the reason.
      error.value = errorMessage(failure) || String(failure)
    } finally {
      busy.value = false
    }
  }
  return { open, busy, error, form, openDialog, close, generate }
}

export function createConvert(studio: Studio) {
  const open = ref(false)
  const busy = ref(false)
  const error = ref('')
  const form = reactive<ConvertForm>(convertDefaults())
  const target = ref<ConvertTarget | null>(null)
  const result = ref<ConvertResult | null>(null)
  const targets = () => (studio.project.session?.tracks ?? []).filter((t) => t.kind === 'instrument').map((t) => t.name)
  function openDialog(track: string, clip: number | null): void {
    target.value = { track, clip }
    Object.assign(form, convertDefaults())
    error.value = ''
    result.value = null
    open.value = true
  }
  const close = () => { open.value = false }
  const closeResult = () => { result.value = null }
  async function convert(sent: ConvertForm): Promise<void> {
    const song = studio.project.song
    const t = target.value
    if (!song || !t || busy.value) return
    busy.value = true
    error.value = ''
    try {
      const answer = (await studio.api.toMidi(song, t.track, convertBody(sent, t))) as Record<string, unknown>
      Object.assign(form, sent)
      await studio.loadSession()
      open.value = false
      result.value = {
        track: String(answer.track ?? ''), clips: Number(answer.clips ?? 0), notes: Number(answer.notes ?? 0),
        offsetMs: Number(answer.offset_ms ?? 0), folder: String(answer.folder ?? ''),
      }
    } catch (failure) {
      error.value = errorMessage(failure) || String(failure)
    } finally {
      busy.value = false
    }
  }
  return { open, busy, error, form, target, result, targets, ranges: RANGES, openDialog, close, closeResult, convert }
}

export type Drums = ReturnType<typeof createDrums>
export type Convert = ReturnType<typeof createConvert>
