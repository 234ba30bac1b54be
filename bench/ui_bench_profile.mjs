// CPU profiles of a page bench through the Chrome DevTools Protocol: with `--profile` a bench
// records its measured stretch and prints the functions that took the most time of their own and
// the renderer's busiest phases; the whole trace is written beside the browser-test artifacts
// (CORVANE_UI_ARTIFACTS), to be opened in the browser's performance panel.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

/** Whether the run asked for a profile. */
export const profiling = process.argv.includes('--profile')

/**
 * Starts the sampling profiler on `page` when profiling; the answer's `stop(label)` prints the
 * heaviest functions by self time (and the share of garbage collection and idle time).
 * @param {import('playwright-core').Page} page
 */
export async function startProfile(page) {
  if (!profiling) return { stop: async () => undefined }
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Profiler.enable')
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
  await cdp.send('Profiler.start')
  const events = []
  cdp.on('Tracing.dataCollected', (data) => events.push(...data.value))
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve))
  await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['devtools.timeline', 'blink', 'cc', 'v8'] }, transferMode: 'ReportEvents' })
  return {
    async stop(/** @type {string} */ label) {
      const { profile } = await cdp.send('Profiler.stop')
      await cdp.send('Tracing.end')
      await done
      printProfile(label, profile)
      printTrace(label, events)
      const folder = process.env.CORVANE_UI_ARTIFACTS ?? join(process.cwd(), 'browser-failures')
      mkdirSync(folder, { recursive: true })
      const file = join(folder, `trace-${label.replace(/[^A-Za-z0-9]+/g, '_')}.json`)
      writeFileSync(file, JSON.stringify({ traceEvents: events }))
      console.log(`-- trace written to ${file}`)
      await cdp.detach()
    },
  }
}

/** Time of the renderer main thread's complete events by name (nested events counted too). */
function printTrace(label, events) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  const totals = new Map()
  for (const e of events) {
    if (e.ph !== 'X' || !main || e.tid !== main.tid || e.pid !== main.pid) continue
    totals.set(e.name, (totals.get(e.name) ?? 0) + (e.dur ?? 0) / 1000)
  }
  console.log(`-- trace: ${label}; main-thread events by name (nested included)`)
  for (const [name, ms] of [...totals].sort((a, b) => b[1] - a[1]).slice(0, 18)) console.log(`${ms.toFixed(1).padStart(9)} ms  ${name}`)
}

/** @param {string} label @param {any} profile */
function printProfile(label, profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]))
  const self = new Map()
  const deltas = profile.timeDeltas ?? []
  let total = 0
  profile.samples.forEach((id, i) => {
    const node = byId.get(id)
    const dt = (deltas[i + 1] ?? 0) / 1000
    total += dt
    const f = node.callFrame
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`
    self.set(key, (self.get(key) ?? 0) + dt)
  })
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)
  console.log(`-- profile: ${label}, ${total.toFixed(0)} ms sampled; self time`)
  for (const [key, ms] of top) console.log(`${ms.toFixed(1).padStart(9)} ms  ${((ms / Math.max(1, total)) * 100).toFixed(1).padStart(5)} %  ${key}`)
}
