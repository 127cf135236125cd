// Importing a subscription in the real window through WebKitWebDriver: the page asks the native
// side to download the link, parses the document with the parser it loads for the occasion, and
// stores the servers natively. The fake endpoints on 127.0.0.1 play the subscription server, so
// this runs kavro-e2e, the program's build whose downloads take the loopback for public servers.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { loopbackEndpoints, startFakeEndpoints } from '../lib/endpoints.mjs';
import { buildDir, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);

const UNRECOGNISED =
  '无法识别订阅内容。请使用 Clash YAML、sing-box JSON，或 VLESS、VMess、Trojan、AnyTLS、Shadowsocks、Hysteria2、TUIC 节点订阅。';
const EMPTY_VIEW = { configured: false, expireAt: null, host: '', nodes: [], traffic: null, updatedAt: null, url: null };
const YAML = [
  'proxies:',
  '  - { name: 新加坡 Y1, type: trojan, server: y1.kavro.test, port: 443, password: p1 }',
  '  - { name: Y2, type: ss, server: y2.kavro.test, port: 8388, cipher: aes-128-gcm, password: 123456 }',
  '',
].join('\n');

if (!existsSync(join(buildDir, 'kavro-e2e'))) {
  console.error(`${join(buildDir, 'kavro-e2e')} is missing: configure the build with -DKAVRO_E2E_PROGRAM=ON (scripts/build does)`);
  process.exit(1);
}

