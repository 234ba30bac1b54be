import { createApp, type Component } from 'vue'
import { preferences } from '@/shared/api/client'
import { startLanguage } from '@/shared/i18n/i18n'
import { initTheme } from '@/shared/theme/theme'
import { takeKeyFromAddress } from '@/shared/api/page_key'
import { parseRoute, type PageKind, type Route } from './routes'

export type PageLoaders = Record<PageKind, () => Promise<Component>>

/**
 * Starts the page the hash names, once language and theme have settled (both from one read of the
 * backend preferences; the language's save back is not waited for); `early` starts the route's own
 * first requests beside them, and the page also waits until what it answers (those requests on
 * their way) settles.
 */
export async function startPage(loaders: PageLoaders, mountId = 'app', early?: (route: Route) => void | Promise<unknown>): Promise<Route> {
  takeKeyFromAddress()
  const route = parseRoute(location.hash)
  const saved = preferences()
  saved.catch(() => undefined)
  const settled = Promise.allSettled([startLanguage(saved), initTheme(saved)])
  const started = early?.(route)
  await Promise.allSettled([settled, started])
  const root = await loaders[route.kind]()
  const props = route.kind === 'insert' || route.kind === 'mix' || route.kind === 'voice' ? { route } : {}
  const element = document.getElementById(mountId)
  if (!element) throw new Error('no #' + mountId + ' element')
  element.dataset.page = route.kind
  createApp(root, props).mount(element)
  return route
}
