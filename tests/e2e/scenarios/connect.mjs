// The connection in the real window: the page's tiko.connect, tiko.getVpnStatus and
// tiko.disconnect against a subscription server that the stand-in engine simulates, in
// system-proxy mode (the desktop's proxy settings kept in a key file of this run's own user), and
// tiko.exit while connected leaving no engine, no proxy setting and no document behind.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startEndpointsFile } from '../lib/endpoints.mjs';
import { buildDir, eventually, startDriver, startProgram } from '../lib/program.mjs';
import { runtimeFolders } from '../lib/paths.mjs';
import { USER_PROXY, alive, engineRunsIn, newUser, userDesktop } from '../lib/user.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);

const { work, user } = newUser('connect');
const dataDir = join(user.XDG_DATA_HOME, 'com.dorvane.tiko.accelerator');
const record = join(work, 'engine-record');


const { desktopProxy, setUserProxy } = userDesktop(user);

const engineRuns = () => engineRunsIn(record);

const SERVERS = [
  { id: 's1', name: '线路 s1', region: 'SG', outbounds: [{ type: 'vless', tag: 'proxy', server: 'fast.kavro.test', server_port: 443, uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001', tls: { enabled: true, server_name: 'fast.kavro.test' } }] },
  { id: 's2', name: '线路 s2', region: 'JP', outbounds: [{ type: 'vless', tag: 'proxy', server: 'exit.kavro.test', server_port: 443, uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0002', tls: { enabled: true, server_name: 'exit.kavro.test' } }] },
];

setUserProxy();
assert.deepEqual(desktopProxy(), USER_PROXY);

const endpoints = await startEndpointsFile(work);
const program = await startProgram({
  env: {
    ...user,
    KAVRO_RESOURCE_DIR: join(buildDir, 'resources'),
    KAVRO_ENDPOINTS: endpoints.file,
    KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
    KAVRO_FAKE_ENGINE_RECORD: record,
  },
});
const driver = await startDriver(program);
await runScenario('connect', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded();

  step('a subscription server and system-proxy mode');
  // The page has the figures of a stored subscription refreshed from its link: a loopback
  // one, which the program refuses without looking up any name.
  const saved = await wd.settle(`window.__KAVRO_SHELL__.invoke('save_subscription', ${JSON.stringify({ url: `https://127.0.0.1:${endpoints.fakes.https}/link`, nodes: SERVERS })})`);
  assert.deepEqual(saved.ok?.nodes?.map((n) => n.id), ['direct:s1', 'direct:s2'], JSON.stringify(saved));
  assert.equal((await wd.value(`window.tiko.setTunnelMode('proxy')`)).preferredMode, 'proxy');

  step('tiko.connect: connected in proxy mode, the desktop proxy points at the engine');
  assert.deepEqual(await wd.settle(`window.tiko.getVpnStatus()`), { ok: { connected: false, mode: null } });
  assert.deepEqual(await wd.settle(`window.tiko.connect('direct:s1', false, null, [])`), {
    ok: { message: 'VPN 已连接。', mode: 'proxy', ok: true },
  });
  assert.deepEqual(await wd.settle(`window.tiko.getVpnStatus()`), { ok: { connected: true, mode: 'proxy', nodeId: 'direct:s1', smartSplit: false } });
  const proxy = desktopProxy();
  assert.equal(proxy.mode, "'manual'");
  assert.match(proxy.http, /^'127\.0\.0\.1':\d+$/);
  const [first] = engineRuns();
  assert.ok(first && alive(first.pid), 'the engine runs');

  step('tiko.disconnect: not connected, the proxy restored, the engine gone');
  assert.deepEqual(await wd.settle(`window.tiko.disconnect()`), { ok: { ok: true } });
  assert.deepEqual(await wd.settle(`window.tiko.getVpnStatus()`), { ok: { connected: false, mode: null } });
  assert.deepEqual(desktopProxy(), USER_PROXY);
  assert.equal(existsSync(join(dataDir, 'windows-proxy-backup.json')), false);
  assert.equal(alive(first.pid), false);

  step('tiko.exit while connected leaves nothing behind');
  assert.equal((await wd.value(`window.tiko.connect('direct:s2', false, null, [])`)).mode, 'proxy');
  const second = engineRuns().at(-1);
  assert.ok(second.pid !== first.pid && alive(second.pid));
  assert.equal(desktopProxy().mode, "'manual'");
  await wd.execute('setTimeout(() => window.tiko.exit(), 50); return true;');
  const exit = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  assert.deepEqual(exit, { code: 0, signal: null });
  await eventually('the engine to end with the program', () => !alive(second.pid), 10000);
  assert.deepEqual(desktopProxy(), USER_PROXY);
  assert.equal(existsSync(join(dataDir, 'windows-proxy-backup.json')), false);
  for (const dir of runtimeFolders(user.KAVRO_RUNTIME_BASE)) assert.equal(existsSync(join(dir, 'connection.json')), false, dir);
  assert.equal(existsSync(join(dataDir, 'connection.json')), false);
}, {
  outputs: { program, driver },
  stops: [driver.stop, program.cleanup, endpoints.fakes.stop],
  folders: [work],
});
