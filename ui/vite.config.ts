import { defineConfig } from 'vitest/config';

// React's JSX goes through esbuild's automatic runtime; no framework plug-in is needed.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'react' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The host serves the documents from a private scheme under a content-security policy
    // without 'unsafe-inline' for scripts: nothing may be inlined into index.html.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
