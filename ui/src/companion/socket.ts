// companionSocket: the one note socket of the page, with its pings, back-off and held-note release.
import { getCurrentScope, onScopeDispose, ref } from 'vue'
import { socketProtocols } from '@/shared/api/page_key'
import { addSample, backoffMs, median, readIncoming, socketUrl, type Outgoing } from './connection'

export type SocketStatus = 'disconnected' | 'connecting' | 'connected'
export const PING_EVERY_MS = 2000

export function companionSocket(releaseHeld: () => void, url = socketUrl(location)) {
  const status = ref<SocketStatus>('disconnected')
  const ready = ref(false)
  const error = ref('')
  const song = ref<string | null>(null)
  const latencyMs = ref<number | null>(null)
  const tracksRevision = ref(0)
  let socket: WebSocket | null = null
  let attempts = 0
  let pingTimer: ReturnType<typeof setInterval> | undefined
  let retryTimer: ReturnType<typeof setTimeout> | undefined
  let pingSentAt: number | null = null
  let samples: number[] = []
  let target: { song: string; track: string } | null = null
  let leaving = false

  const isOpen = () => socket !== null && socket.readyState === WebSocket.OPEN
  function send(message: Outgoing) {
    if (isOpen()) socket!.send(JSON.stringify(message))
  }
  function ping() {
    if (!isOpen()) return
    pingSentAt = performance.now()
    send({ type: 'ping', t: Date.now() })
  }

  function connect() {
    status.value = 'connecting'
    const s = new WebSocket(url, socketProtocols())
    socket = s
    s.onopen = () => {
      if (socket !== s) return
      attempts = 0
      status.value = 'connected'
      if (target) send({ type: 'target', ...target })
      ping()
      pingTimer = setInterval(ping, PING_EVERY_MS)
    }
    s.onmessage = (event) => {
      if (socket !== s) return
      const m = readIncoming(event.data)
      if (!m) return
      switch (m.type) {
        case 'song':
          song.value = m.song
          releaseHeld()
          ready.value = false
          break
        case 'tracks':
          releaseHeld()
          ready.value = false
          error.value = ''
          tracksRevision.value++
          break
        case 'ready':
          ready.value = true
          error.value = ''
          break
        case 'error':
          error.value = m.message
          if (m.code === 'companion.song_not_loaded') ready.value = false
          break
        case 'pong':
          if (pingSentAt === null) break
          samples = addSample(samples, performance.now() - pingSentAt)
          latencyMs.value = median(samples)
          pingSentAt = null
          break
      }
    }
    s.onerror = () => s.close()
    s.onclose = () => {
      if (socket !== s) return
      socket = null
      ready.value = false
      status.value = 'disconnected'
      clearInterval(pingTimer)
      pingTimer = undefined
      pingSentAt = null
      if (leaving) return
      retryTimer = setTimeout(connect, backoffMs(attempts++))
    }
  }

  const hidden = () => { if (document.visibilityState === 'hidden') releaseHeld() }
  document.addEventListener('visibilitychange', hidden)
  const leave = () => {
    leaving = true
    clearInterval(pingTimer)
    clearTimeout(retryTimer)
    socket?.close()
    socket = null
    document.removeEventListener('visibilitychange', hidden)
  }
  window.addEventListener('pagehide', leave)
  if (getCurrentScope()) onScopeDispose(leave)
  connect()

  return {
    status, ready, error, song, latencyMs, tracksRevision,
    setTarget(songName: string, track: string) {
      target = { song: songName, track }
      ready.value = false
      send({ type: 'target', song: songName, track })
    },
    noteOn: (pitch: number, velocity: number) => send({ type: 'on', pitch, velocity }),
    noteOff: (pitch: number) => send({ type: 'off', pitch }),
    close: leave,
  }
}

export type CompanionSocket = ReturnType<typeof companionSocket>
