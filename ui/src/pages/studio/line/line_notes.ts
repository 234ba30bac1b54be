// Note names, typed notes and frequencies, ranges and the small texts of the line wizard.

export type Lang = 'fr' | 'en'

const FR = ['Do', 'Do#', 'Ré', 'Ré#', 'Mi', 'Fa', 'Fa#', 'Sol', 'Sol#', 'La', 'La#', 'Si']
const EN = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B']
const SEMITONES: Record<string, number> = { do: 0, c: 0, re: 2, d: 2, mi: 4, e: 4, fa: 5, f: 5, sol: 7, g: 7, la: 9, a: 9, si: 11, b: 11 }

export function midiName(midi: number, lang: Lang): string {
  const m = Math.round(midi)
  return (lang === 'fr' ? FR : EN)[((m % 12) + 12) % 12]! + (Math.floor(m / 12) - 1)
}

export function hzToMidi(hz: number): number {
  return 69 + 12 * Math.log2(hz / 440)
}

export function midiToHz(midi: number): number {
  return 440 * 2 ** ((midi - 69) / 12)
}

/** The name of the note nearest to a frequency; "—" for none. */
export function hzName(hz: number, lang: Lang): string {
  if (!(hz > 0) || !Number.isFinite(hz)) return '—'
  return midiName(Math.round(hzToMidi(hz)), lang)
}

/** A typed frequency ("150", "150 Hz", "220,5") or note ("Si4", "B4", "do#3", "mi♭-1") as Hz; null when unreadable. */
export function parsePitch(text: string): number | null {
  const t = text.trim().replace(/,/g, '.')
  const freq = /^(\d+(?:\.\d*)?|\.\d+)\s*(?:hz)?$/i.exec(t)
  if (freq) {
    const v = Number(freq[1])
    return v > 0 && Number.isFinite(v) ? v : null
  }
  const n = t.normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/\s+/g, '')
    .replace(/♯/g, '#').replace(/♭/g, 'b').toLowerCase()
  const m = /^(do|re|mi|fa|sol|la|si|[a-g])(#|b)?(-?\d{1,2})$/.exec(n)
  if (!m) return null
  const midi = (Number(m[3]) + 1) * 12 + SEMITONES[m[1]!]! + (m[2] === '#' ? 1 : m[2] === 'b' ? -1 : 0)
  if (midi < 0 || midi > 127) return null
  return midiToHz(midi)
}

export function validRange(low: number, high: number): boolean {
  return low > 0 && low < high && high < 20000
}

export function rangeHzText(low: number, high: number): string {
  return `${Math.round(low)}–${Math.round(high)} Hz`
}

export function rangeNotesText(low: number, high: number, lang: Lang): string {
  return `${hzName(low, lang)}→${hzName(high, lang)}`
}

export function gapNote(low: number, lang: Lang): string {
  return low > 0 ? hzName(low * 0.69, lang) : ''
}

/** The measured tuning: "+12 cents (la ≈ 443 Hz)". */
export function tuningText(semitones: number, lang: Lang): string {
  const cents = Math.round(semitones * 100)
  const sign = cents > 0 ? `+${cents}` : `${cents}`
  return `${sign} cents (${lang === 'fr' ? 'la' : 'A'} ≈ ${Math.round(440 * 2 ** (semitones / 12))} Hz)`
}

export function tuningCents(semitones: number): string {
  const cents = Math.round(semitones * 100)
  return cents > 0 ? `+${cents}` : `${cents}`
}

/** A 0-based bar shown 1-based: whole within 0.01, else up to two decimals. */
export function barText(bar: number): string {
  const b = bar + 1
  if (Math.abs(b - Math.round(b)) <= 0.01) return String(Math.round(b))
  return b.toFixed(2).replace(/0+$/, '').replace(/\.$/, '')
}

export function tempoText(bpm: number, lang: Lang): string {
  const t = bpm.toFixed(1)
  return lang === 'fr' ? t.replace('.', ',') : t
}

/** mm:ss.s for the preview clock. */
export function clockText(seconds: number): string {
  const s = Math.max(0, Number.isFinite(seconds) ? seconds : 0)
  let m = Math.floor(s / 60)
  let rest = Math.round((s - m * 60) * 10) / 10
  if (rest >= 60) {
    m += 1
    rest -= 60
  }
  return `${String(m).padStart(2, '0')}:${rest.toFixed(1).padStart(4, '0')}`
}

export function levelPercent(rms: number | null): number {
  if (rms === null || !Number.isFinite(rms)) return 4
  return Math.min(100, Math.max(4, ((rms + 60) / 60) * 100))
}

/** The suggestion's name key: single, else high for the first and low for the others. */
export function suggestionKey(index: number, count: number): string {
  if (count < 2) return 'line.suggestion.single'
  return index === 0 ? 'line.suggestion.high' : 'line.suggestion.low'
}

export function cutName(name: string, limit = 40): string {
  return Array.from(name).slice(0, limit).join('')
}

/** The clip's length in seconds: the separation's duration, else its bars at the project tempo, else 0. */
export function clipSeconds(separated: number | null | undefined, bars: number, bpm: number): number {
  if (typeof separated === 'number' && separated > 0) return separated
  return bpm > 0 ? (bars * 4 * 60) / bpm : 0
}

/** The tempo of the new track and whether it differs from the project's by more than 1 BPM. */
export function trackTempo(transcribedBpm: number | null | undefined, projectBpm: number, transcribed: boolean): { bpm: number; changed: boolean } {
  const bpm = typeof transcribedBpm === 'number' && transcribedBpm > 0 ? transcribedBpm : projectBpm
  return { bpm, changed: transcribed && Math.abs(bpm - projectBpm) > 1 }
}
