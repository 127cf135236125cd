// Where the sources and the build are.
import { existsSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = process.env.KAVRO_BUILD_DIR ? resolve(process.env.KAVRO_BUILD_DIR) : join(repoRoot, 'build');

// The machine's runtime directory under `base` (KAVRO_RUNTIME_BASE) and the folder of each instance
// in it: where the engine's documents and logs live while it runs.
export function runtimeFolders(base) {
  const shared = join(base, 'KAVRO', 'runtime');
  if (!existsSync(shared)) return [shared];
  const instances = readdirSync(shared, { withFileTypes: true }).filter((e) => e.isDirectory());
  return [shared, ...instances.map((e) => join(shared, e.name))];
}
