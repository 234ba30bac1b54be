// @ts-check
// The real studio for browser tests and the page bench: corvane-backend and
// `corvane --engine` in a temporary home, serving the built pages, driven
// through Chromium. The programs' paths come from the environment (CMake
// sets them): CORVANE_BIN, CORVANE_BACKEND_BIN, CORVANE_UI_DIST,
// CORVANE_CHROMIUM, and CORVANE_UI_ARTIFACTS for failure screenshots.

import { execFileSync, spawn } from 'node:child_process'
import { createHmac } from 'node:crypto'
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { chromium } from 'playwright-core'

/** @param {string} name */
function required(name) {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set (the browser tests are run by CTest, which sets it)`)
  return value
}

export const programs = () => ({
  engine: required('CORVANE_BIN'),
  backend: required('CORVANE_BACKEND_BIN'),
  dist: required('CORVANE_UI_DIST'),
  chromium: required('CORVANE_CHROMIUM'),
})

/** The browser key of an engine token: hex HMAC-SHA256 of "corvane browser". */
export function browserKey(/** @type {string} */ token) {
  return createHmac('sha256', token).update('corvane browser').digest('hex')
}

// One output device looped back into an input, so that nothing waits for real hardware.
const SOUND = {
  wasapi: [{ name: 'Loopback', id: 'loopback', output: { channels: 2 }, input: { channels: 2 }, loopback_frames: 0 }],
  default_output: 'loopback',
  default_input: 'loopback',
}

/**
 * Waits until `test` returns something other than undefined.
 * @template T
 * @param {() => T | undefined} test
 * @param {number} limitMs
 * @param {() => string} what
 * @returns {Promise<T>}
 */
async function until(test, limitMs, what) {
  const end = Date.now() + limitMs
  for (;;) {
    const value = test()
    if (value !== undefined) return value
    if (Date.now() > end) throw new Error(`timed out: ${what()}`)
    await sleep(20)
  }
}

/** @param {string} path */
function readText(path) {
  try {
    return readFileSync(path, 'utf8')
  } catch {
    return ''
  }
}

/**
 * @param {string} program
 * @param {string[]} args
 * @param {Record<string, string>} env
 * @param {string} errPath
 */
function start(program, args, env, errPath) {
  const err = openSync(errPath, 'w')
  const child = spawn(program, args, { env, stdio: ['ignore', 'ignore', err] })
  closeSync(err)
  /** @type {Promise<void>} */
  const exited = new Promise((resolve) => child.once('exit', () => resolve()))
  child.once('error', () => undefined)
  return { child, exited }
}

/**
 * Stops one started program by its pid: TERM, then KILL after 5 s.
 * @param {{ child: import('node:child_process').ChildProcess, exited: Promise<void> }} proc
 */
async function stopProcess(proc) {
  const pid = proc.child.pid
  if (pid === undefined || proc.child.exitCode !== null || proc.child.signalCode !== null) return
  const signal = (/** @type {NodeJS.Signals} */ name) => {
    try {
      process.kill(pid, name)
    } catch {
      // It has just ended by itself.
    }
  }
  signal('SIGTERM')
  const ended = await Promise.race([proc.exited.then(() => true), sleep(5000).then(() => false)])
  if (!ended) {
    signal('SIGKILL')
    await proc.exited
  }
}

/**
 * @typedef {object} Studio
 * @property {string} dir temporary folder holding everything below
 * @property {string} root the studio root of both programs
 * @property {number} enginePort
 * @property {number} backendPort
 * @property {string} token
 * @property {string} key the browser key
 * @property {(hash?: string, withKey?: boolean) => string} url the page address on the engine
 * @property {() => string} logs both programs' standard error
 * @property {() => Promise<void>} stop
 */

/**
 * Starts the backend, then the engine pointed at it, in a fresh temporary home.
 * @param {{ backendEnv?: Record<string, string>, sound?: unknown }} [options] more of the backend's environment;
 *   the virtual sound host's cards (the loopback of SOUND by default)
 * @returns {Promise<Studio>}
 */
export async function startStudio(options = {}) {
  const paths = programs()
  const dir = mkdtempSync(join(tmpdir(), 'corvane-ui-'))
  const root = join(dir, 'root')
  for (const sub of ['root', 'home', 'config', 'local', 'run']) mkdirSync(join(dir, sub), { recursive: true })
  writeFileSync(join(dir, 'sound.json'), JSON.stringify(options.sound ?? SOUND))
  const base = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: join(dir, 'home'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    LOCALAPPDATA: join(dir, 'local'),
    CORVANE_APP_SETTINGS: join(dir, 'config', 'settings.json'),
    CORVANE_VIRTUAL_SOUND: join(dir, 'sound.json'),
  }
  const backendErr = join(dir, 'backend-err.txt')
  const engineErr = join(dir, 'engine-err.txt')
  const logs = () => `--- backend\n${readText(backendErr)}--- engine\n${readText(engineErr)}`
  /** @type {{ child: import('node:child_process').ChildProcess, exited: Promise<void> }[]} */
  const started = []
  const stop = async () => {
    for (const proc of started.reverse()) await stopProcess(proc)
    started.length = 0
    rmSync(dir, { recursive: true, force: true })
  }
  try {
    const discovery = join(dir, 'run', 'engine.json')
    // Port 0: the backend takes a free port and names it; it checks keys against the engine's record.
    const backend = start(paths.backend, [], {
      ...base, CORVANE_UI_PORT: '0', CORVANE_ROOT: root, CORVANE_ENGINE_DISCOVERY: discovery, ...(options.backendEnv ?? {}),
    }, backendErr)
    started.push(backend)
    const backendPort = await until(() => {
      if (backend.child.exitCode !== null) throw new Error(`corvane-backend ended early\n${logs()}`)
      const m = /\[backend\] listening on port (\d+)\n/.exec(readText(backendErr))
      return m ? Number(m[1]) : undefined
    }, 10000, () => `corvane-backend did not listen\n${logs()}`)

    const engine = start(paths.engine, ['--engine'], {
      ...base,
      CORVANE_ENGINE_PORT: '0',
      CORVANE_ENGINE_DISCOVERY: discovery,
      CORVANE_ENGINE_ROOT: root,
      CORVANE_ENGINE_UI_DIR: paths.dist,
      CORVANE_SIDECAR_URL: `http://127.0.0.1:${backendPort}`,
    }, engineErr)
    started.push(engine)
    const found = await until(() => {
      if (engine.child.exitCode !== null) throw new Error(`corvane --engine ended early\n${logs()}`)
      if (!existsSync(discovery)) return undefined
      try {
        const record = JSON.parse(readText(discovery))
        return typeof record.port === 'number' && typeof record.token === 'string' ? record : undefined
      } catch {
        return undefined
      }
    }, 20000, () => `corvane --engine published no port\n${logs()}`)
    const enginePort = /** @type {number} */ (found.port)
    const token = /** @type {string} */ (found.token)
    const key = browserKey(token)
    return {
      dir, root, enginePort, backendPort, token, key, logs, stop,
      url: (hash = '', withKey = true) =>
        `http://127.0.0.1:${enginePort}/${withKey ? `?key=${key}` : ''}${hash}`,
    }
  } catch (error) {
    await stop()
    throw error
  }
}

