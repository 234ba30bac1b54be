// The studio's section actions: what the sections lane's gestures send.
import { computed, ref } from 'vue'
import { translate } from '@/shared/i18n/i18n'
import { info } from '@/shared/toasts/toasts'
import type { Edit } from '@/shared/api/paths'
import type { Studio } from '../state/studio'
import { deleteSections, moveSectionWithContent, sectionsOf, songEnd, toggleInZone, uniqueName, type Section } from './sections'

export function createSectionController(studio: Studio) {
  const { screen, project, api } = studio
  const renaming = ref<{ name: string; text: string } | null>(null)
  // The toolbar's section name field (key M), null while closed.
  const newMarker = ref<string | null>(null)

  // The latest clip end, found in one pass without listing every clip.
  const end = computed(() => {
    let last = -Infinity
    for (const t of project.session?.tracks ?? []) {
      for (const list of [t.clips ?? [], t.midi_clips ?? []]) {
        for (const c of list) {
          const bar = Number(c.to_bar)
          if (Number.isFinite(bar) && bar > last) last = bar
        }
      }
    }
    return songEnd(last > -Infinity ? [last] : [])
  })
  // The song's end is looked for only when a section reaches it (one without an end of its own).
  const sections = computed(() => {
    const markers = project.session?.markers as { end?: unknown }[] | undefined
    return sectionsOf(markers as never, markers?.some((m) => typeof m.end !== 'number') ? end.value : 0)
  })
  const find = (name: string) => sections.value.find((s) => s.name === name)
  const edit = (edits: Edit[]) => studio.updateClips(() => api.batch(project.song, edits))

  async function create(from: number, to: number): Promise<void> {
    const name = uniqueName(translate('section.default_name'), sections.value.map((s) => s.name))
    await studio.updateClips(() => api.period(project.song, 'create', name, { start: from, end: to }))
    if (find(name)) {
      screen.selection = { a: from, b: to }
      renaming.value = { name, text: name }
    }
  }
  async function move(name: string, bar: number): Promise<void> {
    const s = find(name)
    if (!s || bar === s.from) return
    await edit(moveSectionWithContent(s, bar))
    studio.setMessage(translate('period.moved', { name, at: bar }))
  }
  async function resize(name: string, from: number, to: number): Promise<void> {
    await studio.updateClips(() => api.period(project.song, 'resize', name, { start: from, end: to }))
    screen.selection = { a: from, b: to }
  }
  function select(name: string, additive: boolean): void {
    const s = find(name)
    if (!s) return
    if (additive) screen.selection = toggleInZone(screen.selection, s)
    else {
      screen.selection = { a: s.from, b: s.to }
      screen.startBar = s.from
    }
  }
  async function remove(name: string): Promise<void> {
    await edit(deleteSections([name]))
    studio.setMessage(translate('period.deleted', { name }))
  }
  const renameStart = (name: string) => { renaming.value = { name, text: name } }
  const renameInput = (text: string) => { if (renaming.value) renaming.value.text = text }
  const renameCancel = () => { renaming.value = null }
  async function renameCommit(): Promise<void> {
    const r = renaming.value
    renaming.value = null
    const text = r?.text.trim() ?? ''
    if (!r || !text || text === r.name) return
    await studio.updateClips(() => api.period(project.song, 'rename', r.name, { new_name: text }))
  }

  // A section named in the toolbar field: over the range selection, else four bars from the cursor.
  async function placeMarker(text: string): Promise<void> {
    newMarker.value = null
    const name = text.trim()
    if (!name) {
      info(translate('period.name_empty'))
      return
    }
    const zone = screen.selection
    const start = Math.max(1, Math.round(zone ? Math.min(zone.a, zone.b) : screen.startBar))
    const end = zone ? Math.max(start + 1, Math.round(Math.max(zone.a, zone.b))) : start + 4
    await studio.updateClips(() => api.period(project.song, 'create', name, { start, end }))
  }

  return { sections, end, renaming, newMarker, placeMarker, create, move, resize, select, remove, renameStart, renameInput, renameCancel, renameCommit, find } as const
}

export type SectionController = ReturnType<typeof createSectionController>
export type { Section }
