// Starts the real program and WebKitWebDriver attached to it, with a clean machine of its own
// (temporary XDG directories), an account service of its own on 127.0.0.1, and a record of every
// address it reaches.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startEndpointsFile } from './endpoints.mjs';
import { buildDir, repoRoot } from './paths.mjs';

export { buildDir, repoRoot };

// A port for a program that the test tells to listen on it. The port is free when it is chosen and
// taken by the program a moment later; meanwhile the kernel hands ports of its ephemeral range to
// every connection any process on the machine opens, and one of them could take this port in that
// moment. So the port is chosen below that range, where the kernel never picks one, at random,
// and checked by binding it; only where the range leaves no room below it does the kernel choose.
const EPHEMERAL_LOW = (() => {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    return 0;
  }
})();
const CHOSEN_LOW = 10000;

function bindable(port) {
  return new Promise((resolvePort, reject) => {
    const server = net.createServer();
    server.on('error', (error) => (error.code === 'EADDRINUSE' || error.code === 'EACCES' ? resolvePort(null) : reject(error)));
    server.listen(port, '127.0.0.1', () => {
      const { port: bound } = server.address();
      server.close(() => resolvePort(bound));
    });
  });
}

export async function freePort() {
  if (EPHEMERAL_LOW - CHOSEN_LOW >= 1000) {
    for (let tries = 0; tries < 50; tries++) {
      const port = await bindable(CHOSEN_LOW + Math.floor(Math.random() * (EPHEMERAL_LOW - CHOSEN_LOW)));
      if (port !== null) return port;
    }
  }
  return bindable(0);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Folders whose removal a writer outlasted: the web view's helper processes may go on writing
// their caches for a while after the program was told to stop.
const leftFolders = new Set();

// Removes `dir` now, or, while something still writes in it, once the scenario's programs have
// ended (`removeLeftFolders`).
export function removeFolder(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch {
    leftFolders.add(dir);
  }
}

// Tries the folders left by `removeFolder` again for up to `limitMs`; names those still there.
export async function removeLeftFolders(limitMs = 10000) {
  const end = Date.now() + limitMs;
  for (;;) {
    for (const dir of leftFolders) {
      try {
        rmSync(dir, { recursive: true, force: true });
        leftFolders.delete(dir);
      } catch {}
    }
    if (leftFolders.size === 0 || Date.now() >= end) return [...leftFolders];
    await sleep(200);
  }
}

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

// Every program a scenario starts runs under strace, which writes down each connect and send of the
// program and of every process it starts (the web view's helpers, the engine) with its address:
// name lookups show as the resolver's address, connections as their peer. strace -D keeps itself
// out of the process tree, so the program has the process id, exit status and signals it would
// have without it.
const traces = [];

export function traced(file, args = []) {
  const dir = mkdtempSync(join(tmpdir(), 'kavro-e2e-trace-'));
  const log = join(dir, 'network.trace');
  traces.push({ dir, log });
  const calls = 'trace=connect,sendto,sendmsg,sendmmsg';
  return ['strace', ['-D', '-f', '-qq', '--seccomp-bpf', '-s', '128', '-e', 'signal=none', '-e', calls, '-o', log, '--', file, ...args]];
}

const INET = /sa_family=AF_INET, sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]+)"\)/g;
const INET6 = /sa_family=AF_INET6, sin6_port=htons\((\d+)\),[^}]*?inet_pton\(AF_INET6, "([^"]+)"/g;
const isLoopback = (address) => /^127\./.test(address) || address === '::1' || /^::ffff:127\./i.test(address);

const tracerRuns = (log) =>
  readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(log);
      } catch {
        return false;
      }
    });

// The trace lines of every program started so far whose address is not this machine's loopback,
// read once their tracers have written everything (they end with the last traced process). The
// traces are removed.
export async function outsideContacts() {
  const found = [];
  for (const { dir, log } of traces.splice(0)) {
    try {
      await eventually(`the tracer of ${log} to end`, () => tracerRuns(log).length === 0, 20000, 200);
    } catch (error) {
      for (const pid of tracerRuns(log)) process.kill(Number(pid), 'SIGKILL');
      found.push(error.message);
    }
    // Every program connects somewhere (its display, its bus): an empty trace is a tracer that
    // did not run.
    const text = existsSync(log) ? readFileSync(log, 'utf8') : '';
    if (!text) found.push(`${log}: no trace was written`);
    // A flagged socket's next send is shown too: for a name lookup, it holds the name.
    const flagged = new Set();
    for (const line of text.split('\n')) {
      const socket = /^(\d+)\s+\w+\((\d+),/.exec(line)?.slice(1).join(' ');
      const addresses = [...line.matchAll(INET), ...line.matchAll(INET6)].map((m) => m[2]);
      if (addresses.some((a) => !isLoopback(a))) {
        found.push(line);
        if (socket) flagged.add(socket);
      } else if (socket && flagged.has(socket) && /^\d+\s+send/.test(line)) {
        found.push(`  ${line}`);
        flagged.delete(socket);
      }
    }
    rmSync(dir, { recursive: true, force: true });
  }
  return found;
}

// The fake account service (tests/fakes/account/server.js) as a child of the scenario.
export async function startFakeAccount() {
  const child = spawn(process.execPath, [join(repoRoot, 'tests/fakes/account/server.js'), '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const first = await new Promise((resolveLine, reject) => {
    createInterface({ input: child.stdout }).once('line', resolveLine);
    child.once('exit', (code) => reject(new Error(`the fake account service ended with ${code} before it started`)));
  });
  return { ...JSON.parse(first), stop: () => child.kill('SIGTERM') };
}

// The resource directory the program reads: links to the entries of `source` and an
// app-config.json that names `accountUrl` as the account service, so that the page's first request
// already goes there.
function resourcesFor(source, accountUrl, dir) {
  mkdirSync(dir, { recursive: true });
  for (const name of readdirSync(source)) {
    if (name !== 'app-config.json') symlinkSync(join(source, name), join(dir, name));
  }
  writeFileSync(join(dir, 'app-config.json'), `${JSON.stringify({ apiBaseUrl: accountUrl })}\n`);
  return dir;
}

// `binary`: the program file in the build folder, or `path`: a program file elsewhere (a copy in
// an install tree); `env`: variables added to the program's own. Without a KAVRO_ENDPOINTS of the
// scenario's, the program gets fake endpoints of its own for every public one.
export async function startProgram({ binary = 'kavro', path = null, env: extraEnv = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'kavro-e2e-'));
  const inspectorPort = await freePort();
  const account = await startFakeAccount();
  const resources = resourcesFor(extraEnv.KAVRO_RESOURCE_DIR ?? join(repoRoot, 'resources'), account.url, join(home, 'resources'));
  const endpoints = extraEnv.KAVRO_ENDPOINTS ? null : await startEndpointsFile(home);
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    KAVRO_AUTOMATION: '1',
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
    ...(endpoints ? { KAVRO_ENDPOINTS: endpoints.file } : {}),
    ...extraEnv,
    KAVRO_RESOURCE_DIR: resources,
  };
  const [file, args] = traced(path ?? join(buildDir, binary));
  const program = track(spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }), binary);
  program.home = home;
  program.env = env;
  program.account = account;
  program.inspectorPort = inspectorPort;
  program.cleanup = () => {
    program.stop();
    account.stop();
    endpoints?.fakes.stop();
    removeFolder(home);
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
