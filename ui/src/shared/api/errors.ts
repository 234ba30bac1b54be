export type ApiParams = Record<string, string>

/** The error every page shows; `code` is a translation key when present. */
export class ApiError extends Error {
  readonly code: string | undefined
  readonly params: ApiParams

  constructor(message: string, code?: string, params: ApiParams = {}) {
    super(message)
    this.name = 'ApiError'
    this.code = code
    this.params = params
  }
}

export function isApiError(error: unknown, code: string): boolean {
  return error instanceof ApiError && error.code === code
}

export function errorText(value: unknown): string {
  if (typeof value === 'string') return value
  if (value === null || value === undefined) return ''
  if (value instanceof Error) return value.message
  return String(value)
}

/** Every value of a params object as its text form; anything but an object gives none. */
export function paramTexts(params: unknown): ApiParams {
  const out: ApiParams = {}
  if (!params || typeof params !== 'object' || Array.isArray(params)) return out
  for (const [name, value] of Object.entries(params as Record<string, unknown>)) {
    out[name] = typeof value === 'string' ? value : JSON.stringify(value) ?? String(value)
  }
  return out
}

function member(body: unknown, name: string): unknown {
  return body && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>)[name] : undefined
}

/** An ApiError from a failed answer's body; params turned into texts when asked. */
export function errorFromBody(body: unknown, statusText: string, textParams: boolean): ApiError {
  const error = member(body, 'error')
  const code = member(body, 'code')
  const params = member(body, 'params')
  return new ApiError(
    typeof error === 'string' && error !== '' ? error : statusText,
    typeof code === 'string' ? code : undefined,
    textParams ? paramTexts(params) : ((params && typeof params === 'object' ? params : {}) as ApiParams),
  )
}

export function bodyHasCode(body: unknown): boolean {
  return typeof member(body, 'code') === 'string'
}

const KEYED_MESSAGE = /^([a-z0-9_]+(?:\.[a-z0-9_]+){1,2})(?: ([a-z_]+)=(.*))?$/s

/**
 * An engine refusal whose message is a key with at most one `name=value` after it
 * ("write.exists path=/x/a.wav") as that key with its parameter; anything else as it is.
 */
export function keyedFromMessage(error: unknown): unknown {
  if (!(error instanceof ApiError) || error.code === error.message) return error
  const found = KEYED_MESSAGE.exec(error.message)
  if (!found) return error
  const [, key, name, value] = found
  return new ApiError(key!, key, name ? { ...error.params, [name]: value! } : error.params)
}
