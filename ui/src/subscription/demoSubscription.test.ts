// The local fake account service's demo subscription, the one a development run offers for
// import: the page reads every server of it, downloaded from the real service on 127.0.0.1.
import { spawn, type ChildProcess } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { parseSubscriptionContent } from './subscription';

const script = fileURLToPath(new URL('../../../tests/fakes/account/server.js', import.meta.url));
let service: ChildProcess;
let base = '';

beforeAll(async () => {
  service = spawn(process.execPath, [script, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [first] = (await once(service.stdout!, 'data')) as [Buffer];
  base = JSON.parse(first.toString('utf8').split('\n')[0]).url;
});

afterAll(() => {
  service?.kill('SIGTERM');
});

test('the demo subscription imports as four servers the stand-in engine knows', async () => {
  const answer = await fetch(`${base}/subscription/demo`);
  expect(answer.status).toBe(200);
  expect(answer.headers.get('subscription-userinfo')).toMatch(/^upload=\d+; download=\d+; total=\d+; expire=\d+$/);

  const servers = await parseSubscriptionContent(await answer.text());
  expect(servers.map((s) => [s.name, s.outbounds[0].type, s.outbounds[0].server, s.outbounds[0].server_port])).toEqual([
    ['演示 香港 01', 'vless', 'fast.kavro.test', 443],
    ['演示 日本 02', 'trojan', 'slow-300.kavro.test', 443],
    ['演示 新加坡 03', 'shadowsocks', 'fast.kavro.test', 8388],
    ['演示 不可用 04', 'trojan', 'dead.kavro.test', 443],
  ]);
  expect(new Set(servers.map((s) => s.id)).size).toBe(4);
});
