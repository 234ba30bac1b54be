// A canvas that fills its box at the device pixel ratio and redraws at most once a frame when its inputs or
// its size change.
import { onBeforeUnmount, onMounted, watch, type Ref, type WatchSource } from 'vue'
import { frameScheduler } from './line_drawing'

export function token(name: string): string {
  if (typeof document === 'undefined') return ''
  return getComputedStyle(document.documentElement).getPropertyValue(`--${name}`).trim()
}

export function useCanvasBox(
  canvas: Ref<HTMLCanvasElement | null>,
  minHeight: number,
  fallbackHeight: number,
  draw: (ctx: CanvasRenderingContext2D, w: number, h: number) => void,
  sources: WatchSource[],
): { redraw: () => void } {
  let observer: ResizeObserver | undefined
  let draws = 0

  function paint(): void {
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
    draw(ctx, w, h)
    c.dataset.draws = String(++draws)
  }

  const scheduler = frameScheduler(paint, typeof requestAnimationFrame === 'undefined' ? (cb) => { cb(); return 0 } : undefined)
  const redraw = () => scheduler.ask()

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
  })
  return { redraw }
}
