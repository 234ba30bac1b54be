export const SCALES: Record<string, readonly number[]> = {
  chromatic: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11],
  major: [0, 2, 4, 5, 7, 9, 11],
  minor: [0, 2, 3, 5, 7, 8, 10],
  harmonic_minor: [0, 2, 3, 5, 7, 8, 11],
  melodic_minor: [0, 2, 3, 5, 7, 9, 11],
  dorian: [0, 2, 3, 5, 7, 9, 10],
  phrygian: [0, 1, 3, 5, 7, 8, 10],
  lydian: [0, 2, 4, 6, 7, 9, 11],
  mixolydian: [0, 2, 4, 5, 7, 9, 10],
  locrian: [0, 1, 3, 5, 6, 8, 10],
  phrygian_dominant: [0, 1, 4, 5, 7, 8, 10],
  double_harmonic: [0, 1, 4, 5, 7, 8, 11],
  hungarian_minor: [0, 2, 3, 6, 7, 8, 11],
  major_pentatonic: [0, 2, 4, 7, 9],
  minor_pentatonic: [0, 3, 5, 7, 10],
  blues: [0, 3, 5, 6, 7, 10],
}
export const SCALE_NAMES = Object.keys(SCALES)

export const NUMERATORS = Array.from({ length: 16 }, (_, i) => i + 1)
export const DENOMINATORS = [2, 4, 8, 16]

export const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B']
export const KEYS = ['', ...NOTE_NAMES.flatMap((n) => [n, n + 'm'])]

const FRENCH: Record<string, string> = {
  C: 'Do', 'C#': 'Do♯', Db: 'Ré♭', D: 'Ré', 'D#': 'Ré♯', Eb: 'Mi♭', E: 'Mi', Fb: 'Mi', F: 'Fa', 'F#': 'Fa♯',
  Gb: 'Sol♭', G: 'Sol', 'G#': 'Sol♯', Ab: 'La♭', A: 'La', 'A#': 'La♯', Bb: 'Si♭', B: 'Si', Cb: 'Si',
}

const mod12 = (n: number) => ((n % 12) + 12) % 12

export function scaleMask(root: number, scale: string): boolean[] {
  const mask = new Array<boolean>(12).fill(false)
  for (const interval of SCALES[scale] ?? SCALES.chromatic!) mask[mod12(root + interval)] = true
  return mask
}

export function nearestInScale(pitch: number, root: number, scale: string): number {
  const mask = scaleMask(root, scale)
  const centre = Math.round(pitch)
  let best: number | undefined
  for (let p = centre - 7; p <= centre + 7; p++) {
    if (!mask[mod12(p)]) continue
    if (best === undefined) { best = p; continue }
    const d = Math.abs(p - pitch)
    const bd = Math.abs(best - pitch)
    if (d < bd - 1e-9 || (Math.abs(d - bd) <= 1e-9 && p > best)) best = p
  }
  return best ?? centre
}

export interface Signature { numerator: number; denominator: number }

export function parseSignature(text: string): Signature | undefined {
  const m = /^(\d{1,2})\/(\d{1,2})$/.exec(text)
  if (!m) return undefined
  const numerator = Number(m[1])
  const denominator = Number(m[2])
  if (!NUMERATORS.includes(numerator) || !DENOMINATORS.includes(denominator)) return undefined
  return { numerator, denominator }
}

export function signatureText(s: Signature): string {
  return `${s.numerator}/${s.denominator}`
}

export function numeratorOf(text: string): number {
  return parseSignature(text)?.numerator ?? 4
}

export function keyText(key: string, scaleLabel?: string): string {
  if (!key) return ''
  const [name = '', scale] = key.split(' ')
  const minor = name.length > 1 && name.endsWith('m')
  const note = minor ? name.slice(0, -1) : name
  let text = (FRENCH[note] ?? note) + (minor ? ' m' : '')
  if (scale) text += ' ' + (scaleLabel ?? scale.replaceAll('_', ' '))
  return text
}
