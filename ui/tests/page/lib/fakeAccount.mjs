// The fake account service as a child process of the test, with its control interface.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { repoRoot } from './build.mjs';

export const FAKE_ACCOUNT_SCRIPT = join(repoRoot, 'tests/fakes/account/server.js');

export async function startFakeAccount(args = []) {
  const child = spawn(process.execPath, [FAKE_ACCOUNT_SCRIPT, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`fake account service exited with ${code}`)));
  });
  const { url, port } = JSON.parse(line);

  const control = async (method, path, body) => {
    const res = await fetch(url + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };

  return {
    url,
    port,
    request: (method, path, { body, token, origin, headers = {} } = {}) =>
      fetch(url + path, {
        method,
        headers: {
          ...(body === undefined ? {} : { 'content-type': 'application/json' }),
          ...(token ? { authorization: `Bearer ${token}` } : {}),
          ...(origin ? { origin } : {}),
          ...headers,
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      }),
    fault: (fault) => control('POST', '/__control/faults', fault),
    clearFaults: () => control('DELETE', '/__control/faults'),
    log: (path) => control('GET', `/__control/log${path ? `?path=${encodeURIComponent(path)}` : ''}`),
    clearLog: () => control('DELETE', '/__control/log'),
    outbox: (to) => control('GET', `/__control/outbox${to ? `?to=${encodeURIComponent(to)}` : ''}`),
    state: () => control('GET', '/__control/state'),
    reset: () => control('DELETE', '/__control/state'),
    createAccount: (fields) => control('POST', '/__control/accounts', fields),
    settleOrder: (id, status) => control('POST', `/__control/orders/${encodeURIComponent(id)}`, { status }),
    setPlans: (plans) => control('PUT', '/__control/plans', plans),
    setQrAnswer: (extras) => control('PUT', '/__control/qr-answer', extras),
    allowOrigin: (origin) => control('POST', '/__control/origins', { origin }),
    stop() {
      child.kill('SIGTERM');
    },
  };
}

export const device = (id = 'device-1', platform = 'linux') => ({ id, name: `Linux PC · KAVRO · ${id.slice(0, 4).toUpperCase()}`, platform });
