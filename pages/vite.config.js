import { fileURLToPath } from 'node:url'
import path from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const here = path.dirname(fileURLToPath(import.meta.url))

// The CMake build passes its own output folder; a plain `npm run build` writes dist/.
const outDir = path.resolve(here, process.env.VELMORA_PAGES_OUT || 'dist')

export default defineConfig({
  // Pages are served from app://localhost/, so absolute /assets/... paths resolve.
  base: '/',
  plugins: [vue()],
  // The Markdown parser's worker is a module script of its own, served like the pages' scripts.
  worker: { format: 'es' },
  build: {
    outDir,
    // The output folder may lie outside this project (the CMake build folder); clear it anyway
    // so stale hashed files are not embedded.
    emptyOutDir: true,
    assetsDir: 'assets',
    // Embedded pages are read from memory: no reason to inline assets into the scripts.
    assetsInlineLimit: 0,
    // The pages run in WebKitGTK, which supports module preloading natively.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        main: path.resolve(here, 'index.html'),
        splash: path.resolve(here, 'splash.html'),
        bubble: path.resolve(here, 'bubble.html'),
        toast: path.resolve(here, 'toast.html'),
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    // CTest runs the suite beside the native tests on every core; a test that builds megabytes
    // in the fake DOM can then take several times its usual second, which is not a fault.
    testTimeout: 30000,
  },
})
