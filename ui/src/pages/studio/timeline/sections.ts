// Sections (the session's markers, periods in edits): spans, names, zones and the edit batches
// that move, duplicate or open gaps with their content.

export interface Marker { name: string; bar: number; end?: number | null }
export interface Section { name: string; from: number; to: number; colour: number }

export type ProjectEdit = Record<string, unknown> & { family: 'project'; op: 'period' | 'block' }

const EPS = 1e-6

export function songEnd(clipEnds: readonly number[]): number {
  return Math.max(2, ...clipEnds.filter((b) => Number.isFinite(b)))
}

/** The sections in bar order, each with its span and colour index (1..8). */
export function sectionsOf(markers: readonly Marker[] | undefined, end: number): Section[] {
  return [...(markers ?? [])]
    .filter((m) => typeof m.name === 'string' && Number.isFinite(m.bar))
    .sort((a, b) => a.bar - b.bar)
    .map((m, i) => ({ name: m.name, from: m.bar, to: typeof m.end === 'number' ? m.end : Math.max(end, m.bar + 1), colour: (i % 8) + 1 }))
}

export function uniqueName(base: string, taken: readonly string[], first = 1): string {
  for (let n = first; ; n++) if (!taken.includes(`${base} ${n}`)) return `${base} ${n}`
}

export function sectionsInZone(sections: readonly Section[], zone: { a: number; b: number }): string[] {
  return sections.filter((s) => s.from >= zone.a - EPS && s.to <= zone.b + EPS).map((s) => s.name)
}

/** Adds or removes a section from a selection zone. */
export function toggleInZone(zone: { a: number; b: number } | null, s: Section): { a: number; b: number } {
  if (!zone) return { a: s.from, b: s.to }
  const inside = s.from >= zone.a - EPS && s.to <= zone.b + EPS
  if (inside && Math.abs(s.from - zone.a) < EPS && s.to < zone.b - EPS) return { a: s.to, b: zone.b }
  if (inside && Math.abs(s.to - zone.b) < EPS && s.from > zone.a + EPS) return { a: zone.a, b: s.from }
  return { a: Math.min(zone.a, s.from), b: Math.max(zone.b, s.to) }
}

const period = (action: string, name: string, fields: Record<string, unknown> = {}): ProjectEdit => ({ family: 'project', op: 'period', action, name, ...fields })
const block = (action: 'move' | 'duplicate', from: number, to: number, destination: number): ProjectEdit =>
  ({ family: 'project', op: 'block', action, from_bar: from, to_bar: to, destination_bar: destination })

export function moveSectionWithContent(s: Section, destination: number): ProjectEdit[] {
  return [block('move', s.from, s.to, destination), period('resize', s.name, { start: destination, end: destination + (s.to - s.from) })]
}

/** A gap of n bars at bar p: content after p moves on, later sections shift, g grows. */
export function openGap(sections: readonly Section[], p: number, n: number, end: number, grow?: Section): ProjectEdit[] {
  const edits: ProjectEdit[] = []
  if (end > p) edits.push(block('move', p, end, p + n))
  for (const s of [...sections].filter((x) => x.from >= p).reverse()) edits.push(period('resize', s.name, { start: s.from + n, end: s.to + n }))
  if (grow) edits.push(period('resize', grow.name, { start: grow.from, end: grow.to + n }))
  return edits
}

export function insertBars(sections: readonly Section[], p: number, n: number, end: number): ProjectEdit[] {
  const around = sections.find((s) => s.from < p && s.to > p)
  return openGap(sections, p, n, end, around)
}

export function duplicateSections(sections: readonly Section[], names: readonly string[], end: number): ProjectEdit[] {
  const chosen = sections.filter((s) => names.includes(s.name))
  if (!chosen.length) return []
  const from = Math.min(...chosen.map((s) => s.from))
  const to = Math.max(...chosen.map((s) => s.to))
  const n = to - from
  const taken = sections.map((s) => s.name)
  const copies: ProjectEdit[] = []
  for (const s of chosen) {
    const name = uniqueName(s.name, taken, 2)
    taken.push(name)
    copies.push(period('create', name, { start: s.from + n, end: s.to + n }))
  }
  return [...openGap(sections, to, n, end), block('duplicate', from, to, to), ...copies]
}

export function moveSections(sections: readonly Section[], names: readonly string[], destination: number): ProjectEdit[] {
  const chosen = sections.filter((s) => names.includes(s.name))
  if (!chosen.length) return []
  const from = Math.min(...chosen.map((s) => s.from))
  const to = Math.max(...chosen.map((s) => s.to))
  const offset = destination - from
  const order = offset > 0 ? [...chosen].reverse() : chosen
  return [block('move', from, to, destination), ...order.map((s) => period('resize', s.name, { start: s.from + offset, end: s.to + offset }))]
}

export const deleteSections = (names: readonly string[]): ProjectEdit[] => names.map((name) => period('delete', name))

/** The bars a dragged block may take: between the previous section's end and the next one's start. */
export function dragLimits(sections: readonly Section[], name: string, barCount: number): { min: number; max: number } {
  const i = sections.findIndex((s) => s.name === name)
  const previous = i > 0 ? sections[i - 1]!.to : 1
  const next = i >= 0 && i < sections.length - 1 ? sections[i + 1]!.from : barCount + 65
  return { min: Math.max(1, previous), max: next }
}

export function barsText(value: number): string {
  return value.toFixed(2).replace(/\.00$/, '')
}
