import { defineConfig } from 'vitest/config'

// The browser tests: Vitest in node, driving Chromium against the real engine and backend.
export default defineConfig({
  cacheDir: process.env.CORVANE_UI_CACHE ?? 'node_modules/.vite',
  test: {
    environment: 'node',
    include: ['browser/**/*.test.ts'],
    testTimeout: 30000,
    hookTimeout: 60000,
    // The engine writes its files with syncs; under a full parallel run an edit can take over a second.
    expect: { poll: { timeout: 5000 } },
  },
})
