import '@/styles/controls.css'
import './companion.css'
import { createApp } from 'vue'
import { pairPhone, phoneKey } from './pairing'
import { initLanguage, translate } from '@/shared/i18n/i18n'
import { initTheme } from '@/shared/theme/theme'
import { STUDIO_KEY, useKeySource } from '@/shared/api/page_key'
import CompanionShell from './CompanionShell.vue'

// The phone's own secret, or on the studio's own port the studio's key.
useKeySource(() => phoneKey() ?? sessionStorage.getItem(STUDIO_KEY))

void (async () => {
  await pairPhone()
  await Promise.allSettled([initLanguage(), initTheme()])
  document.title = translate('companion.title')
  createApp(CompanionShell).mount('#app')
})()
