// Menu actions and keyboard commands mapped onto the studio's operations.
import { ref } from 'vue'
import { traceEvent } from '@/shared/api/trace'
import { setLanguage } from '@/shared/i18n/i18n'
import { setTheme, isTheme } from '@/shared/theme/theme'
import { trigger as armHint } from '@/shared/toasts/toasts'
import { isTypingTarget, keyCommand } from '@/shared/studio/keys'
import type { Studio } from '../state/studio'
import { TRACK_TYPES } from './menu_model'
import type { ExportFormat } from '../export/export_form'

export interface ClipActions {
  cutClip(): Promise<void>
  deleteClip(): Promise<void>
  copyClips(): void
  pasteClips(): Promise<void>
  duplicateClips(): Promise<void>
}

export interface RouterHooks {
  clips?: ClipActions
  openSidePanel?: (tab: 'effects' | 'instruments' | 'previews') => void
  toggleSidePanel?: () => void
  pickFile?: () => void
  generateDrums?: () => void
  shortcuts?: () => void
  newMarker?: () => void
  revealCursor?: () => void
  reportProblem?: () => void
  zoneSelection?: (mode: 'keep' | 'erase') => Promise<void>
  comping?: () => Promise<void>
}

export function createRouter(studio: Studio, hooks: RouterHooks = {}) {
  const { screen, transport } = studio
  const altDown = ref(false)

  async function menuCommand(action: string): Promise<void> {
    if (action in TRACK_TYPES && action.startsWith('new-track')) {
      studio.openAddTrack(TRACK_TYPES[action]!)
      return
    }
    if (action.startsWith('export-')) {
      studio.exporter.open(action.slice('export-'.length) as ExportFormat)
      return
    }
    if (action.startsWith('theme-')) {
      const theme = action.slice('theme-'.length)
      if (isTheme(theme)) await setTheme(theme)
      return
    }
    switch (action) {
      case 'new-song':
      case 'open-project': return studio.showHomeScreen()
      case 'audio-settings': return studio.audio.open()
      case 'level': return void (await studio.audio.level())
      case 'monitor': return void (await studio.audio.toggleMonitor())
      case 'buffer': return void (await studio.audio.showBuffer())
      case 'import': return hooks.pickFile?.()
      case 'generate-drums': return hooks.generateDrums?.()
      case 'shortcuts': return hooks.shortcuts?.()
      case 'report-problem': return hooks.reportProblem?.()
      case 'keep':
      case 'erase': return hooks.zoneSelection?.(action)
      case 'undo': return studio.undo()
      case 'redo': return studio.redo()
      case 'cut': return hooks.clips?.cutClip()
      case 'remove-clip': return hooks.clips?.deleteClip()
      case 'copy-clips': return hooks.clips?.copyClips()
      case 'paste-clips': return hooks.clips?.pasteClips()
      case 'duplicate-clips': return hooks.clips?.duplicateClips()
      case 'duplicate-track': {
        const track = studio.targetTrack()
        if (track) await studio.trackAction(track, 'duplicate')
        return
      }
      case 'remove-track': {
        const track = studio.targetTrack()
        if (track) await studio.removeTrack(track)
        return
      }
      case 'play': return void (await transport.ui.toggle())
      case 'record': return void (await transport.ui.record())
      case 'record-zone': return void (await transport.ui.recordZone())
      case 'stop': return void (await transport.ui.stop())
      case 'loop': screen.loop = !screen.loop; return
      case 'metronome': screen.metronome = !screen.metronome; return
      case 'hear-previous': screen.hearPrevious = !screen.hearPrevious; return
      case 'takes': return hooks.openSidePanel?.('previews')
      case 'comping': return hooks.comping?.()
      case 'toggle-mix': return studio.togglePanel()
      case 'toggle-side-panel': return hooks.toggleSidePanel?.()
      case 'language-fr': return setLanguage('fr')
      case 'language-en': return setLanguage('en')
      default: return
    }
  }

  // The cursor moved by a key is brought into view, even when it did not move.
  async function navigate(target: 'start' | 'end' | 'previous' | 'next'): Promise<void> {
    await transport.ui.navigate(target)
    hooks.revealCursor?.()
  }

  async function runKey(command: string): Promise<void> {
    switch (command) {
      case 'close-lap-choice': transport.lapChoice.value = null; return
      case 'toggle-mix': return studio.togglePanel()
      case 'undo': return studio.undo()
      case 'redo': return studio.redo()
      case 'toggle-playback': return void (await transport.ui.toggle())
      case 'punch': return void (await transport.ui.punch())
      case 'stop': return void (await transport.ui.stop())
      case 'cut': return hooks.clips?.cutClip()
      case 'delete-clip': return hooks.clips?.deleteClip()
      case 'copy-clips': return hooks.clips?.copyClips()
      case 'paste-clips': return hooks.clips?.pasteClips()
      case 'duplicate-clips': return hooks.clips?.duplicateClips()
      case 'reset-tool': screen.tool = 'selection'; return
      case 'exit-focus': return studio.unfocus()
      case 'clear-selection': screen.selection = null; screen.activeClip = null; return
      case 'go-start': return navigate('start')
      case 'go-end': return navigate('end')
      case 'previous-marker': return navigate('previous')
      case 'next-marker': return navigate('next')
      case 'arm-hint': return armHint()
      case 'new-marker': return hooks.newMarker?.()
      default: return
    }
  }

  function onKeyDown(event: KeyboardEvent, state: { helpOpen?: boolean; menuOpen?: boolean } = {}): void {
    if (event.key === 'Alt') altDown.value = true
    const target = event.target instanceof Element ? event.target : null
    const command = keyCommand(event, {
      lapOpen: transport.lapChoice.value !== null,
      helpOpen: state.helpOpen,
      menuOpen: state.menuOpen,
      armed: screen.transport.mode === 'armed',
      trackArmed: screen.armedTracks.length > 0,
      transportBusy: !!screen.transport.busy,
      toolActive: screen.tool !== 'selection',
      focusActive: screen.focusedTrack !== null,
      typing: isTypingTarget(target),
      ownWidget: !!target?.closest('[role="menu"],[role="menubar"],[role="listbox"],[role="dialog"]'),
    })
    if (!command) return
    if (command.preventDefault) event.preventDefault()
    // A focused button would also take Space as a click when the key comes up.
    if (event.code === 'Space') spaceHandled = true
    traceEvent(`key ${command.command} (screen ${screen.transport.mode})`)
    void runKey(command.command)
  }

  let spaceHandled = false
  function onKeyUp(event: KeyboardEvent): void {
    if (event.key === 'Alt') altDown.value = false
    if (event.code === 'Space' && spaceHandled) {
      spaceHandled = false
      event.preventDefault()
    }
  }

  return { menuCommand, runKey, onKeyDown, onKeyUp, altDown }
}

export type Router = ReturnType<typeof createRouter>
