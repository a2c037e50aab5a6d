import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Only the tiny Plus Jakarta Sans cyrillic-ext faces go into the sheet as data;
// every other asset stays a file of its own, so the host's asset table always
// holds the same set of files whatever their sizes.
const inlineAsset = (file) => /plus-jakarta-sans-cyrillic-ext-/.test(file);

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: inlineAsset,
    modulePreload: { polyfill: false },
  },
  server: { port: 1420, strictPort: true },
});
