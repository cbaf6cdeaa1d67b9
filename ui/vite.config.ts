import { resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

const root = import.meta.dirname;

// The built pages load the page host's bridge (window.taviscorHost) from their
// own origin before their module runs. The development server has no bridge:
// there the command layer loads it from the page host named in the window's
// address (src/lib/host.ts).
function pageHostBridge(): Plugin {
  return {
    name: 'taviscor-page-host-bridge',
    apply: 'build',
    transformIndexHtml: () => [{ tag: 'script', attrs: { src: '/__taviscor/bridge.js' }, injectTo: 'head' }],
  };
}

export default defineConfig({
  root,
  // Tests run the development server with a cache folder of their own.
  cacheDir: process.env.TAVISCOR_VITE_CACHE_DIR || resolve(root, 'node_modules/.vite'),
  plugins: [react(), tailwindcss(), pageHostBridge()],
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: {
    outDir: resolve(root, 'dist'),
    emptyOutDir: true,
    // Every asset is a file of its own: the page host's policy admits data:
    // images, but one form for every asset keeps the page table simple.
    assetsInlineLimit: 0,
    // No source maps in the application.
    sourcemap: false,
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
        desktop: resolve(root, 'desktop.html'),
        popup: resolve(root, 'popup.html'),
        installer: resolve(root, 'installer.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    // The whole suite runs beside every other test in parallel: a busy
    // machine slows a page test with many renders past the 5 s default.
    testTimeout: 30_000,
  },
});
