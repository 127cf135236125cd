// The local MCP service under a flood of large request heads, measured from outside: the real
// program (kavro-invoke) switched on with one agent, two floods from a separate process of 1024
// sockets that each send a head of 62 header lines of 8 KB (Content-Length 100, no body) and
// connect again whenever the service closes them, the service's resident memory sampled from
// /proc throughout, and official SDK clients making whole exchanges (handshake and one tool call)
// during the first flood and after the last. Loopback only. Prints one JSON line of figures.
//
// Usage: node mcp_head_flood.mjs <build directory> [flood seconds] [quiet seconds]
// The flooding process raises its descriptor limit through the shell (ulimit -n).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { startInvoke } from '../tests/e2e/lib/invoke.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The flooding process: `flood <port> <seconds> <sockets>`; prints its counts when done.
async function flood(port, seconds, sockets) {
  const lines = [`POST /mcp HTTP/1.1\r\n`, `Host: 127.0.0.1:${port}\r\n`];
  for (let i = 0; i < 62; ++i) {
    const name = `X-Pad-${String(i).padStart(2, '0')}: `;
    lines.push(name + 'a'.repeat(8192 - name.length - 2) + '\r\n');
  }
  lines.push('Content-Length: 100\r\n\r\n');
  const head = Buffer.from(lines.join(''));
  const end = Date.now() + seconds * 1000;
  const counts = { connections: 0, errors: 0, statuses: {} };
  const one = () => {
    if (Date.now() >= end) return;
    ++counts.connections;
    const socket = net.connect(port, '127.0.0.1');
    let first = '';
    socket.on('connect', () => socket.write(head));
    socket.on('data', (d) => {
      if (first.length < 12) first += d.toString('latin1');
    });
    socket.on('error', () => ++counts.errors);
    socket.on('close', () => {
      const status = first.startsWith('HTTP/1.1 ') ? first.slice(9, 12) : 'none';
      counts.statuses[status] = (counts.statuses[status] ?? 0) + 1;
      setImmediate(one);
    });
  };
  for (let i = 0; i < sockets; ++i) one();
  while (Date.now() < end + 15000 && counts.connections > Object.values(counts.statuses).reduce((a, b) => a + b, 0))
    await sleep(100);
  console.log(JSON.stringify(counts));
  process.exit(0);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function rssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

const median = (xs) => {
  if (xs.length === 0) return null;
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  const buildDir = path.resolve(process.argv[2] ?? path.join(here, '..', 'build'));
  const floodSeconds = Number(process.argv[3] ?? 20);
  const quietSeconds = Number(process.argv[4] ?? 30);
  const sdk = path.join(here, '..', 'tests', 'e2e', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
  const load = (file) => import(pathToFileURL(path.join(sdk, file)).href);
  const { Client } = await load('client/index.js');
  const { StreamableHTTPClientTransport } = await load('client/streamableHttp.js');

  const program = startInvoke({ trace: false, build: buildDir });
  const port = await freePort();
  await program.call('set_mcp_enabled', { enabled: true, port });
  const created = await program.call('create_mcp_agent', {
    name: 'honest agent',
    clientType: 'custom',
    scopes: ['read'],
    permissions: {
      allowConnect: false,
      allowSwitchNode: false,
      allowAddProxyRules: false,
      allowAddDirectRules: false,
      allowDisconnect: false,
    },
  });
  const endpoint = new URL(`http://127.0.0.1:${port}/mcp`);

  // One whole exchange of an agent: its seconds, or its failure.
  const exchange = async () => {
    const begun = Date.now();
    const transport = new StreamableHTTPClientTransport(endpoint, {
      requestInit: { headers: { Authorization: `Bearer ${created.plainToken}` } },
    });
    const client = new Client({ name: 'honest', version: '1.0.0' });
    const work = (async () => {
      await client.connect(transport);
      const result = await client.callTool({ name: 'get_capabilities', arguments: {} });
      if (result.isError) throw new Error(JSON.stringify(result));
    })();
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('no answer within 60 s')), 60000);
    });
    try {
      await Promise.race([work, limit]);
      return { ok: true, seconds: (Date.now() - begun) / 1000 };
    } catch (error) {
      return { ok: false, seconds: (Date.now() - begun) / 1000, error: String(error.message ?? error).slice(0, 120) };
    } finally {
      clearTimeout(timer);
      await client.close().catch(() => {});
    }
  };

  await exchange();
  await sleep(2000);
  const start = rssMiB(program.pid);
  let peak = start;
  const sampler = setInterval(() => {
    try {
      peak = Math.max(peak, rssMiB(program.pid));
    } catch {}
  }, 100);

  const runFlood = () =>
    new Promise((resolve) => {
      const child = spawn(
        'bash',
        ['-c', 'ulimit -n 8192 && exec "$0" "$@"', process.execPath, fileURLToPath(import.meta.url), 'flood', String(port), String(floodSeconds), '1024'],
        { stdio: ['ignore', 'pipe', 'inherit'] },
      );
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      child.on('exit', () => resolve(out.trim() ? JSON.parse(out.trim()) : null));
    });

  const rounds = [];
  let during = [];
  for (const round of [1, 2]) {
    peak = rssMiB(program.pid);
    const flooding = runFlood();
    if (round === 1) {
      // Twenty exchanges, one a second, from the start of the flood.
      const started = [];
      for (let i = 0; i < 20; ++i) {
        started.push(exchange());
        await sleep(1000);
      }
      during = await Promise.all(started);
    }
    const counts = await flooding;
    const floodPeak = peak;
    await sleep(quietSeconds * 1000);
    rounds.push({ peak: +(floodPeak - start).toFixed(1), after: +(rssMiB(program.pid) - start).toFixed(1), flood: counts });
  }
  const after = [];
  for (let i = 0; i < 5; ++i) after.push(await exchange());
  clearInterval(sampler);
  await program.close();
  const answered = during.filter((o) => o.ok);
  console.log(
    JSON.stringify({
      startMiB: +start.toFixed(1),
      rounds,
      during: { answered: answered.length, of: during.length, medianSeconds: median(answered.map((o) => o.seconds)), failures: during.filter((o) => !o.ok).map((o) => o.error) },
      after: { answered: after.filter((o) => o.ok).length, of: after.length },
    }),
  );
}

if (process.argv[2] === 'flood') await flood(Number(process.argv[3]), Number(process.argv[4]), Number(process.argv[5]));
else await main();
