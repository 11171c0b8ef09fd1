/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The window shell embeds dist/ and serves it under fixed names, so nothing is hashed:
// index.html, assets/index.js, assets/index.css, and the three on-demand modules
// assets/dialog.js, assets/opener.js, assets/webview.js.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        // The one style sheet is always assets/index.css.
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
