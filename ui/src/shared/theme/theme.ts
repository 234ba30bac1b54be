import { getCurrentScope, onScopeDispose, ref } from 'vue'
import { preferences } from '../api/client'
import type { Preferences, ThemeName } from '../api/paths'

export type { ThemeName }

export const THEMES: readonly ThemeName[] = ['night', 'ember', 'forest']
const STORAGE_KEY = 'studio-theme'

export const currentTheme = ref<ThemeName>('night')

export function isTheme(value: unknown): value is ThemeName {
  return typeof value === 'string' && (THEMES as readonly string[]).includes(value)
}

export function cssVar(name: string): string {
  return `var(--${name})`
}

const VAR_FORM = /^var\(--([A-Za-z0-9_-]+)\)$/

export function resolveCssVar(value: string): string {
  const m = VAR_FORM.exec(value)
  if (!m || typeof document === 'undefined') return value
  const resolved = getComputedStyle(document.documentElement).getPropertyValue(`--${m[1]}`).trim()
  return resolved || value
}

export function trackColor(index: number): string {
  return `--track-${(((Math.trunc(index) % 8) + 8) % 8) + 1}`
}

export function colorOf(color: string | null | undefined, index: number): string {
  return color ? `--${color}` : trackColor(index)
}

// The same colour as a CSS value, for styles and SVG paint.
export function colorVar(color: string | null | undefined, index: number): string {
  return `var(${colorOf(color, index)})`
}

export function applyTheme(theme: ThemeName): void {
  currentTheme.value = theme
  if (typeof document !== 'undefined') document.documentElement.dataset.theme = theme
  try {
    localStorage.setItem(STORAGE_KEY, theme)
  } catch {
    // Storage may be unavailable.
  }
}

export async function setTheme(theme: ThemeName): Promise<void> {
  applyTheme(theme)
  try {
    await preferences({ theme })
  } catch {
    // A failed save keeps the local choice.
  }
}

/** The start-up theme, from the backend preferences' `read` when given, else a read of its own. */
export async function initTheme(read?: Promise<Preferences>): Promise<void> {
  let theme: ThemeName = 'night'
  try {
    const stored = localStorage.getItem(STORAGE_KEY)
    if (isTheme(stored)) theme = stored
  } catch {
    // Keep the default.
  }
  try {
    const saved = await (read ?? preferences())
    if (isTheme(saved.theme)) theme = saved.theme
  } catch {
    // Keep the local choice.
  }
  applyTheme(theme)
}

const DRAGGING = 'studio-dragging'
// Refusing the selection's start, rather than a style on every element, keeps a drag's first and last
// frames from restyling the whole document.
const noSelection = (event: Event) => event.preventDefault()

/** A pointer drag that blocks text selection page-wide until it finishes. */
export function dragGesture() {
  let active = false
  let hadClass = false
  const finish = () => {
    if (!active) return
    active = false
    if (hadClass) return
    document.body.classList.remove(DRAGGING)
    document.removeEventListener('selectstart', noSelection, true)
  }
  const start = (event: Event, element?: Element | null) => {
    finish()
    event.preventDefault()
    if (element && 'pointerId' in event && typeof (element as HTMLElement).setPointerCapture === 'function') {
      try {
        ;(element as HTMLElement).setPointerCapture((event as PointerEvent).pointerId)
      } catch {
        // The pointer may already be gone.
      }
    }
    hadClass = document.body.classList.contains(DRAGGING)
    document.body.classList.add(DRAGGING)
    document.addEventListener('selectstart', noSelection, true)
    active = true
  }
  if (getCurrentScope()) onScopeDispose(finish)
  return { start, finish, get active() { return active } }
}

