// Assisted comping, the lap choice of a looped take and clip normalisation: each request runs through the
// studio's runner, every change comes back as the session.
import { ref, watch, type Ref } from 'vue'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import type { Studio } from '../state/studio'
import type { Proposal } from '../dialogs/CompingProposalDialog.vue'
import { readLapReport, type LapChoice } from './laps'
import { compingTrack, normalizationStatus, proposalSpan, readPhrases, selectionZone, takesZone, type NormalizationReport } from './comping'

export type PendingProposal = Proposal & { a?: number; b?: number; apply: () => Promise<unknown> }
type TrackLike = { name: string; takes?: { n?: number; loop?: { from_bar?: number; to_bar?: number } | null }[]}

export function createTakes(studio: Studio, proposal: Ref<PendingProposal | null>) {
  const { screen, project, api, transport } = studio
  const lapChoice = ref<LapChoice | null>(null)
  const lapBusy = ref(false)
  const lapError = ref('')
  let lapAsked = 0

  const song = () => project.song
  const tracks = () => (project.session?.tracks ?? []) as TrackLike[]
  const trackOf = (name: string) => tracks().find((t) => t.name === name)

  // The transport names the take whose laps were just recorded; its report opens the picker.
  watch(() => transport.lapChoice.value, (asked) => {
    const n = ++lapAsked
    lapChoice.value = null
    lapError.value = ''
    if (!asked || !song()) return
    void (async () => {
      try {
        const data = readLapReport(await api.laps(song(), asked.track, asked.take), asked.track, asked.take)
        if (n === lapAsked) lapChoice.value = { track: asked.track, data }
      } catch (failure) {
        if (n !== lapAsked) return
        transport.lapChoice.value = null
        studio.setMessage(errorMessage(failure) || String(failure))
      }
    })()
  })

  function openLapPicker(track: string, take: number): void {
    transport.lapChoice.value = { track, take }
  }
  function closeLapChoice(): void {
    transport.lapChoice.value = null
  }
  async function chooseLap(lap: number): Promise<void> {
    const c = lapChoice.value
    if (!c || lapBusy.value) return
    lapBusy.value = true
    lapError.value = ''
    try {
      await api.chooseLap(song(), c.track, c.data.take, lap)
      await studio.loadSession()
      closeLapChoice()
    } catch (failure) {
      lapError.value = errorMessage(failure) || String(failure)
    } finally {
      lapBusy.value = false
    }
  }

  async function runComping(track: string, a: number, b: number): Promise<void> {
    const s = song()
    const answer = await studio.run(() => {
      studio.setMessage(translate('app.comparing'))
      return api.comping(s, track, a, b, false)
    })
    if (answer === undefined) return
    proposal.value = { track, a, b, phrases: readPhrases(answer), apply: () => studio.updateClips(() => api.comping(s, track, a, b, true)) }
    studio.setMessage('')
  }

  async function compingClip(track: string, n: number): Promise<void> {
    if ((trackOf(track)?.takes?.length ?? 0) < 2) return studio.setMessage(translate('app.single_take', { track }))
    const s = song()
    const answer = await studio.run(() => {
      studio.setMessage(translate('app.comparing_clip'))
      return api.compingClip(s, track, n, false)
    })
    if (answer === undefined) return
    const phrases = readPhrases(answer)
    proposal.value = { track, clip: n, ...proposalSpan(phrases), phrases, apply: () => studio.updateClips(() => api.compingClip(s, track, n, true)) }
    studio.setMessage('')
  }

  async function compingFromSelection(given?: string): Promise<void> {
    const track = compingTrack(given, screen.selectedTrack, tracks())
    if (!track) return studio.setMessage(translate('app.comping_select_track'))
    const zone = selectionZone(screen.loopZone, screen.selection)
    if (!zone) return studio.setMessage(translate('app.comping_select_zone'))
    await runComping(track, zone.a, zone.b)
  }

  async function compingFromTakes(track: string): Promise<void> {
    if (!track) return studio.setMessage(translate('app.comping_select_track'))
    const zone = takesZone(screen.loopZone, screen.selection, trackOf(track))
    if (!zone) return studio.setMessage(translate('app.comping_select_zone_takes'))
    await runComping(track, zone.a, zone.b)
  }

  async function compingFromLoop(): Promise<void> {
    const c = lapChoice.value
    closeLapChoice()
    if (c) await runComping(c.track, c.data.from_bar, c.data.to_bar)
  }

  async function applyProposal(): Promise<void> {
    const p = proposal.value
    proposal.value = null
    await p?.apply()
  }

  // Normalisation through the backend: the answer is the session with a report.
  async function normalize(track: string, body: Record<string, unknown>): Promise<void> {
    const answer = await studio.run(() => api.normalize(song(), track, body))
    if (answer === undefined) return
    studio.applySession(answer)
    const status = normalizationStatus((answer as { normalization?: NormalizationReport }).normalization, track)
    if (status) studio.setMessage(translate(status.key, status.params))
  }
  const normalizeTrack = (track: string, options: Record<string, unknown> = {}) => normalize(track, options)
  const denormalizeTrack = (track: string) => normalize(track, { remove: true })
  const denormalizeClips = (track: string, clips: number[]) => normalize(track, { clips, remove: true })
  return {
    lapChoice, lapBusy, lapError, openLapPicker, closeLapChoice, chooseLap, compingFromLoop,
    runComping, compingClip, compingFromSelection, compingFromTakes, applyProposal,
    normalizeTrack, denormalizeTrack, denormalizeClips,
  }
}

export type Takes = ReturnType<typeof createTakes>
