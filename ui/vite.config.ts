/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

export default defineConfig({
  // Each build folder keeps its own cache, so that several can share node_modules.
  cacheDir: process.env.CORVANE_UI_CACHE ?? 'node_modules/.vite',
  plugins: [vue(), tailwindcss()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rolldownOptions: {
      input: {
        main: fileURLToPath(new URL('./index.html', import.meta.url)),
        companion: fileURLToPath(new URL('./companion.html', import.meta.url)),
      },
      output: {
        // The shared script (and the libraries under it) is its own chunk, preloaded by every page.
        manualChunks(id: string) {
          // With two pages the module preload polyfill would be a chunk of its own; it goes with the shared one.
          if (id.includes('/src/shared/') || id.includes('/src/styles/controls') || id.includes('node_modules') ||
              id.includes('modulepreload-polyfill')) return 'controls'
          return undefined
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
})
