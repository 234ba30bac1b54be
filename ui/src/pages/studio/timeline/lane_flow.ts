// Light clip boxes laid out in the lane's flow, one after another in a row, rather than each
// positioned on its own: the browser then paints and composites them as part of the lane instead of
// as a layer each. A box's left margin is the gap from the end of the box before it in the row
// (negative where they overlap), so that each lands where its absolute left would put it.

/** Places are kept in 1/64 px, the browser's layout unit, so that summed margins never drift. */
export const layoutUnit = (px: number) => Math.round(px * 64) / 64

/**
 * The left margin of each box in a row starting at `origin`, in order: `left` of a box minus the end
 * of the box before it in the row (the origin for the first); boxes left out of the row (`null`) take
 * no part and get `null`.
 */
export function rowMargins(boxes: readonly ({ left: number; width: number } | null)[], origin = 0): (number | null)[] {
  let end = layoutUnit(origin)
  return boxes.map((box) => {
    if (!box) return null
    const left = layoutUnit(box.left)
    const margin = left - end
    end = left + layoutUnit(box.width)
    return margin
  })
}
