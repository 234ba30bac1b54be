// A window page's session read, started with the page while language and theme settle; the page
// takes it once on mounting, and every later read is its own.
const early = new Map<string, Promise<unknown>>()

export function readEarly(song: string, read: (song: string) => Promise<unknown>): void {
  const started = read(song)
  started.catch(() => undefined)
  early.set(song, started)
}

export function takeEarly(song: string): Promise<unknown> | undefined {
  const started = early.get(song)
  early.delete(song)
  return started
}