/**
 * Chromium headless, started from Debian's binary. `unpaced` turns frame pacing off, so that
 * frame times measure the page's work rather than the display.
 * @param {{ unpaced?: boolean }} [options]
 */
export function launchBrowser(options = {}) {
  const args = options.unpaced ? ['--disable-gpu', '--disable-gpu-vsync', '--disable-frame-rate-limit'] : ['--disable-gpu']
  return chromium.launch({ executablePath: programs().chromium, headless: true, args })
}

/** @param {string} name */
function screenshotPath(name) {
  const folder = process.env.CORVANE_UI_ARTIFACTS ?? join(process.cwd(), 'browser-failures')
  mkdirSync(folder, { recursive: true })
  return join(folder, `${name.replace(/[^A-Za-z0-9_-]+/g, '_').slice(0, 120)}.png`)
}

/**
 * Runs `body` on a page of a fresh browser context; on failure the page is
 * saved as a screenshot under the artifacts folder before the error goes on.
 * @template T
 * @param {import('playwright-core').Browser} browser
 * @param {string} name
 * @param {(page: import('playwright-core').Page, context: import('playwright-core').BrowserContext) => Promise<T>} body
 * @returns {Promise<T>}
 */
export async function withPage(browser, name, body) {
  const context = await browser.newContext()
  const page = await context.newPage()
  try {
    const result = await body(page, context)
    rmSync(screenshotPath(name), { force: true })  // a passing run drops a stale failure picture
    return result
  } catch (error) {
    try {
      await page.screenshot({ path: screenshotPath(name), fullPage: true })
    } catch {
      // The page may be gone; the error itself matters more.
    }
    throw error
  } finally {
    await context.close()
  }
}

/**
 * Opens the studio page at `hash` and waits until its root is mounted.
 * @param {import('playwright-core').Page} page
 * @param {Studio} studio
 * @param {string} [hash]
 * @param {boolean} [withKey]
 */
export async function openPage(page, studio, hash = '', withKey = true) {
  await page.goto(studio.url(hash, withKey))
  await page.waitForSelector('#app[data-page]', { timeout: 10000 })
}

/**
 * Opens the studio page on `song` (the song it last showed) in a viewport of the given size.
 * @param {import('playwright-core').Page} page
 * @param {Studio} studio
 * @param {string} song
 * @param {{ width: number, height: number }} viewport
 */
