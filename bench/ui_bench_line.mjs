// ui_bench_line: the line wizard's drawings and the voice window in Chromium (vsync off) on the real engine
// and backend.
//   node bench/ui_bench_line.mjs [--smoke]
// Figures: a 256 x 2000 spectrogram drawn from a new analysis (goal 50 ms), a 2000-note roll (goal 16 ms),
// paints per frame while the box is resized several times a frame (goal 1), and the voice window's frame
// time while it polls the engine (goal p95 16 ms). The drawings run the pages' own paint module.
// A new roll is drawn as the page draws new content: its steps spread over frames by the page's own step
// runner, keeping its picture as the page does; each of those frames is timed with its raster (the worst is
// the figure), and so are the whole draws after it (as after a resize: nothing kept) and the redraws that move
// only the playhead, which the page draws over the kept picture. The whole draws are also timed on a canvas
// of pixel ratio 2.
// The spectrograms and the rolls are drawn in pages of their own.
// The smoke run (CTest's ui_bench_line_smoke) makes fewer repetitions.

import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createSong, launchBrowser, moduleSource, openPage, startStudio, withPage, writeSession } from '../ui/browser/harness.mjs'
import { emptyPageFrames, percentile, smoke } from './ui_bench_support.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const REPEATS = smoke ? 5 : 40
const RESIZE_FRAMES = smoke ? 20 : 120
const VOICE_FRAMES = smoke ? 60 : 600
const row = (name, value, unit, goal, within) =>
  console.log(name.padEnd(44), `${value.toFixed(unit === '' ? 2 : 1)}${unit}`.padEnd(12), `goal ${goal}`.padEnd(16), within ? 'within' : 'OVER')

