// The tray's Quit during a latency batch, in the real window: the page starts a batch over thirty
// subscription servers that the stand-in engine simulates and the user picks Quit in the tray's
// menu a moment later, at another moment each round. The program ends with 0 every time, and
// leaves no engine and no batch file behind.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startEndpointsFile } from '../lib/endpoints.mjs';
import { runtimeFolders } from '../lib/paths.mjs';
import { buildDir, eventually, sleep, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { startWatcher } from '../lib/tray-watcher.mjs';
import { alive, engineRunsIn, newUser } from '../lib/user.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);

const { work, user } = newUser('tray-quit');
const record = join(work, 'engine-record');

const vless = (n) => ({
  type: 'vless', tag: 'proxy', server: 'fast.kavro.test', server_port: 443,
  uuid: `6f1c1b4e-1111-4c2a-9a51-0a5d7c1e${String(n).padStart(4, '0')}`,
  tls: { enabled: true, server_name: 'fast.kavro.test' },
});
const SERVERS = Array.from({ length: 30 }, (_, i) => ({
  id: `s${i + 1}`, name: `线路 s${i + 1}`, region: 'SG', outbounds: [vless(i + 1)],
}));

const endpoints = await startEndpointsFile(work);
const env = {
  ...user,
  KAVRO_RESOURCE_DIR: join(buildDir, 'resources'),
  KAVRO_ENDPOINTS: endpoints.file,
  KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
  KAVRO_FAKE_ENGINE_RECORD: record,
};
const dataDir = join(user.XDG_DATA_HOME, 'com.dorvane.tiko.accelerator');
const started = [];

await runScenario('tray-quit', async () => {
  for (const [round, delayMs] of [20, 100, 200, 300, 400].entries()) {
    step(`the tray's Quit ${delayMs} ms after a latency batch began`);
    const tray = startWatcher();
    await tray.next((l) => l.ready);
    const program = await startProgram({ env });
    const driver = await startDriver(program);
    started.push(program, driver);
    try {
      const wd = new WebDriver(driver.port);
      await wd.start();
      await wd.pageLoaded();
      await tray.next((l) => 'registered' in l, 60000);
      if (round === 0) {
        const saved = await wd.settle(`window.__KAVRO_SHELL__.invoke('save_subscription', ${JSON.stringify({ url: `https://127.0.0.1:${endpoints.fakes.https}/link`, nodes: SERVERS })})`);
        assert.equal(saved.ok?.nodes?.length, SERVERS.length, JSON.stringify(saved));
      }
      const { layout } = await tray.request({ cmd: 'layout' });
      const ids = JSON.stringify(SERVERS.map((s) => `direct:${s.id}`));
      await wd.execute(`window.tiko.pingNodes(${ids}, null, [], 'run-${round}').catch(() => {}); return true;`);
      await sleep(delayMs);
      // "Quit" is the second entry of the menu. The program may end before its answer to the click
      // leaves: the exit tells that the click arrived.
      const quitAt = Date.now();
      await tray.request({ cmd: 'click', id: layout[1].id }).catch(() => {});
      const exit = await Promise.race([program.exited, sleep(30000).then(() => 'still running after 30 s')]);
      const output = program.output();
      console.log(`  ended ${((Date.now() - quitAt) / 1000).toFixed(2)} s after the click: ${JSON.stringify(exit)}`);
      assert.deepEqual(exit, { code: 0, signal: null }, output);
      assert.doesNotMatch(output, /terminate called|Sanitizer|runtime error/, output);
    } finally {
      driver.stop();
      program.cleanup();
      await tray.stop();
    }
    for (const run of engineRunsIn(record)) await eventually(`engine ${run.pid} to end`, () => !alive(run.pid), 10000);
    for (const dir of [...runtimeFolders(user.KAVRO_RUNTIME_BASE), dataDir]) {
      const left = existsSync(dir) ? readdirSync(dir).filter((n) => n.startsWith('probe')) : [];
      assert.deepEqual(left, [], dir);
    }
  }
}, {
  outputs: {},
  stops: [() => started.forEach((p) => (p.cleanup ?? p.stop)()), endpoints.fakes.stop],
  folders: [work],
});
