import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  root: here('.'),
  base: '/',
  plugins: [tailwindcss(), svelte()],
  resolve: { alias: { $lib: here('../../../src/lib') } },
  build: { outDir: here('../../../build-gallery'), emptyOutDir: true },
  logLevel: 'warn',
});
