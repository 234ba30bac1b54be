import { describe, expect, it } from 'vitest'
import { DRUM_PADS, highestOffset, octaveRange, parseKey, scalePads, touchVelocity } from './pads'
import { SCALES } from '@/shared/music/scales'

describe('touch velocity', () => {
  it.each([
    [0, 100, 127], [100, 100, 40], [50, 100, 84], [-5, 100, 127], [150, 100, 40], [10, 0, 127], [25, 80, 100],
  ])('y %d of %d gives %d', (y, h, v) => expect(touchVelocity(y, h)).toBe(v))
})

describe('song key', () => {
  it.each([
    ['', 0, 'major'], ['C', 0, 'major'], ['Am', 9, 'minor'], ['D#', 3, 'major'], ['Ebm', 3, 'minor'], ['B#', 0, 'major'],
    ['Cb', 11, 'major'], ['F# dorian', 6, 'dorian'], ['Gm blues', 7, 'blues'], ['G nowhere', 7, 'major'], ['m', 0, 'major'],
    ['H', 0, 'major'], ['Bbm', 10, 'minor'],
  ])('%s is root %d, %s', (key, root, scale) => expect(parseKey(key)).toEqual({ root, scale }))
})

describe('scale pads', () => {
  it('C major at octave 4: I is 60, the chord on VII is 71 74 77', () => {
    const notes = scalePads(0, 'major', 4, false)
    expect(notes.map((p) => p.notes[0])).toEqual([60, 62, 64, 65, 67, 69, 71])
    expect(notes.map((p) => p.roman)).toEqual(['I', 'II', 'III', 'IV', 'V', 'VI', 'VII'])
    expect(notes[6]!.name).toBe('B')
    expect(scalePads(0, 'major', 4, true)[6]!.notes).toEqual([71, 74, 77])
  })

  it.each([
    // root, scale, low, high
    [0, 'major', -1, 8],
    [3, 'major', -1, 7],
    [9, 'minor', -1, 7],
    [0, 'chromatic', -1, 8],
    [11, 'major_pentatonic', -1, 7],
  ])('root %d %s spans octaves %d..%d', (root, scale, low, high) => {
    expect(octaveRange(root, scale)).toEqual({ low, high })
  })

  it('no octave in range of any scale and root sends a pitch outside 0..127, in either mode', () => {
    for (const scale of Object.keys(SCALES)) {
      for (let root = 0; root < 12; root++) {
        const { low, high } = octaveRange(root, scale)
        for (const octave of [low, high]) {
          for (const chord of [false, true]) {
            for (const p of scalePads(root, scale, octave, chord)) {
              for (const n of p.notes) {
                expect(n, `${scale} root ${root} octave ${octave}`).toBeGreaterThanOrEqual(0)
                expect(n, `${scale} root ${root} octave ${octave}`).toBeLessThanOrEqual(127)
              }
            }
          }
        }
        // One octave higher would leave the range: the limit is tight.
        const above = scalePads(root, scale, high + 1, true).flatMap((p) => p.notes)
        expect(Math.max(...above)).toBeGreaterThan(127)
      }
    }
  })

  it('D# major at octave 8 would send 128 for the chord on VII; its highest octave is 7', () => {
    expect(Math.max(...scalePads(3, 'major', 8, true)[6]!.notes)).toBe(128)
    expect(octaveRange(3, 'major').high).toBe(7)
    expect(highestOffset('major')).toBe(17)
  })

  it('drum grid: sixteen pads, kick at the bottom left', () => {
    expect(DRUM_PADS).toHaveLength(16)
    expect(DRUM_PADS[12]).toEqual({ name: 'kick', note: 36, family: 'kick' })
    expect(new Set(DRUM_PADS.map((p) => p.note)).size).toBe(16)
  })
})
