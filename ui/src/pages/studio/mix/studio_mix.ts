// The studio's mix console: its insert store and windows, meters, the mix controller, the drawer's
// state and the detached mix window.
import { computed, ref, shallowRef, toRef, watch, type InjectionKey, type Ref } from 'vue'
import { bridgeInvoke } from '@/shared/api/bridge'
import { errorMessage } from '@/shared/i18n/i18n'
import { error as errorToast } from '@/shared/toasts/toasts'
import { insertStore, MASTER, type SessionTrack } from '@/shared/inserts/insert_store'
import { meterFeed } from '@/shared/live/feeds'
import { insertWindows, mixWindow, type ChainTrack } from '@/entry/windows'
import { revalidateArms } from '../transport/arming'
import type { Studio } from '../state/studio'
import { mixController, type MixSession } from './mix_controller'
import type { MixTrack } from './mix_model'

export function createStudioMix(studio: Studio) {
  const { project, screen, api } = studio
  const song = ref<string | null>(null)
  watch(() => project.song, (s) => { song.value = s || null }, { immediate: true })
  const tracks = computed(() => (project.session?.tracks ?? []) as unknown as MixTrack[])
  const masterInserts = computed(() => ((project.session as Record<string, unknown> | null)?.master_inserts ?? []) as MixTrack['inserts'] & object)
  const chainTracks = shallowRef<ChainTrack[]>([])
  const storeTracks = shallowRef<SessionTrack[]>([])
  watch([tracks, masterInserts], ([list, master]) => {
    storeTracks.value = list as SessionTrack[]
    chainTracks.value = [...(list as ChainTrack[]), { name: MASTER, inserts: master }]
  }, { immediate: true })
  const buses = computed(() => tracks.value.filter((t) => t.kind === 'bus').map((t) => t.name))
  const report = (message: string) => { if (message) errorToast(message) }

  const mixWin = mixWindow(song, toRef(screen, 'selectedTrack'), toRef(screen, 'panel') as Ref<string | null>, report)
  const shown = computed(() => screen.panel === 'mix' && !!project.song)
  const playing = computed(() => !!screen.transport.busy || screen.transport.mode === 'playing')
  const windows = insertWindows(song, chainTracks, report)
  const store = insertStore(api, {
    song,
    tracks: storeTracks,
    changed: () => studio.loadSession(),
    report,
    range: computed(() => screen.loopZone ?? { a: 1, b: 8 }),
    playing,
    metersVisible: shown,
    windows,
  })
  const trackNames = computed(() => tracks.value.map((t) => t.name))
  const feed = meterFeed(api, song, shown, trackNames)

  const controller = mixController(api, {
    song: () => project.song,
    session: () => project.session as unknown as MixSession | null,
    showSession: (s) => { project.session = s as never },
    applyAnswer: (answer) => { if (answer && typeof answer === 'object') project.session = answer as never },
    applyRouting: (answer) => studio.applySession(answer),
    report: (failure) => errorToast(errorMessage(failure) || String(failure)),
    invoke: bridgeInvoke,
    revalidate: (track) => {
      screen.armedTracks = revalidateArms(screen.armedTracks, (project.session?.tracks ?? []) as never, track)
    },
  })

  // With the console in its own window, asking for the panel brings that window forward.
  watch(() => screen.panel, (panel) => {
    if (panel === 'mix' && mixWin.detached.value) {
      screen.panel = null
      void mixWin.showConsole()
    }
  })

  let probed = ''
  watch(shown, (on) => {
    if (on && project.song && probed !== project.song) {
      probed = project.song
      void store.loadAll()
    }
  }, { immediate: true })

  const drawerShown = ref(false)

  return {
    store, feed, controller, window: mixWin, windows, tracks, masterInserts, buses, shown, drawerShown,
    resetClip: (track: string) => { void feed.resetClip(track === 'master' ? 'master' : track).catch(() => undefined) },
    dispose: () => {
      controller.dispose()
      store.dispose()
    },
  }
}

export type StudioMix = ReturnType<typeof createStudioMix>
export const STUDIO_MIX: InjectionKey<StudioMix> = Symbol('studio-mix')
