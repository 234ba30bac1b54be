import { defineConfig } from 'vitest/config'

// The browser tests: Vitest in node, driving Chromium against the real engine and backend.
export default defineConfig({
  cacheDir: process.env.CORVANE_UI_CACHE ?? 'node_modules/.vite',
  test: {
    environment: 'node',
    include: ['browser/**/*.test.ts'],
    testTimeout: 30000,
    hookTimeout: 60000,
  },
})
