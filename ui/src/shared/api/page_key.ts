// The page's key. It comes once in the page's address (`#key=…`, or the older `?key=…`), leaves
// the address at once and stays in this tab's session storage; every request to the page's own
// origin carries it in a header. It is never a cookie: cookies are not scoped to a port, so any
// server on this host would receive one.

export const KEY_HEADER = 'X-Corvane-Key'
export const STUDIO_KEY = 'studio-key'

function session(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage
  } catch {
    return null
  }
}

/** Moves a key the address carries into session storage and out of the address. */
export function takeKeyFromAddress(): void {
  if (typeof location === 'undefined' || typeof history === 'undefined') return
  const url = new URL(location.href)
  let key = url.searchParams.get('key')
  if (key !== null) url.searchParams.delete('key')
  // "#key=K" alone, or followed by "&" and the page's own hash ("#key=K&/mix/Song" is "#/mix/Song").
  const inHash = /^#key=([^&]*)(?:&(.*))?$/.exec(url.hash)
  if (inHash) {
    key = decodeURIComponent(inHash[1]!)
    url.hash = inHash[2] ? '#' + inHash[2] : ''
  }
  if (key === null) return
  if (key !== '') session()?.setItem(STUDIO_KEY, key)
  history.replaceState(history.state, '', url.pathname + url.search + url.hash)
}

let source: () => string | null = () => session()?.getItem(STUDIO_KEY) ?? null

/** Where the page's key is read from, before every request (the phone page keeps its own). */
export function useKeySource(read: () => string | null): void {
  source = read
}

export function pageKey(): string {
  try {
    return source() ?? ''
  } catch {
    return ''
  }
}

function sameOrigin(input: RequestInfo | URL): boolean {
  if (typeof location === 'undefined') return true
  const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
  try {
    return new URL(url, location.href).origin === location.origin
  } catch {
    return false
  }
}

/** `fetch` with the page's key in its header, for requests to the page's own origin. */
export function keyedFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const key = pageKey()
  if (!key || !sameOrigin(input)) return globalThis.fetch(input, init)
  if (typeof Request !== 'undefined' && input instanceof Request && init === undefined) {
    input.headers.set(KEY_HEADER, key)
    return globalThis.fetch(input)
  }
  const headers = new Headers(init?.headers ?? (typeof Request !== 'undefined' && input instanceof Request ? input.headers : undefined))
  headers.set(KEY_HEADER, key)
  return globalThis.fetch(input, { ...init, headers })
}

/** The subprotocols a WebSocket offers: the plain one, and the one that carries the key. */
export function socketProtocols(): string[] {
  const key = pageKey()
  return key ? ['corvane', 'corvane-key.' + key] : []
}

takeKeyFromAddress()
