import './styles/controls.css'
import './styles/main.css'
import { startPage } from './entry/start'
import StudioApp from './pages/studio/StudioApp.vue'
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
})
