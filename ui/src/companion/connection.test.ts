import { describe, expect, it } from 'vitest'
import { addSample, backoffMs, median, readIncoming, socketUrl } from './connection'

describe('reconnection back-off', () => {
  it.each([[0, 500], [1, 1000], [2, 2000], [3, 4000], [4, 5000], [5, 5000], [12, 5000]])('attempt %d waits %d ms', (n, ms) =>
    expect(backoffMs(n)).toBe(ms))
})

describe('latency', () => {
  it('30, 10, 50 and 20 ms give 25 ms; a sixth sample drops the first', () => {
    let samples: number[] = []
    for (const ms of [30, 10, 50, 20]) samples = addSample(samples, ms)
    expect(median(samples)).toBe(25)
    samples = addSample(samples, 40)
    expect(median(samples)).toBe(30)
    samples = addSample(samples, 1)
    expect(samples).toEqual([10, 50, 20, 40, 1])
    expect(median(samples)).toBe(20)
  })
  it.each([[[], null], [[7], 7], [[9, 3], 6]])('median of %j is %j', (s, m) => expect(median(s)).toBe(m))
})

describe('incoming frames', () => {
  it.each([
    ['{"type":"ready","song":"Demo","track":"Keys"}', { type: 'ready', song: 'Demo', track: 'Keys' }],
    ['{"type":"song","song":null}', { type: 'song', song: null }],
    ['{"type":"song","song":"Demo"}', { type: 'song', song: 'Demo' }],
    ['{"type":"tracks"}', { type: 'tracks' }],
    ['{"type":"error","code":"companion.song_not_loaded","message":"no"}', { type: 'error', code: 'companion.song_not_loaded', message: 'no' }],
    ['{"type":"pong","t":12}', { type: 'pong', t: 12 }],
    ['{"type":"ready","song":"Demo","track":3}', null],
    ['{"type":"song","song":4}', null],
    ['{"type":"error","code":5,"message":"x"}', null],
    ['{"type":"pong","t":"12"}', null],
    ['{"type":"noise"}', null],
    ['[1]', null],
    ['nope', null],
  ])('%s', (frame, read) => expect(readIncoming(frame)).toEqual(read))

  it('follows the page scheme', () => {
    expect(socketUrl({ protocol: 'https:', host: 'phone:1' })).toBe('wss://phone:1/api/companion/midi')
    expect(socketUrl({ protocol: 'http:', host: '10.0.0.2:47620' })).toBe('ws://10.0.0.2:47620/api/companion/midi')
  })
})
