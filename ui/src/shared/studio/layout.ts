// Track heights and zoom, and the side panel, remembered in local storage.
import { getCurrentScope, onScopeDispose, reactive, ref, toValue, type MaybeRefOrGetter } from 'vue'

export const HEIGHTS_KEY = 'studio-track-heights'
export const ZOOM_KEY = 'studio-track-zoom'
export const SIDE_WIDTH_KEY = 'studio-side-width'
export const SIDE_TAB_KEY = 'studio-side-tab'

export const TRACK_MIN = 58
export const TRACK_MAX = 1200
export const TRACK_DEFAULT = 88
export const ZOOM_MIN = 0.6
export const ZOOM_MAX = 4
export const SIDE_MIN = 260
export const SIDE_DEFAULT = 300
export const SIDE_KEY_STEP = 20
export const SIDE_TABS = ['effects', 'instruments', 'previews'] as const
export type SideTab = (typeof SIDE_TABS)[number]

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

function readStored(key: string): unknown {
  try {
    const text = localStorage.getItem(key)
    return text === null ? undefined : JSON.parse(text)
  } catch {
    return undefined
  }
}

function writeStored(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value))
  } catch {
    // Storage full or refused: the layout stays for this page only.
  }
}

/** A stored map of positive finite numbers; anything else in it is dropped. */
function readNumberMap(key: string): Record<string, number> {
  const value = readStored(key)
  const map: Record<string, number> = {}
  if (!value || typeof value !== 'object' || Array.isArray(value)) return map
  for (const [name, n] of Object.entries(value)) if (typeof n === 'number' && Number.isFinite(n) && n > 0) map[name] = n
  return map
}

const heightKey = (song: string, track: string) => `${song}\u0001${track}`

function createTrackLayout() {
  const heights = reactive(readNumberMap(HEIGHTS_KEY))
  const zooms = reactive(readNumberMap(ZOOM_KEY))
  const viewport = reactive({ visibleHeight: 0, focusLayout: false, width: 0 })
  const resizing = ref(false)

  const zoomOf = (song: string) => zooms[song] ?? 1

  function heightOf(song: string, track: string, focused = false): number {
    const stored = heights[heightKey(song, track)]
    if (focused) return Math.max(Math.max(260, Math.round(0.7 * viewport.visibleHeight)), stored ?? 0)
    if (viewport.focusLayout) return TRACK_MIN
    const zoom = zoomOf(song)
    if (zoom === 1) return stored ?? TRACK_DEFAULT
    return Math.round(clamp((stored ?? TRACK_DEFAULT) * zoom, TRACK_MIN, TRACK_MAX))
  }

  function store(song: string, track: string, height: number) {
    heights[heightKey(song, track)] = height
    writeStored(HEIGHTS_KEY, heights)
  }

  function startResize(event: PointerEvent, song: string, track: string, startHeight: number) {
    event.stopPropagation()
    event.preventDefault()
    resizing.value = true
    const startY = event.clientY
    const zoom = zoomOf(song)
    const move = (e: PointerEvent) => store(song, track, Math.round(clamp((startHeight + e.clientY - startY) / zoom, TRACK_MIN, TRACK_MAX)))
    const end = () => {
      resizing.value = false
      window.removeEventListener('pointermove', move)
      window.removeEventListener('pointerup', end)
      window.removeEventListener('pointercancel', end)
    }
    window.addEventListener('pointermove', move)
    window.addEventListener('pointerup', end)
    window.addEventListener('pointercancel', end)
  }

  function reset(song: string, track: string) {
    delete heights[heightKey(song, track)]
    writeStored(HEIGHTS_KEY, heights)
  }

  function setZoom(song: string, zoom: number) {
    if (!Number.isFinite(zoom)) return
    zooms[song] = Math.round(clamp(zoom, ZOOM_MIN, ZOOM_MAX) * 100) / 100
    writeStored(ZOOM_KEY, zooms)
  }

  function setViewport(visibleHeight: number, focusLayout: boolean, width: number) {
    const h = Math.max(0, Math.round(visibleHeight) || 0)
    const w = Math.max(0, Math.round(width) || 0)
    if (viewport.visibleHeight !== h) viewport.visibleHeight = h
    if (viewport.focusLayout !== focusLayout) viewport.focusLayout = focusLayout
    if (viewport.width !== w) viewport.width = w
  }

  return { heightOf, startResize, reset, resizing, zoomOf, setZoom, setViewport, viewport }
}

let shared: ReturnType<typeof createTrackLayout> | null = null

/** The page's one track layout, read from storage on first use. */
export function trackLayout() {
  shared ??= createTrackLayout()
  return shared
}

/** Forgets the shared layout so that the next use reads storage again (tests). */
export function resetTrackLayout(): void {
  shared = null
}

export function sideWidthLimit(windowWidth: number): number {
  return Math.min(480, Math.max(SIDE_MIN, windowWidth - 420))
}

export function sidePanel(enabled: MaybeRefOrGetter<boolean> = true) {
  const storedTab = readStored(SIDE_TAB_KEY)
  const tab = ref<SideTab>(SIDE_TABS.includes(storedTab as SideTab) ? (storedTab as SideTab) : 'effects')
  const storedWidth = readStored(SIDE_WIDTH_KEY)
  let wanted = typeof storedWidth === 'number' && Number.isFinite(storedWidth) ? storedWidth : SIDE_DEFAULT
  const clampWidth = (px: number) => Math.round(clamp(px, SIDE_MIN, sideWidthLimit(window.innerWidth)))
  const width = ref(clampWidth(wanted))
  const open = ref(false)

  function setWidth(px: number) {
    if (!Number.isFinite(px)) return
    width.value = clampWidth(px)
    wanted = width.value
    writeStored(SIDE_WIDTH_KEY, width.value)
  }
  function openTab(next: SideTab) {
    tab.value = next
    writeStored(SIDE_TAB_KEY, next)
    open.value = true
  }
  function startResize(event: PointerEvent) {
    if (event.button !== 0) return
    event.preventDefault()
    const move = (e: PointerEvent) => setWidth(window.innerWidth - e.clientX)
    const end = () => {
      window.removeEventListener('pointermove', move)
      window.removeEventListener('pointerup', end)
      window.removeEventListener('pointercancel', end)
    }
    window.addEventListener('pointermove', move)
    window.addEventListener('pointerup', end)
    window.addEventListener('pointercancel', end)
  }
  function onResizeKey(event: KeyboardEvent) {
    if (event.key === 'ArrowLeft') setWidth(width.value + SIDE_KEY_STEP)
    else if (event.key === 'ArrowRight') setWidth(width.value - SIDE_KEY_STEP)
    else return
    event.preventDefault()
  }
  const onWindowKey = (event: KeyboardEvent) => {
    if (event.key !== 'F4' || !toValue(enabled)) return
    event.preventDefault()
    open.value = !open.value
  }
  const onWindowResize = () => { width.value = clampWidth(wanted) }
  window.addEventListener('keydown', onWindowKey)
  window.addEventListener('resize', onWindowResize)
  if (getCurrentScope()) {
    onScopeDispose(() => {
      window.removeEventListener('keydown', onWindowKey)
      window.removeEventListener('resize', onWindowResize)
    })
  }

  return {
    open, tab, width, setWidth, openTab, startResize, onResizeKey,
    toggle: () => { open.value = !open.value },
    close: () => { open.value = false },
  }
}
