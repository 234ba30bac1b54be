import { describe, expect, it } from 'vitest'
import {
  MASTER_LAW, TRACK_LAW, clampGain, dragGain, dragPan, gainPosition, keyGain, keyPan, meterLevel, meterSegments,
  positionGain, stepGain, wheelIntent, wheelPan, withAudibility, type AudibleTrack,
} from './laws'

describe('gain laws', () => {
  it.each<[string, number, number]>([
    ['gainPosition −3 dB (track)', gainPosition(-3, TRACK_LAW), 0.73],
    ['gainPosition +10 dB (track)', gainPosition(10, TRACK_LAW), 1],
    ['gainPosition −120 dB (track)', gainPosition(-120, TRACK_LAW), 0],
    ['gainPosition NaN (track)', gainPosition(Number.NaN, TRACK_LAW), 0],
    ['positionGain 0.73 (track)', positionGain(0.73, TRACK_LAW), -3],
    ['positionGain 2 (track)', positionGain(2, TRACK_LAW), 6],
    ['positionGain 0 (master)', positionGain(0, MASTER_LAW), -60],
    ['positionGain 0.76 (master)', positionGain(0.76, MASTER_LAW), 0],
    ['clampGain +∞', clampGain(Infinity, TRACK_LAW), 6],
    ['clampGain NaN', clampGain(Number.NaN, TRACK_LAW), -100],
    ['clampGain 1.234', clampGain(1.234, TRACK_LAW), 1.23],
    ['dragGain 0 dB by 40 px', dragGain(0, 40, TRACK_LAW), 6],
  ])('%s', (_, value, expected) => {
    expect(value).toBeCloseTo(expected, 6)
  })

  it.each<[number, number, number]>([
    [-60, -0.5, -100],
    [-100, 0.5, -60],
    [-59.8, -0.5, -60.3],
    [-60.3, -0.5, -100],
    [5.8, 0.5, 6],
  ])('stepGain on the track law: %d by %d', (db, step, expected) => {
    expect(stepGain(db, step, TRACK_LAW)).toBeCloseTo(expected, 6)
  })

  it('stepGain on the master law clamps at its bottom', () => {
    expect(stepGain(-60, -0.5, MASTER_LAW)).toBe(-60)
  })

  it.each<[string, boolean, number | undefined, number | undefined]>([
    ['End', false, -100, -60],
    ['Home', false, 0, 0],
    ['ArrowUp', false, -2.5, -2.5],
    ['ArrowLeft', true, -3.1, -3.1],
    ['PageDown', false, -6, -6],
    ['a', false, undefined, undefined],
  ])('keyGain %s (shift %s) from −3 dB', (key, shift, track, master) => {
    expect(keyGain(-3, key, shift, TRACK_LAW)).toBe(track)
    expect(keyGain(-3, key, shift, MASTER_LAW)).toBe(master)
  })
})

describe('pan', () => {
  it.each<[string, number | undefined, number | undefined]>([
    ['wheel away, coarse', wheelPan(0, wheelIntent(-1, false, false)), 0.02],
    ['wheel toward, fine', wheelPan(0, wheelIntent(3, false, true)), -0.005],
    ['drag past the edge', dragPan(0.9, 100), 1],
    ['drag', dragPan(0, -3), -0.015],
    ['ArrowRight with Shift', keyPan(0.5, 'ArrowRight', true), 0.51],
    ['ArrowDown', keyPan(-0.98, 'ArrowDown', false), -1],
    ['Home', keyPan(0.4, 'Home', false), 0],
    ['other key', keyPan(0.4, 'x', false), undefined],
  ])('%s', (_, value, expected) => {
    expect(value).toBe(expected)
  })
})

describe('meters', () => {
  it.each<[number | undefined, object | undefined]>([
    [-3, { zone: 'peak', color: 'meter-peak', pct: 95 }],
    [-6, { zone: 'warn' }],
    [-12, { zone: 'ok' }],
    [-90, { pct: 0, zone: 'ok' }],
    [undefined, undefined],
  ])('meterLevel(%s)', (db, expected) => {
    const level = meterLevel(db)
    if (expected === undefined) expect(level).toBeUndefined()
    else expect(level).toMatchObject(expected)
  })

  const reading = (peak_db: number, peak_hold_db = peak_db) => ({ peak_db, peak_hold_db, clip: true, pre_clip: false })

  it.each<[string, ReturnType<typeof reading> | undefined, boolean, number, number]>([
    ['peak at −6 dB', reading(-6), false, 22, 21],
    ['muted, same reading', reading(-6), true, 3, -1],
    ['silence', reading(-Infinity), false, 0, -1],
    ['no reading', undefined, false, 0, -1],
    ['hold above the peak', reading(-30, 0), false, 12, 23],
  ])('meterSegments: %s', (_, r, muted, lit, hold) => {
    const m = meterSegments(r, muted)
    expect(m.lit).toBe(lit)
    expect(m.hold).toBe(hold)
    expect(m.clip).toBe(!!r)
  })

  it('segment zones follow their own thresholds', () => {
    const zones = meterSegments(undefined, false).segments.map((s) => s.zone)
    expect(zones).toHaveLength(24)
    expect(zones.indexOf('warn')).toBe(20)
    expect(zones.indexOf('peak')).toBe(23)
  })
})

describe('withAudibility', () => {
  const track = (name: string, clips: number, extra: Partial<AudibleTrack> = {}): AudibleTrack =>
    ({ name, clips: Array(clips).fill({}), ...extra })
  const audible = (s: { tracks: AudibleTrack[] }) => s.tracks.map((t) => t.audible)

  it.each<[string, AudibleTrack[], string, object, boolean[]]>([
    ['a soloed track without clips leaves mutes in charge', [track('a', 0), track('b', 1, { mute: true }), track('c', 1)], 'a', { solo: true }, [false, false, true]],
    ['a soloed candidate wins', [track('a', 1), track('b', 1), track('c', 0)], 'b', { solo: true }, [false, true, false]],
    ['mute applies', [track('a', 1), track('b', 1)], 'a', { mute: true }, [false, true]],
    ['non-boolean change ignored', [track('a', 1, { mute: true })], 'a', { mute: 'no' }, [false]],
    ['MIDI clips count', [{ name: 'm', midi_clips: [{}] }], 'x', {}, [true]],
  ])('%s', (_, tracks, name, change, expected) => {
    expect(audible(withAudibility({ tracks }, name, change))).toEqual(expected)
  })
})
