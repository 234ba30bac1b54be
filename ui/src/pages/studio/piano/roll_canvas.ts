// Drawing of the roll's notes and velocity bars on canvases as wide as the visible window: the
// elements over them stay for pointing and reading, and paint nothing.
import { resolveCssVar } from '@/shared/theme/theme'

/** A colour usable on a canvas: custom property names and var() forms resolved. */
export function canvasColor(value: string, fallback = '#888'): string {
  const form = value.startsWith('--') ? `var(${value})` : value
  const resolved = resolveCssVar(form)
  return resolved.startsWith('var(') ? fallback : resolved
}

/** A CSS colour value for a track colour given as a custom property name. */
export const cssColor = (value: string) => (value.startsWith('--') ? `var(${value})` : value)

export interface CanvasBox { left: number; top: number; width: number; height: number; selected: boolean }

/** Sizes the canvas to css px × device ratio and gives its context, cleared and scaled. */
export function prepare(canvas: HTMLCanvasElement | null, width: number, height: number): CanvasRenderingContext2D | null {
  if (!canvas) return null
  const ratio = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1
  const w = Math.max(1, Math.round(width * ratio))
  const h = Math.max(1, Math.round(height * ratio))
  if (canvas.width !== w) canvas.width = w
  if (canvas.height !== h) canvas.height = h
  const ctx = canvas.getContext('2d')
  if (!ctx) return null
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0)
  ctx.clearRect(0, 0, width, height)
  return ctx
}

/** Boxes filled in the track colour (selected ones in the accent), outlined; x shifted by the window's left. */
export function drawBoxes(ctx: CanvasRenderingContext2D, boxes: readonly CanvasBox[], shift: number, fill: string, accent: string, outline: string): void {
  ctx.globalAlpha = 0.85
  ctx.fillStyle = fill
  for (const b of boxes) if (!b.selected) ctx.fillRect(b.left - shift, b.top, b.width, b.height)
  ctx.globalAlpha = 1
  ctx.fillStyle = accent
  for (const b of boxes) if (b.selected) ctx.fillRect(b.left - shift, b.top, b.width, b.height)
  ctx.strokeStyle = outline
  ctx.lineWidth = 1
  ctx.beginPath()
  for (const b of boxes) if (b.selected && b.width > 3) ctx.rect(b.left - shift + 0.5, b.top + 0.5, b.width - 1, b.height - 1)
  ctx.stroke()
}
