// The studio's key stays with the studio: a browser that opened the studio, then a page of another
// server on this machine (another port of 127.0.0.1, or localhost), hands that server nothing of it.
import { createServer, type IncomingHttpHeaders, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Request } from 'playwright-core'
import { withPage, type Studio } from './harness.mjs'
import { studioSuite } from './suite'

let studio: Studio
let browser: Browser

studioSuite((s, b) => {
  studio = s
  browser = b
})

// Another local server: it notes what every request brings.
let other: Server
let otherPort = 0
const received: { url: string; headers: IncomingHttpHeaders }[] = []
beforeAll(async () => {
  other = createServer((request, response) => {
    received.push({ url: request.url ?? '', headers: request.headers })
    response.writeHead(200, { 'Content-Type': 'text/html' })
    response.end('<p>elsewhere</p>')
  })
  await new Promise<void>((resolve) => other.listen(0, '127.0.0.1', resolve))
  otherPort = (other.address() as AddressInfo).port
})
afterAll(() => new Promise<void>((resolve) => other.close(() => resolve())))

describe('the browser key', () => {
  // The address scripts/run.sh prints, and the older one it printed before.
  for (const form of ['#key=', '?key=']) {
    it(`opened as ${form}<key>, works in the studio and reaches no other local server`, () =>
      withPage(browser, `key ${form}`, async (page, context) => {
        received.length = 0
        const api: Request[] = []
        page.on('request', (r) => {
          if (new URL(r.url()).pathname.startsWith('/api/')) api.push(r)
        })
        const preferences = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/preferences')
        await page.goto(`http://127.0.0.1:${studio.enginePort}/${form}${studio.key}`)
        await page.waitForSelector('#app[data-page]', { timeout: 10000 })
        // The page works with its key, sent in a header, and keeps it out of its address.
        expect((await preferences).status()).toBe(200)
        expect(new URL(page.url()).search + new URL(page.url()).hash).toBe('')
        expect(await page.evaluate(() => sessionStorage.getItem('studio-key'))).toBe(studio.key)
        const first = api[0]!
        expect(await first.headerValue('x-corvane-key')).toBe(studio.key)
        expect(await first.headerValue('cookie')).toBeNull()
        expect(await context.cookies()).toEqual([])

        // The same browser on another local server: a new tab, and a link from the studio page.
        const tab = await context.newPage()
        await tab.goto(`http://127.0.0.1:${otherPort}/tab`)
        await tab.goto(`http://localhost:${otherPort}/named`)
        await page.evaluate((port) => { location.href = `http://127.0.0.1:${port}/followed` }, otherPort)
        await page.waitForURL(`http://127.0.0.1:${otherPort}/followed`)
        expect(received.map((r) => r.url).filter((url) => url !== '/favicon.ico')).toEqual(['/tab', '/named', '/followed'])
        for (const r of received) {
          expect(r.headers.cookie, r.url).toBeUndefined()
          expect(JSON.stringify(r), r.url).not.toContain(studio.key)
          expect(JSON.stringify(r), r.url).not.toContain(studio.token)
        }
      }))
  }
})
