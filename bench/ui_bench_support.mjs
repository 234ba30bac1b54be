// Pieces the page benches share: the smoke flag, percentiles, the printing of figures and an empty
// page's frame floor.

import { withPage } from '../ui/browser/harness.mjs'

/** Whether this is CTest's quick smoke run. */
export const smoke = process.argv.includes('--smoke')

/** The nearest-rank percentile `p` (0..100) of `values`; NaN when there are none. */
export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))] : NaN
}

/** The "p50", "p95" and "max" cells of a row of times, each padded to 14 characters. */
export function spreadCells(values, unit = 'ms') {
  return [
    `p50 ${percentile(values, 50).toFixed(1)} ${unit}`.padEnd(14),
    `p95 ${percentile(values, 95).toFixed(1)} ${unit}`.padEnd(14),
    `max ${Math.max(...values).toFixed(1)} ${unit}`.padEnd(14),
  ]
}

/** Figures noted as they are measured and printed at the end, each beside its budget. */
export function figureTable() {
  const rows = []
  return {
    report: (figure, value, unit, budget, within, note = '') => rows.push({ figure, value, unit, budget, within, note }),
    print() {
      console.log('figure'.padEnd(52), 'value'.padStart(12), ' budget', '  ')
      for (const r of rows) {
        const value = typeof r.value === 'number' ? r.value.toFixed(1) : String(r.value)
        console.log(r.figure.padEnd(52), `${value} ${r.unit}`.padStart(12), ` ${r.budget}`.padEnd(14), r.within ? 'within' : 'OVER', r.note)
      }
    },
  }
}

/**
 * Animation-frame intervals of an empty page in `browser`, nothing changing in it (optionally with one
 * pending timer): the floor a page's own frame intervals stand beside.
 * @param {import('playwright-core').Browser} browser
 * @param {number} frames
 * @param {{ pendingTimer?: boolean }} [options]
 * @returns {Promise<number[]>}
 */
export function emptyPageFrames(browser, frames, options = {}) {
  return withPage(browser, 'bench empty page', async (page) => {
    await page.setContent('<p>frames</p>')
    return page.evaluate(async ([count, pendingTimer]) => {
      if (pendingTimer) setTimeout(() => undefined, 600000)
      const intervals = []
      let last = performance.now()
      for (let i = 0; i < count; i++) {
        const now = await new Promise((resolve) => requestAnimationFrame(resolve))
        intervals.push(now - last)
        last = now
      }
      return intervals
    }, [frames, !!options.pendingTimer])
  })
}
