import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [svelte(), svelteTesting()],
  resolve: {
    alias: {
      $lib: fileURLToPath(new URL('./src/lib', import.meta.url)),
      // Components that read the route, tested without the router.
      '$app/state': fileURLToPath(new URL('./tests/kit/app-state.svelte.ts', import.meta.url)),
      '$app/navigation': fileURLToPath(new URL('./tests/kit/app-navigation.ts', import.meta.url)),
    },
  },
  // A loaded machine can take seconds to render a component the first time.
  test: { testTimeout: 20000, environment: 'jsdom', setupFiles: ['tests/kit/vitest-setup.ts'], include: ['src/**/*.test.ts', 'tests/kit/**/*.test.ts'] },
});
