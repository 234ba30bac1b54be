// How the timeline opens a context menu: one opener per kind of target.
import type { InjectionKey } from 'vue'

export interface ContextMenus {
  tracks(event: MouseEvent): void
  track(event: MouseEvent, name: string): void
  folder(event: MouseEvent, name: string): void
  clip(event: MouseEvent, track: string, n: number): void
  period(event: MouseEvent, name: string): void
  renameTrack: { value: string | null }
}
export const CONTEXT_MENU: InjectionKey<ContextMenus> = Symbol('context-menu')
