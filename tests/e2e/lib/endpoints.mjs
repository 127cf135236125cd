// The fake public endpoints (tests/fakes/endpoints/server.js) as a child of the scenario, with
// their control interface.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { repoRoot } from './paths.mjs';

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
    clearFaults: () => control('DELETE', '/__control/faults'),
    requestLog: async (path = '') => JSON.parse(await control('GET', `/__control/log${path ? `?path=${encodeURIComponent(path)}` : ''}`)),
    clearLog: () => control('DELETE', '/__control/log'),
    stop: () => child.kill('SIGTERM'),
  };
}

// Every public endpoint of the program pointed at the fake endpoints `fakes`, as the endpoints
// file (KAVRO_ENDPOINTS) reads them: the connection's public check, the latency targets, the
// download, the exit-address probes, DNS, the rule-set and hosts-list sources and the update feed.
export function loopbackEndpoints(fakes) {
  const https = (path, host = 'localhost') => `https://${host}:${fakes.https}${path}`;
  return {
    connectivityProbeUrls: [https('/probe-1/generate_204'), https('/probe-2/generate_204', '127.0.0.1'), https('/probe-3/generate_204')],
    latencyProbeHttpUrl: `http://127.0.0.1:${fakes.http}/latency-http/generate_204`,
    latencyProbeHttpsUrl: https('/latency-https/generate_204'),
    downloadUrl: https('/__down?bytes=1000000'),
    traceUrl: https('/cdn-cgi/trace'),
    ipEchoUrl: https('/?format=json'),
    domesticDoh: { server: 'doh-cn.kavro.test', serverName: 'doh-cn.kavro.test', path: '/dns-query' },
    globalDoh: { server: '127.0.0.1', serverName: 'doh.kavro.test', path: '/dns-query' },
    batchDnsServer: '127.0.0.1',
    geositeCnSources: { primary: https('/cdn/rule-set/geosite-cn.srs'), fallback: https('/raw/rule-set/geosite-cn.srs') },
    chnroutesSources: { primary: https('/cdn/master/chnroutes.txt'), fallback: https('/raw/master/chnroutes.txt') },
    hostsListUrls: [https('/raw/data/hosts'), https('/cdn/data/hosts')],
    // The page's quiet update check asks the feed 2.2 s after start: here it finds no manifest.
    updaterEndpoints: [https('/downloads/latest.json'), https('/tiko-api/downloads/latest.json')],
    extraCaFile: fakes.ca,
  };
}

// The fake endpoints started and every public endpoint of the program pointed at them, in an
// endpoints file in `work` (for KAVRO_ENDPOINTS).
export async function startEndpointsFile(work) {
  const fakes = await startFakeEndpoints();
  const file = join(work, 'endpoints.json');
  writeFileSync(file, JSON.stringify(loopbackEndpoints(fakes), null, 2));
  return { fakes, file };
}
