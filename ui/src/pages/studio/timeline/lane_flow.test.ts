import { describe, expect, it } from 'vitest'
import { layoutUnit, rowMargins } from './lane_flow'

describe('light boxes in the lane flow', () => {
  it.each([
    // boxes (left, width, or null: not in the row), row origin, margins
    [[[10, 20], [40, 20], [70, 5]], 0, [10, 10, 10]],
    // Overlapping boxes step back; boxes out of the row are skipped over.
    [[[10, 30], [20, 30], null, [60, 10]], 0, [10, -20, null, 10]],
    // The row starts at its origin.
    [[[310, 20], [340, 20]], 300, [10, 10]],
    [[], 0, []],
  ])('boxes %j in a row from %d get the margins %j', (boxes, origin, margins) => {
    const list = (boxes as (number[] | null)[]).map((b) => (b ? { left: b[0]!, width: b[1]! } : null))
    expect(rowMargins(list, origin as number)).toEqual(margins)
  })
  it('puts each box of a long row at its own left in layout units, without drift', () => {
    const boxes = Array.from({ length: 500 }, (_, i) => ({ left: i * 30.0173 + 0.3, width: 24.0117 }))
    const margins = rowMargins(boxes, 7.77)
    let x = layoutUnit(7.77)
    margins.forEach((m, i) => {
      x += m!
      expect(x).toBe(layoutUnit(boxes[i]!.left))
      x += layoutUnit(boxes[i]!.width)
    })
  })
})
