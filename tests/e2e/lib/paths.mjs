// Where the sources and the build are.
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = process.env.KAVRO_BUILD_DIR ? resolve(process.env.KAVRO_BUILD_DIR) : join(repoRoot, 'build');