const fakes = await startFakeEndpoints();
const scratch = mkdtempSync(join(tmpdir(), 'kavro-e2e-subscription-'));
const endpointsFile = join(scratch, 'endpoints.json');
// The program trusts the fake endpoints' test CA for HTTPS; a connection's public check asks them.
// Every other public endpoint (the quiet update check, ...) is a second set of fake endpoints, so
// that the first one's request log holds what this scenario asks for and nothing else.
const others = await startFakeEndpoints();
const probeUrls = [1, 2, 3].map((n) => `https://localhost:${fakes.https}/probe-${n}/generate_204`);
const bundle = join(scratch, 'cas.pem');
writeFileSync(bundle, readFileSync(fakes.ca, 'utf8') + readFileSync(others.ca, 'utf8'));
writeFileSync(endpointsFile, JSON.stringify({ ...loopbackEndpoints(others), extraCaFile: bundle, connectivityProbeUrls: probeUrls }));
const program = await startProgram({
  binary: 'kavro-e2e',
  env: {
    KAVRO_ENDPOINTS: endpointsFile,
    // The build's resources hold the pinned stand-in engine; it runs the tunnel (TUN is allowed, so
    // the desktop's proxy settings stay untouched) and reaches nothing but the loopback.
    KAVRO_RESOURCE_DIR: join(buildDir, 'resources'),
    KAVRO_RUNTIME_BASE: join(scratch, 'var-lib'),
    KAVRO_FAKE_ENGINE_TUN: 'allow',
    KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
    GSETTINGS_BACKEND: 'keyfile',
  },
});
const driver = await startDriver(program);
await runScenario('subscription', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded();
  const importing = (url) => wd.settle(`window.tiko.importSubscription(${JSON.stringify(url)})`);
  const stored = () => wd.settle('window.tiko.getSubscription()');
  const https = (path) => `https://sub.kavro.test:${fakes.https}${path}`;

  // The web view keeps no resource timing for the program's own scheme: which documents load when
  // is checked in the page's own tests; here the parser and the YAML reader must load at all.
  step('nothing is stored at first');
  assert.deepEqual(await stored(), { ok: EMPTY_VIEW });

  step('a document the parser cannot read answers its sentence and stores nothing');
  await fakes.addFault({ path: '/not-a-subscription', body: '<html><body>hello</body></html>' });
  assert.deepEqual(await importing(https('/not-a-subscription')), { error: UNRECOGNISED });
  assert.deepEqual(await stored(), { ok: EMPTY_VIEW });

  step('a link to a private address is refused before any request');
  await fakes.clearLog();
  assert.deepEqual(await importing(`http://10.0.0.1:${fakes.http}/sub`), { error: '订阅链接必须指向公网服务器。' });
  assert.deepEqual(await importing(`http://localhost:${fakes.http}/sub`), { error: '订阅链接必须指向公网服务器。' });
  assert.deepEqual(await fakes.requestLog(), []);

  step('a YAML proxy list: the YAML reader loads under the page policy');
  await fakes.addFault({ path: '/clash.yaml', body: YAML, headers: { 'content-type': 'text/yaml' } });
  const yaml = await importing(https('/clash.yaml'));
  assert.ok(yaml.ok, JSON.stringify(yaml));
  assert.deepEqual(yaml.ok.nodes.map((n) => n.name), ['新加坡 Y1', 'Y2']);
  assert.equal(yaml.ok.traffic, null);

  step('a provider file: a name cut inside an emoji, merge keys, base64 with extra padding');
  // The cut name must reach the native JSON reader as valid text, or the whole save is refused.
  const provider = [
    'x-base: &base { type: trojan, port: 443, password: shared }',
    'proxies:',
    `  - { <<: *base, name: "${'a'.repeat(99)}\u{1F680}", server: m1.kavro.test }`,
    '  - <<: *base',
    '    name: M2',
    '    server: m2.kavro.test',
    '  - { <<: *base, name: no server }',
    '',
  ].join('\n');
  await fakes.addFault({ path: '/provider.txt', body: `${Buffer.from(provider).toString('base64')}==\n` });
  const shaped = await importing(https('/provider.txt'));
  assert.ok(shaped.ok, JSON.stringify(shaped));
  assert.deepEqual(shaped.ok.nodes.map((n) => n.name), ['a'.repeat(99), 'M2']);

  step('importing a link from the fake endpoints (HTTPS, two redirects) stores the subscription');
  await fakes.clearLog();
  const imported = await importing(`  ${https('/redirect/2?to=/sub')}  `);
  assert.ok(imported.ok, JSON.stringify(imported));
  const view = imported.ok;
  assert.equal(view.configured, true);
  assert.equal(view.url, https('/sub'));
  assert.equal(view.host, 'sub.kavro.test');
  assert.deepEqual(view.traffic, { downloadBytes: 2048, totalBytes: 1073741824, uploadBytes: 1024 });
  assert.equal(view.expireAt, 4102444800);
  assert.match(view.updatedAt, /^\d{4}-\d{2}-\d{2}T/);
  assert.deepEqual(view.nodes.map((n) => [n.name, n.region]), [['香港 01', ''], ['日本 02', ''], ['Dead 03', '']]);
  for (const node of view.nodes) assert.match(node.id, /^direct:[0-9a-f]{18}$/);
  assert.deepEqual(await stored(), { ok: view });
  const requests = await fakes.requestLog();
  assert.deepEqual(requests.map((r) => r.path), ['/redirect/2?to=/sub', '/redirect/1?to=%2Fsub', '/sub']);
  for (const r of requests) {
    assert.equal(r.headers['user-agent'], 'KAVRO/1.0 subscription-import');
    assert.equal(r.host, `sub.kavro.test:${fakes.https}`);
  }

  step('a server of the subscription connects through the stand-in engine');
  const connect = (id) => wd.settle(`window.tiko.connect(${JSON.stringify(id)}, false, null, [])`);
  await fakes.clearLog();
  assert.deepEqual(await connect(view.nodes[0].id), { ok: { message: 'VPN 已连接。', mode: 'tun', ok: true } });
  assert.deepEqual(await wd.settle('window.tiko.getVpnStatus()'), { ok: { connected: true, mode: 'tun', nodeId: view.nodes[0].id, smartSplit: false } });
  const probes = (await fakes.requestLog()).filter((r) => r.path.endsWith('/generate_204'));
  assert.ok(probes.length >= 1, 'the public check went through the engine');
  assert.deepEqual(await wd.settle('window.tiko.disconnect()'), { ok: { ok: true } });
  assert.deepEqual(await wd.settle('window.tiko.getVpnStatus()'), { ok: { connected: false, mode: null } });

  step('a server that refuses every connection fails the public check');
  const dead = await connect(view.nodes[2].id);
  assert.match(dead.error ?? '', /^VPN 隧道已启动，但公网连通性检查失败：/, JSON.stringify(dead));
  // Not connected; the status keeps the failure for a page that starts afresh.
  assert.deepEqual(await wd.settle('window.tiko.getVpnStatus()'), { ok: { connected: false, mode: null, lastFailure: dead.error } });

  step('exit');
  await wd.execute('setTimeout(() => window.tiko.exit(), 50); return true;');
  const exit = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  assert.deepEqual(exit, { code: 0, signal: null });
}, {
  outputs: { program, driver },
  stops: [driver.stop, program.cleanup, fakes.stop, others.stop],
  folders: [scratch],
});