export async function openSong(page, studio, song, viewport) {
  await page.addInitScript((name) => sessionStorage.setItem('studio-last-song', name), song)
  await page.setViewportSize(viewport)
  await openPage(page, studio)
}

/** A song's folder under the studio root. @param {Studio} studio @param {string} song */
export const songFolder = (studio, song) => join(studio.root, song, 'studio')

/**
 * A song's session.json as the engine wrote it.
 * @param {Studio} studio
 * @param {string} song
 * @returns {any}
 */
export const readSession = (studio, song) => JSON.parse(readFileSync(join(songFolder(studio, song), 'session.json'), 'utf8'))

/**
 * Writes a song's session.json (indented unless `compact`); gives back the text written.
 * @param {Studio} studio
 * @param {string} song
 * @param {unknown} doc
 * @param {{ compact?: boolean }} [options]
 */
export function writeSession(studio, song, doc, options = {}) {
  const text = options.compact ? JSON.stringify(doc) : JSON.stringify(doc, null, 2)
  writeFileSync(join(songFolder(studio, song), 'session.json'), text)
  return text
}

/**
 * Asks the engine for a new song; gives back its session.json as the engine made it.
 * @param {Studio} studio
 * @param {string} song
 * @returns {Promise<any>}
 */
export async function createSong(studio, song) {
  const r = await fetch(`http://127.0.0.1:${studio.enginePort}/sessions`, {
    method: 'POST', headers: { 'X-Engine-Token': studio.token, 'Content-Type': 'application/json' }, body: JSON.stringify({ name: song }),
  })
  if (r.status !== 200) throw new Error(`create ${song}: ${r.status} ${await r.text()}`)
  return readSession(studio, song)
}

/**
 * A mono 48 kHz take made by sox from nothing (`-n`) through `effects`; its folder is made first.
 * @param {string} file
 * @param {string[]} effects
 * @param {{ bits?: number, options?: string[] }} [format] sample size (16) and sox's global options
 */
export function synthTake(file, effects, format = {}) {
  mkdirSync(dirname(file), { recursive: true })
  execFileSync('sox', [...(format.options ?? []), '-n', '-r', '48000', '-c', '1', '-b', String(format.bits ?? 16), file, ...effects])
}

/**
 * The backend's preferences, read or written on its own port with the engine token.
 * @param {Studio} studio
 * @param {Record<string, string>} [change]
 * @returns {Promise<Record<string, string>>}
 */
export async function backendPreferences(studio, change) {
  /** @type {Record<string, string>} */
  const headers = { 'X-Engine-Token': studio.token }
  const response = await fetch(`http://127.0.0.1:${studio.backendPort}/api/preferences`, change === undefined
    ? { headers }
    : { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(change) })
  if (!response.ok) throw new Error(`preferences: ${response.status} ${await response.text()}`)
  return /** @type {Record<string, string>} */ (await response.json())
}

// The backend keeps the preferences beside the application settings file, and
// appends the pages' trace lines to the trace log of the application data folder.
/** Forgets the backend's preferences, as on a first start. @param {Studio} studio */
export function clearBackendPreferences(studio) {
  rmSync(join(studio.dir, 'config', 'preferences.json'), { force: true })
}

/** The pages' lines in the trace log ("<at_ms> page <event>"). @param {Studio} studio */
export function traceLines(studio) {
  return readText(join(studio.dir, 'local', 'Corvane', 'trace.log')).split('\n').filter((line) => / page /.test(line))
}

/**
 * Notes, inside the page, every trace request the page sends: when it called
 * fetch (page clock, ms) and the events it carried. Call before the page loads.
 * @param {import('playwright-core').Page} page
 * @returns {Promise<() => Promise<{ at: number, events: { at_ms: number, event: string }[] }[]>>}
 */
export async function watchTraceSends(page) {
  await page.addInitScript(() => {
    /** @type {{ at: number, events: unknown[] }[]} */
    const sends = []
    Object.defineProperty(window, '__traceSends', { value: sends })
    const original = window.fetch
    window.fetch = function (input, init) {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
      if (new URL(url, location.href).pathname === '/api/trace') {
        let events = []
        try {
          events = JSON.parse(String(init?.body)).events
        } catch {
          // Counted as an empty batch.
        }
        sends.push({ at: performance.now(), events })
      }
      return original.call(this, input, init)
    }
  })
  // @ts-ignore: the page's own property
  return () => page.evaluate(() => window.__traceSends)
}

/**
 * A TypeScript module of the pages without imports, as JavaScript a page can import.
 * @param {string} file
 */
export async function moduleSource(file) {
  const ts = (await import('typescript')).default
  return ts.transpileModule(readFileSync(file, 'utf8'), {
    compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext },
  }).outputText
}
