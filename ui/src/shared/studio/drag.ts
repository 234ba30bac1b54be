// Drag and drop payloads of the studio.

export const EFFECT_TYPE = 'application/x-corvane-effect'
export const TRACK_TYPE = 'application/x-corvane-track'
export const FOLDER_TYPE = 'application/x-corvane-folder'
export const INSERT_TYPE = 'application/x-corvane-insert'
export const PREVIEW_TYPE = 'application/x-corvane-preview'

export interface EffectDrag { kind: string; preset?: string }

type DragLike = { dataTransfer?: DataTransfer | null }

export function setEffectDrag(event: DragLike, payload: EffectDrag): void {
  if (!event.dataTransfer) return
  event.dataTransfer.setData(EFFECT_TYPE, JSON.stringify(payload))
  event.dataTransfer.effectAllowed = 'copy'
}

const hasType = (event: DragLike, type: string) => Array.from(event.dataTransfer?.types ?? []).includes(type)

export function hasEffectDrag(event: DragLike): boolean {
  return hasType(event, EFFECT_TYPE)
}

export function readEffectDrag(event: DragLike): EffectDrag | null {
  try {
    const value: unknown = JSON.parse(event.dataTransfer?.getData(EFFECT_TYPE) ?? '')
    if (value && typeof value === 'object' && !Array.isArray(value) && typeof (value as EffectDrag).kind === 'string') {
      const { kind, preset } = value as EffectDrag
      return typeof preset === 'string' ? { kind, preset } : { kind }
    }
  } catch {
    // Not ours.
  }
  return null
}

// Some drag events hide their data until the drop: the page keeps the kind and name under way.
let held: { kind: 'track' | 'folder'; name: string } | null = null

export function beginTrackDrag(kind: 'track' | 'folder', name: string): void {
  held = { kind, name }
}

export function endTrackDrag(): void {
  held = null
}

function dragName(event: DragLike, type: string, kind: 'track' | 'folder'): string | null {
  const data = event.dataTransfer?.getData(type)
  if (data) return data
  if (held?.kind === kind) return held.name
  return hasType(event, type) ? '' : null
}

export const trackDragName = (event: DragLike) => dragName(event, TRACK_TYPE, 'track')
export const folderDragName = (event: DragLike) => dragName(event, FOLDER_TYPE, 'folder')
export const isTrackDrag = (event: DragLike) => trackDragName(event) !== null
export const isFolderDrag = (event: DragLike) => folderDragName(event) !== null
