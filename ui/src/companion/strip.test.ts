import { describe, expect, it } from 'vitest'
import { dragStripGain, gainText, jumpStripGain, MASTER_RANGE, panText, TRACK_RANGE } from './strip'

describe('remote strip', () => {
  it.each([[-0.5, 'G', 'D', 'G50'], [0, 'G', 'D', 'C'], [0.004, 'L', 'R', 'C'], [1, 'L', 'R', 'R100'], [0.255, 'G', 'D', 'D26']])(
    'pan %d reads %s', (pan, l, r, text) => expect(panText(pan, l, r)).toBe(text as string))
  it.each([[0, '0,0 dB'], [1.54, '+1,5 dB'], [-12.26, '-12,3 dB'], [6, '+6,0 dB']])('gain %d reads %s', (db, text) => expect(gainText(db)).toBe(text))
  it.each([
    [0, 10, TRACK_RANGE, 2], [5, 10, TRACK_RANGE, 6], [-29, -20, TRACK_RANGE, -30], [0.1, 0.333, TRACK_RANGE, 0.17], [11, 10, MASTER_RANGE, 12],
  ])('%d dB dragged %d px is %d dB', (db, px, range, out) => expect(dragStripGain(db, px, range)).toBe(out))
  it.each([[0, TRACK_RANGE, -30], [1, TRACK_RANGE, 6], [0.5, MASTER_RANGE, -24], [30 / 36, TRACK_RANGE, 0]])('jump to %d is %d dB', (p, range, db) =>
    expect(jumpStripGain(p, range)).toBe(db))
})
