import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { en, fr } from './dictionary'
import { ApiError } from '../api/errors'
import { currentLanguage, decimalSeparator, errorMessage, initLanguage, setLanguage, startLanguage, translate } from './i18n'

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort()

/** A backend whose preferences answer from a table; notes the POSTed bodies. */
function preferencesBackend(get: { status: number; body?: unknown } | 'network') {
  const saved: unknown[] = []
  vi.stubGlobal('fetch', vi.fn(async (request: Request) => {
    if (request.method === 'POST') {
      saved.push(await request.json())
      return new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } })
    }
    if (get === 'network') throw new TypeError('Failed to fetch')
    return new Response(JSON.stringify(get.body ?? {}), { status: get.status, headers: { 'Content-Type': 'application/json' } })
  }))
  return saved
}

beforeEach(() => {
  localStorage.clear()
  currentLanguage.value = 'fr'
})
afterEach(() => vi.unstubAllGlobals())

describe('dictionary', () => {
  it('has the same keys and placeholders in both languages', () => {
    expect(Object.keys(fr).sort()).toEqual(Object.keys(en).sort())
    for (const key of Object.keys(en)) expect(placeholders(fr[key]!), key).toEqual(placeholders(en[key]!))
  })

  it('keys are lowercase dotted names', () => {
    for (const key of Object.keys(en)) expect(key).toMatch(/^[a-z0-9_]+(\.[a-z0-9_]+){1,2}$/)
  })

  it.each([
    ['app.error', 'Erreur : {error}', 'Error: {error}'],
    ['engine.missing', 'Moteur audio absent — analyse seule (transport, enregistrement et inserts indisponibles). Détail : {reason}', 'Audio engine missing — analysis only (transport, recording and inserts unavailable). Detail: {reason}'],
    ['engine.reconnecting', 'Reconnexion du moteur audio… (chargement des instruments, quelques secondes)', 'Reconnecting the audio engine… (loading instruments, a few seconds)'],
    ['preset.ignored', 'Paramètres inconnus ignorés : {params}', 'Ignored unknown parameters: {params}'],
    ['mix.window_title', 'Mix · {song}', 'Mix · {song}'],
    ['companion.step.playing', 'Arrête la lecture pour saisir', 'Stop the transport to write notes'],
    ['companion.ms', '{value} ms', '{value} ms'],
    ['session.broken', 'Le moteur n’a pas pu l’appliquer : {detail}', 'The engine could not apply it: {detail}'],
  ])('%s reads exactly', (key, frText, enText) => {
    expect(fr[key]).toBe(frText)
    expect(en[key]).toBe(enText)
  })

  it('French texts put a space before a colon; neither uses three dots', () => {
    for (const text of Object.values(fr)) expect(text).not.toMatch(/[^ ]:/)
    for (const text of [...Object.values(fr), ...Object.values(en)]) expect(text).not.toContain('...')
  })
})

describe('translate', () => {
  it.each<[string, 'fr' | 'en', Record<string, unknown>, string]>([
    ['app.error', 'fr', { error: 'x' }, 'Erreur : x'],
    ['app.error', 'en', { error: 'x' }, 'Error: x'],
    ['side.effect_added', 'en', { name: 'EQ' }, 'EQ added to {track}'],
    ['side.effect_added', 'en', { name: 'EQ', track: null, other: 1 }, 'EQ added to {track}'],
    ['companion.ms', 'fr', { value: 12.5 }, '12.5 ms'],
    ['no.such_key', 'fr', {}, 'no.such_key'],
  ])('%s in %s', (key, language, params, text) => {
    currentLanguage.value = language
    expect(translate(key, params)).toBe(text)
  })

  it('falls back to the English text when French lacks the key', () => {
    en['test.only_english'] = 'Only {x}'
    try {
      expect(translate('test.only_english', { x: 'here' })).toBe('Only here')
    } finally {
      delete en['test.only_english']
    }
  })

  it.each([['en', '.'], ['fr', ','], ['de', ',']])('decimal separator of %s', (language, separator) => {
    expect(decimalSeparator(language)).toBe(separator)
  })
})

describe('engine refusals', () => {
  it.each([
    ['fr', 'the sound card Loopback stopped responding: restart the app', 'La carte son Loopback ne répond plus : redémarre l’application'],
    ['en', 'the sound card Loopback stopped responding: restart the app', 'The sound card Loopback stopped responding: restart the app'],
    ['fr', 'a latency calibration is running', 'Une calibration de latence est en cours'],
    ['fr', 'device Foo is not available', 'device Foo is not available'],
    ['fr', '', 'device'],
  ] as const)('in %s, a "device" refusal %j reads %j', (language, message, shown) => {
    currentLanguage.value = language
    expect(errorMessage(new ApiError(message || 'device', 'device'))).toBe(shown)
  })

  it('a code with a text of its own keeps it', () => {
    expect(errorMessage(new ApiError('anything', 'audio.title'))).toBe('Réglages audio')
  })
})

describe('language start-up', () => {
  it.each<[string, string | null, { status: number; body?: unknown } | 'network', 'fr' | 'en']>([
    ['nothing stored, no preference', null, { status: 200, body: {} }, 'fr'],
    ['stored de, backend silent', 'de', { status: 200, body: {} }, 'fr'],
    ['stored de, backend en', 'de', { status: 200, body: { language: 'en' } }, 'en'],
    ['stored fr, backend en wins', 'fr', { status: 200, body: { language: 'en' } }, 'en'],
    ['stored en, backend unreachable', 'en', 'network', 'en'],
    ['stored en, backend junk', 'en', { status: 200, body: { language: 'xx' } }, 'en'],
    ['stored en, backend error', 'en', { status: 500, body: { error: 'down' } }, 'en'],
  ])('%s', async (_, stored, reply, expected) => {
    if (stored !== null) localStorage.setItem('studio-language', stored)
    const saved = preferencesBackend(reply)
    await initLanguage()
    expect(currentLanguage.value).toBe(expected)
    expect(localStorage.getItem('studio-language')).toBe(expected)
    expect(document.documentElement.lang).toBe(expected)
    expect(saved).toEqual([{ language: expected }])
  })

  it('starting the language applies the read it is given and answers before its save is done', async () => {
    localStorage.setItem('studio-language', 'fr')
    let release: () => void = () => undefined
    const saved: unknown[] = []
    vi.stubGlobal('fetch', vi.fn(async (request: Request) => {
      saved.push(await request.json())
      await new Promise<void>((resolve) => { release = resolve })
      return new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } })
    }))
    const started = await startLanguage(Promise.resolve({ language: 'en' }))
    expect([currentLanguage.value, document.documentElement.lang, localStorage.getItem('studio-language')]).toEqual(['en', 'en', 'en'])
    await vi.waitFor(() => expect(saved).toEqual([{ language: 'en' }]))
    let done = false
    void started.saved.then(() => { done = true })
    await Promise.resolve()
    expect(done).toBe(false)
    release()
    await started.saved
    expect(done).toBe(true)
    const failed = await startLanguage(Promise.reject(new Error('down')))
    expect(currentLanguage.value).toBe('en')
    await vi.waitFor(() => expect(saved).toHaveLength(2))
    release()
    await failed.saved
  })

  it('the lang attribute follows every change, even when the save fails', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('offline') }))
    await setLanguage('en')
    expect(document.documentElement.lang).toBe('en')
    await setLanguage('fr')
    expect(document.documentElement.lang).toBe('fr')
    expect(translate('app.close')).toBe('Fermer')
  })
})
