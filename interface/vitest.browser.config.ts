import { defineConfig } from 'vitest/config';

// Browser tests: Debian's chromium, driven by playwright-core, against the built dist/.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
