// Automation targets of a plug-in instrument's parameters, read from the backend once per song, track and instrument.
import type { AutomationTarget } from './automation'

export interface InstrumentParameter { id?: string | number; name?: string; min?: number; max?: number; value?: number; unit?: string }

/** Whether a track's instrument is a plug-in: not none, the built-in synth or a sampler kit. */
export function isPluginInstrument(instrument: unknown): instrument is string {
  return typeof instrument === 'string' && instrument !== '' && instrument !== 'builtin' && !instrument.startsWith('sampler:')
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

/** One target per parameter of an `instrumentParams` answer (its `parameters`). */
export function instrumentTargets(answer: unknown): AutomationTarget[] {
  const list = (answer as { parameters?: unknown } | null)?.parameters
  if (!Array.isArray(list)) return []
  return (list as InstrumentParameter[]).flatMap((p) => {
    if (p?.id === undefined || p.id === '') return []
    const ranged = finite(p.min) && finite(p.max) && p.max > p.min
    const min = ranged ? p.min! : 0
    const max = ranged ? p.max! : 1
    const unit = typeof p.unit === 'string' && p.unit.trim() ? p.unit.trim() : undefined
    const target: AutomationTarget = {
      id: `instrument:${p.id}`, label: `Instrument · ${p.name ?? p.id}`, min, max,
      fallback: finite(p.value) ? Math.min(max, Math.max(min, p.value)) : min, stepped: false,
    }
    return [unit ? { ...target, unit } : target]
  })
}

type Read = (song: string, track: string) => Promise<unknown>
const readings = new Map<string, Promise<AutomationTarget[]>>()

/** The targets of a track's plug-in: one read per song, track and instrument (shared while it runs); a failure gives none. */
export function pluginTargets(read: Read, song: string, track: string, instrument: unknown): Promise<AutomationTarget[]> {
  if (!song || !track || !isPluginInstrument(instrument)) return Promise.resolve([])
  const key = JSON.stringify([song, track, instrument])
  let reading = readings.get(key)
  if (!reading) {
    reading = read(song, track).then(instrumentTargets, () => [])
    readings.set(key, reading)
  }
  return reading
}

/** Forgets every read (tests). */
export function forgetPluginTargets(): void {
  readings.clear()
}
