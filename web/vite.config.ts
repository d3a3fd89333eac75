import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';
import { fileURLToPath } from 'node:url';
import { ocrAssetsPlugin } from './scripts/ocr-assets.mjs';

// The built UI is embedded in the desktop program and served from its own
// scheme, so every asset path is relative and nothing is fetched from outside.
export default defineConfig({
  plugins: [preact(), ocrAssetsPlugin()],
  base: './',
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
  },
});
