// Starts the real program and WebKitWebDriver attached to it, with a clean machine of its own
// (temporary XDG directories).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = process.env.KAVRO_BUILD_DIR ? resolve(process.env.KAVRO_BUILD_DIR) : join(repoRoot, 'build');

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it answers something truthy; fails after `limitMs`.
export async function eventually(what, probe, limitMs = 30000, everyMs = 100) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`${what}: gave up waiting (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(everyMs);
  }
}

function track(child, name) {
  let output = '';
  child.stdout?.on('data', (d) => (output += d));
  child.stderr?.on('data', (d) => (output += d));
  const exited = new Promise((resolveExit) => child.on('exit', (code, signal) => resolveExit({ code, signal })));
  return {
    child,
    exited,
    output: () => output,
    stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
    name,
  };
}

// `binary`: the program file in the build folder, or `path`: a program file elsewhere (a copy in
// an install tree); `env`: variables added to the program's own.
export async function startProgram({ binary = 'kavro', path = null, env: extraEnv = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'kavro-e2e-'));
  const inspectorPort = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    KAVRO_RESOURCE_DIR: join(repoRoot, 'resources'),
    KAVRO_AUTOMATION: '1',
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
    ...extraEnv,
  };
  const program = track(spawn(path ?? join(buildDir, binary), [], { env, stdio: ['ignore', 'pipe', 'pipe'] }), binary);
  program.home = home;
  program.inspectorPort = inspectorPort;
  program.cleanup = () => {
    program.stop();
    // The web view's helper processes may still be writing their caches for a moment.
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch {}
  };
  return program;
}

export async function startDriver(program) {
  const port = await freePort();
  const driver = track(
    spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${program.inspectorPort}`], {
      stdio: ['ignore', 'pipe', 'pipe'],
    }),
    'WebKitWebDriver',
  );
  driver.port = port;
  return driver;
}
