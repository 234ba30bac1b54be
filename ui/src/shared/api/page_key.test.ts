import { afterEach, describe, expect, it, vi } from 'vitest'
import { KEY_HEADER, STUDIO_KEY, keyedFetch, pageKey, socketProtocols, takeKeyFromAddress } from './page_key'

afterEach(() => {
  sessionStorage.clear()
  vi.unstubAllGlobals()
  history.replaceState(null, '', '/')
})

describe('page key', () => {
  it('moves the key from the address into session storage, keeping the rest of the address', () => {
    const cases: [string, string, string][] = [
      ['/#key=k1', 'k1', '/'],
      ['/#key=k2&/mix/Song', 'k2', '/#/mix/Song'],
      ['/?key=k3&x=1#/kit', 'k3', '/?x=1#/kit'],
      ['/?x=1#/insert/a/b/1', '', '/?x=1#/insert/a/b/1'],
    ]
    for (const [address, key, left] of cases) {
      sessionStorage.clear()
      history.replaceState(null, '', address)
      takeKeyFromAddress()
      expect([pageKey(), location.pathname + location.search + location.hash], address).toEqual([key, left])
    }
  })

  it('sends the key in a header to the page\'s own origin only, and offers it to sockets', async () => {
    const seen: [string, string | null][] = []
    vi.stubGlobal('fetch', vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const request = new Request(input, init)
      seen.push([request.url, request.headers.get(KEY_HEADER)])
      return new Response('{}')
    }))
    await keyedFetch('/api/a')
    sessionStorage.setItem(STUDIO_KEY, 'abc')
    await keyedFetch('/api/b', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
    await keyedFetch(new Request(location.origin + '/api/c'))
    await keyedFetch('http://127.0.0.1:1/elsewhere')
    expect(seen).toEqual([
      [location.origin + '/api/a', null],
      [location.origin + '/api/b', 'abc'],
      [location.origin + '/api/c', 'abc'],
      ['http://127.0.0.1:1/elsewhere', null],
    ])
    expect(socketProtocols()).toEqual(['corvane', 'corvane-key.abc'])
  })
})
