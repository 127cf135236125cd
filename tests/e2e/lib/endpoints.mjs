// The fake public endpoints (tests/fakes/endpoints/server.js) as a child of the scenario, with
// their control interface.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { repoRoot } from './program.mjs';

export async function startFakeEndpoints() {
  const child = spawn(process.execPath, [`${repoRoot}/tests/fakes/endpoints/server.js`], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(line));
    child.once('exit', (code) => reject(new Error(`the fake endpoints ended with ${code} before they started`)));
  });
  const info = JSON.parse(first);
  const control = async (method, path, body) => {
    const response = await fetch(`http://127.0.0.1:${info.http}${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10000),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text;
  };
  return {
    ...info,
    addFault: (fault) => control('POST', '/__control/faults', fault),
    requestLog: async (path = '') => JSON.parse(await control('GET', `/__control/log${path ? `?path=${encodeURIComponent(path)}` : ''}`)),
    clearLog: () => control('DELETE', '/__control/log'),
    stop: () => child.kill('SIGTERM'),
  };
}