const drawing = await moduleSource(join(here, '..', 'ui', 'src', 'pages', 'studio', 'line', 'line_drawing.ts'))
const studio = await startStudio()
const browser = await launchBrowser({ unpaced: true })
try {
  const doc = await createSong(studio, 'voice')
  doc.tracks = [{ name: 'Lead', kind: 'instrument', instrument: '', channels: 2, input: null, mute: false, solo: false, gain_db: 0, pan: 0, takes: [], clips: [], midi_clips: [] }]
  writeSession(studio, 'voice', doc)

  // The spectrograms and the rolls are drawn in pages of their own: the 40 analyses leave garbage
  // (about 180 MB) that no page showing a roll would carry, and its collection would land in the roll's draws.
  const drawIn = (part) => withPage(browser, `bench line ${part}`, async (page) => {
    await page.setViewportSize({ width: 1400, height: 900 })
    await openPage(page, studio, '#/kit')
    return page.evaluate(async ({ code, repeats, resizeFrames, part }) => {
      const m = await import(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })))
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve))
      const canvasIn = (w, h) => {
        const box = document.createElement('div')
        box.style.cssText = `position:fixed;left:0;top:0;width:${w}px;height:${h}px;z-index:9999`
        const c = document.createElement('canvas')
        c.width = w * devicePixelRatio
        c.height = h * devicePixelRatio
        box.appendChild(c)
        document.body.appendChild(box)
        const ctx = c.getContext('2d')
        ctx.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0)
        return { box, c, ctx }
      }
      const colors = { background: '#0f1114', muted: '#8a93a3', primary: '#4fc3f7', play: '#43a047', stops: [['#0f1114', 1], ['#ab9ad1', 0.4], ['#c796ad', 0.85], ['#ffa726', 1], ['#d8dce3', 1]] }
      const rows = 256
      const cols = 2000
      const f0 = Array.from({ length: 2000 }, (_, i) => (i % 50 === 0 ? 0 : 300 + 100 * Math.sin(i / 40)))
      const isolation = { curve: { f0_hz: f0, hop_s: 0.01 }, report: { low_hz: 150, high_hz: 700 } }
      if (part === 'spectrogram') {
        const spectro = canvasIn(1100, 260)
        const spectrogram = []
        for (let k = 0; k < repeats; k++) {
          const values = new Uint8Array(rows * cols)
          for (let i = 0; i < values.length; i++) values[i] = (i * 7919 + k * 31) % 251
          const analysis = { rows, cols, spectrogram: Array.from(values) }
          await frame()
          const t0 = performance.now()
          m.paintSpectrogram(spectro.ctx, 1100, 260, { analysis, isolation, duration: 20, playhead: 5 }, colors, new m.SpectrogramCache(), '')
          spectro.ctx.getImageData(0, 0, 1, 1)
          spectrogram.push(performance.now() - t0)
        }
        return { spectrogram }
      }
      const roll = canvasIn(1100, 300)
      const notes = Array.from({ length: 2000 }, (_, i) => ({ start_beat: i * 0.5, duration_beats: 0.4, pitch: 55 + ((i * 7) % 17) }))
      const rollColors = { background: '#0f1114', gridBeat: '#2a2f38', gridBar: '#3a404b', muted: '#8a93a3', note: '#6fb6ae', primary: '#4fc3f7', warning: '#ffb300', play: '#43a047' }
      const rollTimes = []
      const playheadTimes = []
      const firstFrames = []
      const kept = new m.RollCache()
      const firstStart = performance.now()
      await new Promise((resolve) => {
        const flushed = (run) => { const t0 = performance.now(); run(); roll.ctx.getImageData(0, 0, 1, 1); firstFrames.push(performance.now() - t0) }
        const runner = m.stepRunner(resolve, m.STEP_BUDGET_MS, (cb) => requestAnimationFrame(() => flushed(cb)))
        flushed(() => runner.start(m.rollSteps(roll.ctx, 1100, 300, { notes, curve: isolation.curve, positionBar: 0, lengthBars: 250, duration: 500, playhead: 100 }, rollColors, (p) => String(p), kept)))
      })
      const firstTotal = performance.now() - firstStart
      for (let k = 0; k < repeats; k++) {
        await frame()
        const t0 = performance.now()
        m.paintRoll(roll.ctx, 1100, 300, { notes, curve: isolation.curve, positionBar: 0, lengthBars: 250, duration: 500, playhead: 100 + k }, rollColors, (p) => String(p))
        roll.ctx.getImageData(0, 0, 1, 1)
        rollTimes.push(performance.now() - t0)
      }
      for (let k = 0; k < repeats; k++) {
        await frame()
        const t0 = performance.now()
        m.paintRoll(roll.ctx, 1100, 300, { notes, curve: isolation.curve, positionBar: 0, lengthBars: 250, duration: 500, playhead: 100 + k }, rollColors, (p) => String(p), kept)
        roll.ctx.getImageData(0, 0, 1, 1)
        playheadTimes.push(performance.now() - t0)
      }
      // The last redraw beside a whole draw of the same roll on a canvas of its own: pixels that differ.
      const whole = canvasIn(1100, 300)
      m.paintRoll(whole.ctx, 1100, 300, { notes, curve: isolation.curve, positionBar: 0, lengthBars: 250, duration: 500, playhead: 100 + repeats - 1 }, rollColors, (p) => String(p))
      const a = roll.ctx.getImageData(0, 0, roll.c.width, roll.c.height).data
      const b = whole.ctx.getImageData(0, 0, whole.c.width, whole.c.height).data
      let differing = 0
      for (let i = 0; i < a.length; i += 4) if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2] || a[i + 3] !== b[i + 3]) differing++
      whole.box.remove()
      // The same whole draws on a canvas of twice as many device pixels, as on a screen of pixel ratio 2.
      const hidpi = document.createElement('canvas')
      hidpi.width = 2200
      hidpi.height = 600
      const hctx = hidpi.getContext('2d')
      hctx.setTransform(2, 0, 0, 2, 0, 0)
      const ratio2 = []
      for (let k = 0; k < repeats; k++) {
        await frame()
        const t0 = performance.now()
        m.paintRoll(hctx, 1100, 300, { notes, curve: isolation.curve, positionBar: 0, lengthBars: 250, duration: 500, playhead: 100 + k }, rollColors, (p) => String(p))
        hctx.getImageData(0, 0, 1, 1)
        ratio2.push(performance.now() - t0)
      }
      // Resized three times a frame: the scheduler paints once a frame.
      let paints = 0
      const scheduler = m.frameScheduler(() => {
        paints++
        const w = roll.box.clientWidth
        m.paintRoll(roll.ctx, w, 300, { notes, curve: isolation.curve, positionBar: 0, lengthBars: 250, duration: 500, playhead: null }, rollColors, (p) => String(p))
      })
      const observer = new ResizeObserver(() => scheduler.ask())
      observer.observe(roll.box)
      await frame()
      await frame()
      paints = 0
      for (let k = 0; k < resizeFrames; k++) {
        for (let j = 0; j < 3; j++) {
          roll.box.style.width = `${900 + ((k * 3 + j) % 200)}px`
          roll.box.getBoundingClientRect()
          scheduler.ask()
        }
        await frame()
      }
      await frame()
      observer.disconnect()
      return { roll: rollTimes, playhead: playheadTimes, ratio2, differing, firstFrames, firstTotal, paintsPerFrame: paints / resizeFrames }
    }, { code: drawing, repeats: REPEATS, resizeFrames: RESIZE_FRAMES, part })
  })
  const drawings = { ...(await drawIn('spectrogram')), ...(await drawIn('roll')) }

  // The voice window's frames, in the unpaced browser and in one paced by a 60 Hz display. Headless
  // Chromium with vsync and its frame limit off still holds a frame with nothing new to draw until its
  // 60 Hz deadline, so frames come about 17 ms apart whenever a frame changes nothing (an empty page
  // shows it too, with or without a pending timer: measured beside), and the interval there is the
  // browser's; the page's own frame time is read from a trace: per frame, the main thread's busy time
  // from one frame's start to the next's.
  const voiceIn = (b, name) => withPage(b, name, async (page) => {
    await page.setViewportSize({ width: 1060, height: 640 })
    await openPage(page, studio, '#/voice/voice/Lead')
    await page.getByTestId('voice-window').waitFor()
    await page.waitForTimeout(500)
    const cdp = await page.context().newCDPSession(page)
    const events = []
    cdp.on('Tracing.dataCollected', (data) => events.push(...data.value))
    const traced = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve))
    await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['devtools.timeline', 'cc'] }, transferMode: 'ReportEvents' })
    // Per frame: the interval between frames, and the main thread's work from the frame's start to the end of
    // its rendering (a message posted from the animation frame runs after style, layout and paint).
    const measured = await page.evaluate(async (frames) => {
      const intervals = []
      const work = []
      let last = performance.now()
      for (let i = 0; i < frames; i++) {
        const start = await new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())))
        intervals.push(start - last)
        last = start
        await new Promise((resolve) => {
          const channel = new MessageChannel()
          channel.port1.onmessage = () => { work.push(performance.now() - start); resolve() }
          channel.port2.postMessage(0)
        })
      }
      return { intervals, work }
    }, VOICE_FRAMES)
    await cdp.send('Tracing.end')
    await traced
    await cdp.detach()
    return { ...measured, busy: busyPerFrame(events) }
  })
  const voice = await voiceIn(browser, 'bench voice window')
  const pacedBrowser = await launchBrowser()
  const paced = await voiceIn(pacedBrowser, 'bench voice window paced').finally(() => pacedBrowser.close())
  const floor = await emptyPageFrames(browser, Math.min(VOICE_FRAMES, 200), { pendingTimer: true })

  const spectro = percentile(drawings.spectrogram, 50)
  const roll = percentile(drawings.roll, 50)
  const voiceP95 = percentile(voice.work, 95)
  const intervalP95 = percentile(voice.intervals, 95)
  console.log(`line drawings in Chromium, ${REPEATS} draws each; voice window over ${VOICE_FRAMES} frames`)
  row('256 x 2000 spectrogram, new analysis (p50)', spectro, ' ms', '≤ 50 ms', spectro <= 50)
  row('  worst of the runs', Math.max(...drawings.spectrogram), ' ms', '≤ 50 ms', Math.max(...drawings.spectrogram) <= 50)
  row('2000-note roll with curve (p50)', roll, ' ms', '≤ 16 ms', roll <= 16)
  row('  worst of the whole draws', Math.max(...drawings.roll), ' ms', '≤ 16 ms', Math.max(...drawings.roll) <= 16)
  // Printed beside: the scenario's screen has pixel ratio 1, and this browser rasterises without a GPU.
  row('  whole draws at pixel ratio 2 (p50)', percentile(drawings.ratio2, 50), ' ms', 'beside', true)
  row('  worst of those at pixel ratio 2', Math.max(...drawings.ratio2), ' ms', 'beside', true)
  row('  playhead redraws (p50)', percentile(drawings.playhead, 50), ' ms', '≤ 16 ms', percentile(drawings.playhead, 50) <= 16)
  row('  worst of the playhead redraws', Math.max(...drawings.playhead), ' ms', '≤ 16 ms', Math.max(...drawings.playhead) <= 16)
  row('  playhead redraw beside a whole one: pixels', drawings.differing, '', '0 apart', drawings.differing === 0)
  row(`  new roll: worst of its ${drawings.firstFrames.length} frames`, Math.max(...drawings.firstFrames), ' ms', '≤ 16 ms', Math.max(...drawings.firstFrames) <= 16)
  row('  new roll: all shown after', drawings.firstTotal, ' ms', 'beside', true)
  row('paints per frame, resized 3 times a frame', drawings.paintsPerFrame, '', '1', drawings.paintsPerFrame <= 1)
  row('voice window frame time, main thread (p95)', percentile(voice.busy, 95), ' ms', '≤ 16 ms', percentile(voice.busy, 95) <= 16)
  row('  the same, paced at 60 Hz (p95)', percentile(paced.busy, 95), ' ms', '≤ 16 ms', percentile(paced.busy, 95) <= 16)
  row('  frame start to rendered (p95)', voiceP95, ' ms', '≤ 16 ms', voiceP95 <= 16)
  row('  frame interval, paced at 60 Hz (p95)', percentile(paced.intervals, 95), ' ms', 'beside 16.7', true)
  row('  frames over 25 ms apart, paced at 60 Hz', paced.intervals.filter((v) => v > 25).length, '', '0', paced.intervals.every((v) => v <= 25))
  row('  frame interval, unpaced (p50)', percentile(voice.intervals, 50), ' ms', 'beside floor', true)
  row('  frame interval, unpaced (p95)', intervalP95, ' ms', 'beside floor', true)
  row('  floor: empty page, nothing drawn (p50)', percentile(floor, 50), ' ms', 'unpaced', true)
} finally {
  await browser.close()
  await studio.stop()
}

/** Per frame of a trace: the renderer main thread's busy time from one frame's start to the next's. */
function busyPerFrame(events) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  if (!main) return [NaN]
  const mine = events.filter((e) => e.ph === 'X' && e.pid === main.pid && e.tid === main.tid && e.dur !== undefined).sort((a, b) => a.ts - b.ts)
  // Top-level tasks only (nested events lie inside them).
  const tasks = []
  for (const e of mine) if (!tasks.length || e.ts >= tasks.at(-1).ts + tasks.at(-1).dur) tasks.push(e)
  const starts = mine.filter((e) => e.name === 'BeginMainFrame' || e.name === 'ProxyMain::BeginMainFrame').map((e) => e.ts)
  const busy = []
  for (let i = 0, k = 0; i + 1 < starts.length; i++) {
    let sum = 0
    while (k < tasks.length && tasks[k].ts < starts[i]) k++
    for (let j = k; j < tasks.length && tasks[j].ts < starts[i + 1]; j++) sum += tasks[j].dur
    busy.push(sum / 1000)
  }
  return busy.length ? busy : [NaN]
}
