// The batch latency test in the real window: the page's tiko.pingNodes over two subscription
// servers that the stand-in engine simulates (one answers, one refuses) and one id that is not
// there; every "node-ping-progress" event reaches the page's listener before the answer, one per
// server, and the batch leaves no engine and no batch file behind.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startEndpointsFile } from '../lib/endpoints.mjs';
import { buildDir, eventually, startDriver, startProgram } from '../lib/program.mjs';
import { runtimeFolders } from '../lib/paths.mjs';
import { alive, engineRunsIn, newUser } from '../lib/user.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);

const { work, user } = newUser('measure');
const record = join(work, 'engine-record');


const engineRuns = () => engineRunsIn(record);

const vless = (host, n) => ({
  type: 'vless', tag: 'proxy', server: host, server_port: 443,
  uuid: `6f1c1b4e-1111-4c2a-9a51-0a5d7c1e000${n}`, tls: { enabled: true, server_name: host },
});
const SERVERS = [
  { id: 'fast', name: '线路 fast', region: 'SG', outbounds: [vless('fast.kavro.test', 1)] },
  { id: 'dead', name: '线路 dead', region: 'JP', outbounds: [vless('dead.kavro.test', 2)] },
];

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
await runScenario('measure', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded();

  step('two subscription servers');
  // The page has the figures of a stored subscription refreshed from its link: a loopback
  // one, which the program refuses without looking up any name.
  const saved = await wd.settle(`window.__KAVRO_SHELL__.invoke('save_subscription', ${JSON.stringify({ url: `https://127.0.0.1:${endpoints.fakes.https}/link`, nodes: SERVERS })})`);
  assert.deepEqual(saved.ok?.nodes?.map((n) => n.id), ['direct:fast', 'direct:dead'], JSON.stringify(saved));

  step('tiko.pingNodes: one event per server reaches the page before the answer');
  const outcome = await wd.settle(`(async () => {
    const events = [];
    const stop = await window.__KAVRO_SHELL__.listen('node-ping-progress', (payload) => events.push(payload));
    const answer = await window.tiko.pingNodes(['direct:fast', 'direct:missing', 'direct:dead'], null, [], 'run-e2e');
    const before = events.length;
    stop();
    return { answer, before, events };
  })()`);
  assert.ok(outcome.ok, JSON.stringify(outcome));
  const { answer, before, events } = outcome.ok;
  assert.equal(before, 3, JSON.stringify(outcome.ok));
  assert.ok(Number.isInteger(answer.results['direct:fast']) && answer.results['direct:fast'] >= 1, JSON.stringify(answer));
  assert.equal(answer.results['direct:dead'], null);
  assert.equal(answer.results['direct:missing'], null);
  assert.deepEqual(events.map((e) => e.nodeId).sort(), ['direct:dead', 'direct:fast', 'direct:missing']);
  for (const e of events) {
    assert.equal(e.runId, 'run-e2e');
    assert.equal(e.latencyMs, answer.results[e.nodeId]);
  }

  step('no engine and no batch file left');
  const runs = engineRuns();
  assert.equal(runs.length, 1);
  await eventually('the batch engine to end', () => !alive(runs[0].pid), 10000);
  const dataDir = join(user.XDG_DATA_HOME, 'com.dorvane.tiko.accelerator');
  for (const dir of [...runtimeFolders(user.KAVRO_RUNTIME_BASE), dataDir]) {
    const left = existsSync(dir) ? readdirSync(dir).filter((n) => n.startsWith('probe-batch-')) : [];
    assert.deepEqual(left, [], dir);
  }
}, {
  outputs: { program, driver },
  stops: [driver.stop, program.cleanup, endpoints.fakes.stop],
  folders: [work],
});
