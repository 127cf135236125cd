// Builds the page for the tests: the product page exactly as the program embeds it (a release
// build), and the test harness page, which loads the same modules and style sheet and lays them
// open to the tests. A run builds once; `KAVRO_PAGE_TEST_BUILD` names a folder built earlier.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const repoRoot = resolve(uiDir, '..');

export async function buildPages(outDir = mkdtempSync(join(tmpdir(), 'kavro-page-build-'))) {
  // A release page: the development endpoint must not be reachable from it.
  delete process.env.KAVRO_DEVELOPMENT_BUILD;
  const { build } = await import('vite');
  const configFile = join(uiDir, 'vite.config.ts');
  await build({ configFile, root: uiDir, logLevel: 'warn', build: { outDir: join(outDir, 'product'), emptyOutDir: true } });
  await build({
    configFile,
    root: join(uiDir, 'tests/page/harness'),
    publicDir: join(uiDir, 'public'),
    logLevel: 'warn',
    build: { outDir: join(outDir, 'harness'), emptyOutDir: true },
  });
  return { product: join(outDir, 'product'), harness: join(outDir, 'harness') };
}

export async function builtPages() {
  const dir = process.env.KAVRO_PAGE_TEST_BUILD;
  if (dir) return { product: join(dir, 'product'), harness: join(dir, 'harness') };
  return buildPages();
}
