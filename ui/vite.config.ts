/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

const EARLY_ENTRY = '/src/entry/early.ts'

// The studio page's early entry (its largest first reads) as a module script of its own, ahead of
// the main script in index.html: in a build the chunk it became, else its source. What it imports
// is preloaded for the main script already.
function earlyEntry(): Plugin {
  let base = '/'
  return {
    name: 'corvane-early-entry',
    configResolved(config) {
      base = config.base
    },
    transformIndexHtml: {
      order: 'post',
      handler(_html, context) {
        if (!context.filename.endsWith('/index.html')) return undefined
        if (!context.bundle) return [{ tag: 'script', attrs: { type: 'module', src: EARLY_ENTRY }, injectTo: 'head-prepend' }]
        const chunk = Object.values(context.bundle).find((c) => c.type === 'chunk' && c.isEntry && c.name === 'early')
        if (!chunk || chunk.type !== 'chunk') throw new Error('the early entry was not built')
        return [{ tag: 'script', attrs: { type: 'module', crossorigin: true, src: base + chunk.fileName }, injectTo: 'head-prepend' }]
      },
    },
  }
}

export default defineConfig({
  // Each build folder keeps its own cache, so that several can share node_modules.
  cacheDir: process.env.CORVANE_UI_CACHE ?? 'node_modules/.vite',
  plugins: [vue(), tailwindcss(), earlyEntry()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rolldownOptions: {
      input: {
        main: fileURLToPath(new URL('./index.html', import.meta.url)),
        companion: fileURLToPath(new URL('./companion.html', import.meta.url)),
        early: fileURLToPath(new URL('.' + EARLY_ENTRY, import.meta.url)),
      },
      output: {
        codeSplitting: {
          groups: [
            // What the early entry imports (the answer reader, the page key, the routes) is a chunk of its own, outside the shared one.
            { name: 'start', test: (id: string) => id.includes('/src/shared/api/answer_') || id.endsWith('/src/shared/api/page_key.ts') || id.endsWith('/src/entry/routes.ts'), priority: 2 },
            // The shared script (and the libraries under it) is its own chunk, preloaded by every page.
            // With two pages the module preload polyfill would be a chunk of its own; it goes with the shared one.
            {
              name: 'controls',
              priority: 1,
              test: (id: string) => id.includes('/src/shared/') || id.includes('/src/styles/controls') || id.includes('node_modules') ||
                id.includes('modulepreload-polyfill'),
            },
          ],
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
})
