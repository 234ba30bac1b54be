import '@/styles/controls.css'
import './companion.css'
import { createApp } from 'vue'
import { initLanguage, translate } from '@/shared/i18n/i18n'
import { initTheme } from '@/shared/theme/theme'
import CompanionShell from './CompanionShell.vue'

void (async () => {
  await Promise.allSettled([initLanguage(), initTheme()])
  document.title = translate('companion.title')
  createApp(CompanionShell).mount('#app')
})()
