import './styles/controls.css'
import './styles/main.css'
import { startPage } from './entry/start'
import { readEarly } from './entry/early_session'
import { studioApi } from './shared/api/studio_api'
import StudioApp from './pages/studio/StudioApp.vue'
import { beginStudioReads } from './pages/studio/state/studio'
import InsertPage from './pages/insert/InsertPage.vue'
import MixPage from './pages/mix/MixPage.vue'
import VoicePage from './pages/voice/VoicePage.vue'
import KitPage from './pages/kit/KitPage.vue'

void startPage({
  studio: async () => StudioApp,
  insert: async () => InsertPage,
  mix: async () => MixPage,
  voice: async () => VoicePage,
  kit: async () => KitPage,
}, 'app', (route) => {
  // The effect and mix windows read their song's session while language and theme settle.
  if (route.kind === 'insert' || route.kind === 'mix') readEarly(route.song, studioApi.session)
  // The studio's song list, configuration and last song likewise; its mount waits until they have left.
  // `beginStudioReads` takes the last song's reads sent by the early entry and drops any it does not take.
  if (route.kind === 'studio') return beginStudioReads()
  return undefined
})
