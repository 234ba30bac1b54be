import { readonly, ref } from 'vue'
import { translate } from '../i18n/i18n'

export type ToastKind = 'info' | 'error'
export interface Toast { id: number; kind: ToastKind; text: string }

export const INFO_MS = 4000
export const PULSE_MS = 1400
const LIMITS: Record<ToastKind, number> = { error: 4, info: 3 }

const list = ref<Toast[]>([])
const timers = new Map<number, ReturnType<typeof setTimeout>>()
let nextId = 1

function stopTimer(id: number): void {
  const timer = timers.get(id)
  if (timer !== undefined) clearTimeout(timer)
  timers.delete(id)
}

function startTimer(id: number): void {
  stopTimer(id)
  timers.set(id, setTimeout(() => dismiss(id), INFO_MS))
}

function raise(kind: ToastKind, text: string): void {
  if (!text || !text.trim()) return
  const shown = list.value.find((t) => t.kind === kind && t.text === text)
  if (shown) {
    if (kind === 'info') startTimer(shown.id)
    return
  }
  const toast: Toast = { id: nextId++, kind, text }
  const all = [...list.value, toast]
  const keep = (k: ToastKind) => all.filter((t) => t.kind === k).slice(-LIMITS[k])
  const next = [...keep('error'), ...keep('info')]
  for (const t of all) if (!next.includes(t)) stopTimer(t.id)
  list.value = next
  if (kind === 'info') startTimer(toast.id)
}

export function info(text: string): void {
  raise('info', text)
}

export function error(text: string): void {
  raise('error', text)
}

export function dismiss(id: number): void {
  stopTimer(id)
  list.value = list.value.filter((t) => t.id !== id)
}

/** Takes away the info toast showing this text, if one is up. */
export function withdraw(text: string): void {
  const shown = list.value.find((t) => t.kind === 'info' && t.text === text)
  if (shown) dismiss(shown.id)
}

export const toasts = readonly(list)

/** One page-wide stack of toasts. */
export function useToasts() {
  return { toasts, info, error, dismiss }
}

const pulsingFlag = ref(false)
let pulseTimer: ReturnType<typeof setTimeout> | undefined
export const pulsing = readonly(pulsingFlag)

/** Tells the user to arm a track first and makes the arm buttons pulse. */
export function trigger(): void {
  info(translate('transport.arm_first'))
  pulsingFlag.value = false
  if (pulseTimer !== undefined) clearTimeout(pulseTimer)
  requestAnimationFrame(() => {
    pulsingFlag.value = true
    pulseTimer = setTimeout(() => {
      pulsingFlag.value = false
      pulseTimer = undefined
    }, PULSE_MS)
  })
}

export function useArmHint() {
  return { trigger, pulsing }
}

/** Empties the stack (a page going away, or a test starting afresh). */
export function resetToasts(): void {
  for (const id of [...timers.keys()]) stopTimer(id)
  list.value = []
  pulsingFlag.value = false
  if (pulseTimer !== undefined) clearTimeout(pulseTimer)
  pulseTimer = undefined
}
