export interface TempoEvent { bar: number; bpm: number; ramp?: boolean }
export interface SignatureEvent { bar: number; numerator: number; denominator?: number }

export interface SessionTempo {
  bpm: number
  bpm_ramp?: boolean
  time_signature?: string
  tempo_changes?: TempoEvent[]
  signature_changes?: SignatureEvent[]
}

interface SignatureSegment { bar: number; beat: number; numerator: number }
interface TempoSegment { beat: number; seconds: number; bpm: number; slope: number }

/** The snapping grids, in menu order. */
export const SNAPPING_GRIDS = ['bar', 'beat', '1/8', '1/16', '1/8T', '1/16T', 'free'] as const

/** Grid lengths in beats; 0 for `bar`, `free` and anything unknown. */
export function gridBeats(grid: string): number {
  switch (grid) {
    case 'beat': return 1
    case '1/8': return 1 / 2
    case '1/16': return 1 / 4
    case '1/8T': return 1 / 3
    case '1/16T': return 1 / 6
    default: return 0
  }
}

function lastAtOrBefore<T>(items: readonly T[], value: number, start: (item: T) => number): T {
  let lo = 0
  let hi = items.length - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (start(items[mid]!) <= value) lo = mid
    else hi = mid - 1
  }
  return items[lo]!
}

function spanSeconds(beats: number, bpm: number, slope: number): number {
  if (slope === 0) return (beats * 60) / bpm
  return (60 / slope) * Math.log((bpm + slope * beats) / bpm)
}

function splitSignature(text: string | undefined): { numerator: number; denominator: number } {
  const [n, d] = (text ?? '4/4').split('/')
  const numerator = Number(n)
  const denominator = Number(d)
  return {
    numerator: Number.isFinite(numerator) && numerator > 0 ? numerator : 4,
    denominator: Number.isFinite(denominator) && denominator > 0 ? denominator : 4,
  }
}

export class TempoMap {
  private readonly signatures: SignatureSegment[]
  private readonly tempos: TempoSegment[]

  constructor(readonly tempoEvents: TempoEvent[], readonly signatureEvents: SignatureEvent[]) {
    const sortedSig = [...signatureEvents].sort((a, b) => a.bar - b.bar)
    this.signatures = []
    for (const event of sortedSig) {
      const prev = this.signatures[this.signatures.length - 1]
      const beat = prev ? prev.beat + (event.bar - prev.bar) * prev.numerator : 0
      this.signatures.push({ bar: event.bar, beat, numerator: event.numerator })
    }
    const sortedTempo = [...tempoEvents].sort((a, b) => a.bar - b.bar)
    this.tempos = []
    let seconds = 0
    sortedTempo.forEach((event, i) => {
      const beat = this.beatAtBar(event.bar)
      const next = sortedTempo[i + 1]
      const nextBeat = next ? this.beatAtBar(next.bar) : beat
      const slope = event.ramp && next && nextBeat > beat ? (next.bpm - event.bpm) / (nextBeat - beat) : 0
      this.tempos.push({ beat, seconds, bpm: event.bpm, slope })
      if (next) seconds += spanSeconds(nextBeat - beat, event.bpm, slope)
    })
  }

  static fromSession(session: SessionTempo): TempoMap {
    const sig = splitSignature(session.time_signature)
    return new TempoMap(
      [{ bar: 1, bpm: session.bpm, ramp: session.bpm_ramp ?? false }, ...(session.tempo_changes ?? [])],
      [{ bar: 1, ...sig }, ...(session.signature_changes ?? [])],
    )
  }

  static constant(bpm: number, numerator = 4): TempoMap {
    return new TempoMap([{ bar: 1, bpm }], [{ bar: 1, numerator, denominator: 4 }])
  }

  get changes(): boolean {
    return this.tempoEvents.length > 1 || this.signatureEvents.length > 1 || !!this.tempoEvents[0]?.ramp
  }

  beatAtBar(bar: number): number {
    const s = lastAtOrBefore(this.signatures, bar, (x) => x.bar)
    return s.beat + (bar - s.bar) * s.numerator
  }

  barAtBeat(beat: number): number {
    const s = lastAtOrBefore(this.signatures, beat, (x) => x.beat)
    return s.bar + (beat - s.beat) / s.numerator
  }

  secondsAtBeat(beat: number): number {
    const t = lastAtOrBefore(this.tempos, beat, (x) => x.beat)
    if (beat < t.beat) return t.seconds + ((beat - t.beat) * 60) / t.bpm
    return t.seconds + spanSeconds(beat - t.beat, t.bpm, t.slope)
  }

  beatAtSeconds(seconds: number): number {
    const t = lastAtOrBefore(this.tempos, seconds, (x) => x.seconds)
    const d = seconds - t.seconds
    if (d < 0 || t.slope === 0) return t.beat + (d * t.bpm) / 60
    return t.beat + (t.bpm * Math.exp((t.slope * d) / 60) - t.bpm) / t.slope
  }

  secondsAtBar(bar: number): number {
    return this.secondsAtBeat(this.beatAtBar(bar))
  }

  barAtSeconds(seconds: number): number {
    return this.barAtBeat(this.beatAtSeconds(seconds))
  }

  bpmAtBar(bar: number): number {
    const beat = this.beatAtBar(bar)
    const t = lastAtOrBefore(this.tempos, beat, (x) => x.beat)
    return t.bpm + t.slope * Math.max(0, beat - t.beat)
  }

  signatureAtBar(bar: number): { numerator: number; denominator: number; text: string } {
    let numerator = 4
    let denominator = 4
    for (const event of [...this.signatureEvents].sort((a, b) => a.bar - b.bar)) {
      if (event.bar > bar) break
      numerator = event.numerator
      if (event.denominator !== undefined) denominator = event.denominator
    }
    return { numerator, denominator, text: `${numerator}/${denominator}` }
  }

  numeratorAtBar(bar: number): number {
    return this.signatureAtBar(bar).numerator
  }

  snap(bar: number, grid: string): number {
    if (grid === 'free') return bar
    if (grid === 'bar') return Math.round(bar)
    const step = gridBeats(grid) || 1 / 96
    return this.barAtBeat(Math.round(this.beatAtBar(bar) / step) * step)
  }
}
