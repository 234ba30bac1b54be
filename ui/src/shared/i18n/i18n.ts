import { ref } from 'vue'
import { preferences } from '../api/client'
import type { Language, Preferences } from '../api/paths'
import { en, fr } from './dictionary'
import { ApiError, errorText } from '../api/errors'

export type { Language }

export const LANGUAGES: readonly Language[] = ['fr', 'en']
const STORAGE_KEY = 'studio-language'
const dictionaries: Record<Language, Record<string, string>> = { fr, en }

export const currentLanguage = ref<Language>('fr')

export function isLanguage(value: unknown): value is Language {
  return value === 'fr' || value === 'en'
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g

export function translate(key: string, params: Record<string, unknown> = {}): string {
  const own = dictionaries[currentLanguage.value][key]
  const text = own ?? en[key] ?? key
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined
    return value === null || value === undefined ? whole : String(value)
  })
}

function storedLanguage(): Language | undefined {
  try {
    const value = localStorage.getItem(STORAGE_KEY)
    return isLanguage(value) ? value : undefined
  } catch {
    return undefined
  }
}

export async function setLanguage(language: Language): Promise<void> {
  currentLanguage.value = language
  try {
    localStorage.setItem(STORAGE_KEY, language)
  } catch {
    // Storage may be unavailable; the page still follows the choice.
  }
  if (typeof document !== 'undefined') document.documentElement.lang = language
  try {
    await preferences({ language })
  } catch {
    // A failed save keeps the local choice.
  }
}

/**
 * Chooses the start-up language (the backend preferences' `read`, else a read of its own) and applies
 * it; answers once it is applied, with its save to the backend still running.
 */
export async function startLanguage(read: Promise<Preferences> = preferences()): Promise<{ saved: Promise<void> }> {
  let language: Language = storedLanguage() ?? 'fr'
  try {
    const saved = await read
    if (isLanguage(saved.language)) language = saved.language
  } catch {
    // Keep the local choice.
  }
  return { saved: setLanguage(language) }
}

export async function initLanguage(): Promise<void> {
  await (await startLanguage()).saved
}

export function decimalSeparator(language: Language | string): string {
  return language === 'en' ? '.' : ','
}

/** What a page shows for a failure: the translation of an error's code with its params, else its message. */
export function errorMessage(value: unknown): string {
  if (value instanceof ApiError && value.code) {
    const text = translate(value.code, value.params)
    // A code without a text of its own (the engine's "device"): its message says what happened.
    if (text === value.code && value.message && value.message !== value.code) return engineText(value.message)
    return text
  }
  return errorText(value)
}

const ENGINE_TEXTS: [RegExp, string][] = [
  [/^the sound card (.+) stopped responding: restart the app$/s, 'engine.device_stalled_restart'],
  [/^the sound card (.+) stopped responding$/s, 'engine.device_stalled'],
  [/^a latency calibration is running$/, 'engine.calibrating'],
]

/** An engine message in the page's language where it is one the page knows, else as it is. */
export function engineText(message: string): string {
  for (const [pattern, key] of ENGINE_TEXTS) {
    const found = pattern.exec(message)
    if (found) return translate(key, { device: found[1] ?? '' })
  }
  return message
}
