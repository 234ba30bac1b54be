// Injection keys of the stores that the menus' dialogs read.
import type { InjectionKey, Ref } from 'vue'
import type { ZoneConfirm } from './small_stores'

export const ZONE_CONFIRM: InjectionKey<ZoneConfirm> = Symbol('zone-confirm')

export interface NormalizeRequest {
  song: string; track: string; clips: number[]
  changed: (session: unknown) => void
  show: (text: string) => void
}
export const NORMALIZE: InjectionKey<Ref<NormalizeRequest | null>> = Symbol('normalize')
