// The tempo lane's model: points, fold state, selection and the tempo edits it sends.
import { computed, ref } from 'vue'
import { translate } from '@/shared/i18n/i18n'
import type { Edit } from '@/shared/api/paths'
import type { Studio } from '../state/studio'
import { addPointEdit, foldedByDefault, movePointEdits, parseSignatureText, playheadTempo, signaturePoints, tempoPoints, type TempoPoint } from './tempo'

export const FOLD_KEY = 'studio-tempo-lane-folded'

function storedFolds(): Record<string, boolean> {
  try {
    const v = JSON.parse(localStorage.getItem(FOLD_KEY) ?? '{}')
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {}
  } catch {
    return {}
  }
}

export function createTempoController(studio: Studio) {
  const { project, screen, api, settings } = studio
  const session = () => project.session as Parameters<typeof tempoPoints>[0]
  const points = computed(() => tempoPoints(session()))
  const signatures = computed(() => signaturePoints(session()))
  const selected = ref<number | null>(null)
  const foldTick = ref(0)
  const folded = computed(() => {
    void foldTick.value
    const stored = storedFolds()[project.song]
    return typeof stored === 'boolean' ? stored : foldedByDefault(session())
  })
  function toggleFold(): void {
    try {
      localStorage.setItem(FOLD_KEY, JSON.stringify({ ...storedFolds(), [project.song]: !folded.value }))
    } catch {
      // The lane folds for this page only.
    }
    foldTick.value++
  }

  const playheadBar = computed(() => {
    const t = screen.transport
    const map = studio.tempoMap.value
    return Math.max(1, t.busy && typeof t.position_s === 'number' ? map.barAtSeconds(t.position_s) : screen.startBar)
  })
  const tempoAtPlayhead = computed(() => playheadTempo(points.value, playheadBar.value))
  const selectedPoint = computed(() => points.value.find((p) => p.bar === selected.value) ?? null)

  const send = (edits: Edit[]) => studio.updateClips(() => api.batch(project.song, edits))
  const barText = (bar: number) => translate('tempo.bubble_bar', { bar: Math.round(bar * 100) / 100 })

  async function addAt(bar: number): Promise<void> {
    if (points.value.some((p) => p.bar === bar)) {
      selected.value = bar
      return
    }
    const bpm = studio.tempoMap.value.bpmAtBar(bar) || tempoAtPlayhead.value || 120
    await send([addPointEdit(points.value, bar, bpm)])
    if (points.value.some((p) => p.bar === bar)) selected.value = bar
  }
  const addAtPlayhead = () => addAt(Math.max(1, Math.round(playheadBar.value)))

  async function setMode(ramp: boolean): Promise<void> {
    const p = selectedPoint.value
    if (!p || p.ramp === ramp) return
    await settings.ask(`${barText(p.bar)} · ${translate(ramp ? 'tempo.ramp' : 'tempo.fixed')}`,
      (follow) => send([{ family: 'mix', op: 'tempo', action: 'set_tempo', bar: p.bar, bpm: p.bpm, ramp, audio_follows: follow }]))
  }

  async function removeSelected(): Promise<void> {
    const p = selectedPoint.value
    if (!p || p.bar === 1) return
    await settings.ask(translate('tempo.follow_removed', { bar: Math.round(p.bar * 100) / 100 }), async (follow) => {
      await send([{ family: 'mix', op: 'tempo', action: 'remove_tempo', bar: p.bar, audio_follows: follow }])
      selected.value = null
    })
  }

  async function movePoint(point: TempoPoint, bar: number, bpm: number): Promise<void> {
    const to = point.bar === 1 ? 1 : bar
    if (to === point.bar && Math.abs(bpm - point.bpm) < 0.05) return
    const round = (v: number) => Math.round(v * 10) / 10
    await settings.ask(`${barText(to)} · ${round(point.bpm)} → ${round(bpm)} BPM`, async (follow) => {
      await send(movePointEdits(point, to, bpm, follow))
      selected.value = to
    })
  }

  async function setSignature(bar: number, text: string): Promise<void> {
    const sig = parseSignatureText(text)
    if (!sig) {
      studio.setMessage(translate('tempo.invalid'))
      return
    }
    await send([{ family: 'mix', op: 'tempo', action: 'set_signature', bar, numerator: sig.numerator, denominator: sig.denominator, audio_follows: false }])
  }

  return { points, signatures, selected, selectedPoint, folded, toggleFold, playheadBar, tempoAtPlayhead, addAt, addAtPlayhead, setMode, removeSelected, movePoint, setSignature }
}

export type TempoController = ReturnType<typeof createTempoController>
