// Tempo (with the question whether audio follows), tap tempo and the other song settings.
import { computed, reactive, ref } from 'vue'
import { parseSignature } from '@/shared/music/scales'
import type { StudioApiLike } from '../state/screen'
import type { SessionDoc } from '../transport/transport_flow'
import { boundedFade, inTempoRange, songSettings, tap, TAP_APPLY_MS, tempoFootprint, tempoTitle } from './song_settings'

interface Deps {
  api: StudioApiLike
  project: { song: string; session: SessionDoc | null }
  run: <T>(task: () => Promise<T>) => Promise<T | undefined>
  applySession: (session: unknown) => void
}

export interface TempoQuestion {
  title: string
  footprint: { clips: number; tracks: number }
  apply: (follow: boolean) => Promise<void>
  dropped?: () => void
}

export function createSettings(d: Deps) {
  const values = computed(() => songSettings(d.project.session as Record<string, unknown> | null))
  const bpmEdit = ref<number | null>(null)
  const question = ref<TempoQuestion | null>(null)
  const working = ref<'follow' | 'stay' | null>(null)
  const taps = reactive({ list: [] as number[] })
  let tapTimer: ReturnType<typeof setTimeout> | undefined

  async function send(fields: Parameters<StudioApiLike['updateSettings']>[1]): Promise<void> {
    const song = d.project.song
    if (!song) return
    const answer = await d.run(() => d.api.updateSettings(song, fields))
    if (answer !== undefined && song === d.project.song) d.applySession(answer)
  }

  async function applyTempo(bpm: number, follows: boolean): Promise<void> {
    const song = d.project.song
    try {
      const answer = await d.run(() => d.api.updateSettings(song, { bpm, audio_follows: follows }))
      if (answer !== undefined && song === d.project.song) d.applySession(answer)
    } finally {
      bpmEdit.value = null
    }
  }

  /** Asks whether recorded audio follows a tempo change; without audio clips it applies at once. */
  async function ask(title: string, apply: (follow: boolean) => Promise<void>, dropped?: () => void): Promise<void> {
    const footprint = tempoFootprint(d.project.session?.tracks as never)
    if (footprint.clips === 0) return apply(false)
    if (question.value) {
      dropped?.()
      return
    }
    question.value = { title, footprint, apply, dropped }
  }

  async function setBpm(bpm: number): Promise<void> {
    if (!inTempoRange(bpm)) return
    const old = values.value.bpm
    if (bpm === old) {
      bpmEdit.value = null
      return
    }
    bpmEdit.value = bpm
    await ask(tempoTitle(old, bpm), (follow) => applyTempo(bpm, follow), () => { bpmEdit.value = null })
  }

  async function answer(follow: boolean): Promise<void> {
    const q = question.value
    if (!q || working.value) return
    working.value = follow ? 'follow' : 'stay'
    try {
      await q.apply(follow)
    } finally {
      working.value = null
      question.value = null
    }
  }

  function dropQuestion(): void {
    if (working.value) return
    question.value?.dropped?.()
    question.value = null
  }

  function saveBpm(value: number): Promise<void> | void {
    if (value >= 20 && value <= 400) return setBpm(value)
    bpmEdit.value = null
  }

  function tapTempo(now = performance.now()): void {
    const next = tap(taps.list, now)
    taps.list = next.taps
    if (next.bpm === null) return
    bpmEdit.value = next.bpm
    if (tapTimer !== undefined) clearTimeout(tapTimer)
    const bpm = next.bpm
    tapTimer = setTimeout(() => {
      tapTimer = undefined
      void setBpm(bpm)
    }, TAP_APPLY_MS)
  }

  const setSampleRate = (rate: number) => send({ sample_rate: rate })
  async function saveTimeSignature(text: string): Promise<void> {
    if (parseSignature(text)) await send({ time_signature: text })
  }
  const saveKey = (key: string) => send({ key })
  async function saveAutoFades(fadeIn: number, fadeOut: number): Promise<void> {
    const a = boundedFade(fadeIn)
    const b = boundedFade(fadeOut)
    if (a === null || b === null) return
    await send({ auto_fade_in_ms: a, auto_fade_out_ms: b })
  }

  return { values, bpmEdit, question, working, ask, setBpm, saveBpm, tapTempo, answer, dropQuestion, setSampleRate, saveTimeSignature, saveKey, saveAutoFades }
}

export type Settings = ReturnType<typeof createSettings>
