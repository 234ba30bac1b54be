// A canvas that fills its box at the device pixel ratio and redraws at most once a frame when its inputs or
// its size change. A drawing given as steps is spread over frames when it shows new content (its first paint, or
// a change of `stageOn`): the canvas then fills over a few frames, none of them long; other changes (a playhead,
// a size) draw at once, after a spread paint under way has finished.
import { onBeforeUnmount, onMounted, watch, type Ref, type WatchSource } from 'vue'
import { frameScheduler, STEP_BUDGET_MS, stepRunner } from './line_drawing'

export function token(name: string): string {
  if (typeof document === 'undefined') return ''
  return getComputedStyle(document.documentElement).getPropertyValue(`--${name}`).trim()
}

export function useCanvasBox(
  canvas: Ref<HTMLCanvasElement | null>,
  minHeight: number,
  fallbackHeight: number,
  draw: (ctx: CanvasRenderingContext2D, w: number, h: number) => void | (() => void)[],
  sources: WatchSource[],
  stageOn: WatchSource[] = [],
): { redraw: () => void } {
  let observer: ResizeObserver | undefined
  let draws = 0
  let stageNext = true
  let again = false
  const drawn = () => {
    if (canvas.value) canvas.value.dataset.draws = String(++draws)
    if (again) {
      again = false
      scheduler.ask()
    }
  }
  const runner = stepRunner(drawn, STEP_BUDGET_MS, typeof requestAnimationFrame === 'undefined' ? (cb) => { cb(); return 0 } : undefined)

  function paint(): void {
    if (runner.busy() && !stageNext) {
      again = true
      return
    }
    const c = canvas.value
    const box = c?.parentElement
    if (!c || !box) return
    const w = Math.max(1, box.clientWidth)
    const h = Math.max(minHeight, box.clientHeight || fallbackHeight)
    const ratio = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1
    const pw = Math.round(w * ratio)
    const ph = Math.round(h * ratio)
    if (c.width !== pw) c.width = pw
    if (c.height !== ph) c.height = ph
    c.style.width = `${w}px`
    c.style.height = `${h}px`
    const ctx = c.getContext('2d')
    if (!ctx) return
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0)
    const steps = draw(ctx, w, h)
    if (steps && stageNext) {
      stageNext = false
      again = false
      return runner.start(steps)
    }
    runner.drop()
    for (const step of steps ?? []) step()
    drawn()
  }

  const scheduler = frameScheduler(paint, typeof requestAnimationFrame === 'undefined' ? (cb) => { cb(); return 0 } : undefined)
  const redraw = () => scheduler.ask()

  // New content drops what an older spread paint has left at once, so that no frame runs its steps.
  if (stageOn.length) watch(stageOn, () => { stageNext = true; runner.drop() }, { deep: false })
  watch(sources, redraw, { deep: false })
  onMounted(() => {
    const box = canvas.value?.parentElement
    if (box && typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(redraw)
      observer.observe(box)
    }
    redraw()
  })
  onBeforeUnmount(() => {
    observer?.disconnect()
    scheduler.cancel()
    runner.drop()
  })
  return { redraw }
}
