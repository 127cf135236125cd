import { defineConfig } from 'vitest/config';

const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};

// React's JSX goes through esbuild's automatic runtime; no framework plug-in is needed.
export default defineConfig({
  base: '/',
  // The program's development builds admit the local development service; release builds never
  // fall back to it (the constant lets the minifier drop that address from a release page).
  // The version shown before the host answers is the build's (passed by the program's build; npm's
  // own run gives package.json's).
  define: {
    __KAVRO_DEVELOPMENT_BUILD__: JSON.stringify(env.KAVRO_DEVELOPMENT_BUILD === '1'),
    __KAVRO_VERSION__: JSON.stringify(env.KAVRO_VERSION ?? env.npm_package_version ?? ''),
  },
  esbuild: { jsx: 'automatic', jsxImportSource: 'react' },
  build: {
    outDir: 'dist',
    // One style sheet for the whole page, pages loaded on demand included: their rules keep their
    // place in the cascade and no page waits for a style sheet of its own.
    cssCodeSplit: false,
    emptyOutDir: true,
    // The host serves the documents from a private scheme under a content-security policy
    // without 'unsafe-inline' for scripts: nothing may be inlined into index.html.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  // A test's time limit leaves room for a machine busy with other work.
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
