// Pairing: the studio's one-time code comes in the address (`#pair=…`, or the older `?pair=…`),
// leaves it at once and is exchanged for this phone's own secret, kept in its local storage.
export const PHONE_KEY = 'companion-device'

export function phoneKey(): string | null {
  try {
    return localStorage.getItem(PHONE_KEY)
  } catch {
    return null
  }
}

/** The code the address carries, taken out of the address. */
export function takePairingCode(): string | null {
  const url = new URL(location.href)
  let code = url.searchParams.get('pair')
  if (code !== null) url.searchParams.delete('pair')
  const inHash = /^#pair=([^&]*)(?:&(.*))?$/.exec(url.hash)
  if (inHash) {
    code = decodeURIComponent(inHash[1]!)
    url.hash = inHash[2] ? '#' + inHash[2] : ''
  }
  if (code === null) return null
  history.replaceState(history.state, '', url.pathname + url.search + url.hash)
  return code
}

/** Exchanges the address's code for this phone's secret; a refused code leaves the phone as it was. */
export async function pairPhone(send: typeof fetch = (...args) => globalThis.fetch(...args)): Promise<boolean> {
  const code = takePairingCode()
  if (!code) return false
  try {
    const response = await send('/api/companion/pair', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) })
    if (!response.ok) return false
    const answer = (await response.json()) as { device?: unknown }
    if (typeof answer.device !== 'string' || answer.device === '') return false
    localStorage.setItem(PHONE_KEY, answer.device)
    return true
  } catch {
    return false
  }
}
