// The studio's key map: a key press and its context give a named command.
import { reactive } from 'vue'

export interface KeyContext {
  lapOpen?: boolean
  typing?: boolean
  ownWidget?: boolean
  helpOpen?: boolean
  menuOpen?: boolean
  armed?: boolean
  trackArmed?: boolean
  transportBusy?: boolean
  toolActive?: boolean
  focusActive?: boolean
}

export interface KeyPress { key: string; code?: string; ctrlKey?: boolean; metaKey?: boolean; altKey?: boolean; shiftKey?: boolean }
export interface KeyCommand { command: string; preventDefault: boolean }

const PREVENTED = new Set([
  'toggle-mix', 'redo', 'undo', 'toggle-playback', 'go-start', 'go-end', 'previous-marker', 'next-marker',
  'copy-clips', 'paste-clips', 'duplicate-clips', 'arm-hint', 'new-marker',
])

function name(context: KeyContext, event: KeyPress): string | null {
  const key = event.key
  const lower = key.toLowerCase()
  const ctrl = !!(event.ctrlKey || event.metaKey)
  if (context.lapOpen) return key === 'Escape' ? 'close-lap-choice' : null
  if (context.typing || context.ownWidget) return null
  if (key === 'F3') return 'toggle-mix'
  if (ctrl && (key === 'y' || (event.shiftKey && lower === 'z'))) return 'redo'
  if (ctrl && lower === 'z') return 'undo'
  if (key === 'Escape' && context.helpOpen) return 'close-help'
  if (key === 'Escape' && context.menuOpen) return 'close-menu'
  if (event.code === 'Space') return 'toggle-playback'
  if (key === 'Home') return 'go-start'
  if (key === 'End') return 'go-end'
  if (key === ',') return 'previous-marker'
  if (key === '.') return 'next-marker'
  if (event.altKey && key === 'ArrowLeft') return 'previous-marker'
  if (event.altKey && key === 'ArrowRight') return 'next-marker'
  if (ctrl && !event.altKey) {
    const clipboard: Record<string, string> = { c: 'copy-clips', v: 'paste-clips', d: 'duplicate-clips' }
    if (clipboard[lower]) return clipboard[lower]!
  }
  if (ctrl || event.altKey) return null
  if (lower === 'r') return context.armed ? 'punch' : context.trackArmed === false ? 'arm-hint' : null
  if (lower === 'c') return 'cut'
  if (lower === 'm') return 'new-marker'
  if (key === 'Delete' || key === 'Backspace') return 'delete-clip'
  if (key === 'Escape') {
    if (context.transportBusy) return 'stop'
    if (context.toolActive) return 'reset-tool'
    if (context.focusActive) return 'exit-focus'
    return 'clear-selection'
  }
  return null
}

export function keyCommand(event: KeyPress, context: KeyContext): KeyCommand | null {
  const command = name(context, event)
  return command === null ? null : { command, preventDefault: PREVENTED.has(command) }
}

export function isTypingTarget(element: Element | null | undefined): boolean {
  if (!element) return false
  const tag = element.tagName
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true
  return (element as HTMLElement).isContentEditable === true || element.getAttribute('contenteditable') === 'true'
}

export type FocusModeName = 'rhythm' | 'pitch'
export interface FocusEditorHandle { [member: string]: unknown }

/** The shared focus mode and the handle the focus editor registers. */
export const focusMode = reactive({ mode: 'rhythm' as FocusModeName, editor: null as FocusEditorHandle | null })
