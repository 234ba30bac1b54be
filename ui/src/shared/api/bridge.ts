import { traced } from './trace'

export type Unlisten = () => void
type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>
type Listen = (event: string, handler: (event: { payload: unknown }) => void) => Promise<Unlisten> | Unlisten

export interface DesktopBridge {
  core?: { invoke?: Invoke }
  event?: { listen?: Listen }
  window?: { setTitle?: (text: string) => Promise<unknown> | unknown; close?: () => Promise<unknown> | unknown }
}

declare global {
  interface Window {
    __CORVANE__?: DesktopBridge
  }
}

/** The object the desktop shell injects, looked up on every call. */
export function desktopBridge(): DesktopBridge | null {
  if (typeof window === 'undefined') return null
  return window.__CORVANE__ ?? null
}

export function bridgeInvoke(): Invoke | null {
  const invoke = desktopBridge()?.core?.invoke
  return typeof invoke === 'function' ? invoke : null
}

function bridgeListen(): Listen | null {
  const listen = desktopBridge()?.event?.listen
  return typeof listen === 'function' ? listen : null
}

export function hasLiveBridge(): boolean {
  return bridgeInvoke() !== null && bridgeListen() !== null
}

const UNTRACED = new Set(['live_capture_preview'])

export async function invokeLive<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const invoke = bridgeInvoke()
  if (!invoke) throw new Error('no desktop bridge available for ' + command)
  if (UNTRACED.has(command)) return (await invoke(command, args)) as T
  return traced(`bridge ${command}`, async () => (await invoke(command, args)) as T)
}

export async function listenLive<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const listen = bridgeListen()
  if (!listen) return () => undefined
  return await listen(event, (e) => handler(e.payload as T))
}
