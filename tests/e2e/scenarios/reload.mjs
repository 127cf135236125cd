// Page reloads while the program still owes the page its answers, in the real window: each round
// asks for a batch latency test and a connection test through the stand-in engine (whose config
// check is made slow), the download measurement and the update row's check (whose servers are made
// slow), then reloads the page at another moment, from at once to after the first answers. Every
// third round then leaves the window idle until every answer owed to the old documents has come
// back. The program lives through every round, the page of the last round gets its own answers,
// and the program ends with 0 on the page's exit.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startEndpointsFile } from '../lib/endpoints.mjs';
import { buildDir, eventually, sleep, startDriver, startProgram } from '../lib/program.mjs';
import { alive, newUser } from '../lib/user.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);
const ROUNDS = Number(process.env.KAVRO_RELOAD_ROUNDS ?? 9);
// How long the engine's config check and the download take, and the update feed.
const SLOW_MS = 1500;
const FEED_MS = 6000;
// An idle round sends nothing for this long after its reload: past every answer still owed.
const IDLE_MS = Number(process.env.KAVRO_RELOAD_IDLE_MS ?? 9000);

const { work, user } = newUser('reload');

const vless = (host, n) => ({
  type: 'vless', tag: 'proxy', server: host, server_port: 443,
  uuid: `6f1c1b4e-1111-4c2a-9a51-0a5d7c1e000${n}`, tls: { enabled: true, server_name: host },
});
const SERVERS = [{ id: 'fast', name: '线路 fast', region: 'SG', outbounds: [vless('fast.kavro.test', 1)] }];

const endpoints = await startEndpointsFile(work);
const program = await startProgram({
  env: {
    ...user,
    KAVRO_RESOURCE_DIR: join(buildDir, 'resources'),
    KAVRO_ENDPOINTS: endpoints.file,
    KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
    KAVRO_FAKE_ENGINE_CHECK_DELAY_MS: String(SLOW_MS),
  },
});
const driver = await startDriver(program);

// The requests whose answers are owed when the page goes; none is awaited.
const ASK = `
  const shell = window.__KAVRO_SHELL__;
  const asked = [
    window.tiko.pingNodes(['direct:fast'], null, [], 'reload'),
    window.tiko.testConnection('direct:fast', false, null, []),
    window.tiko.measureDownload(),
    shell.plugin('plugin:updater|check', {}),
  ];
  for (let i = 0; i < 20; i += 1) asked.push(shell.invoke('get_vpn_status', {}));
  for (const a of asked) a.catch(() => {});
  window.__asked = true;
  return true;`;

const newPage = (wd) => wd.pageLoaded({ also: '!window.__asked', what: 'the reloaded page' });

await runScenario('reload', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded();
  const saved = await wd.settle(`window.__KAVRO_SHELL__.invoke('save_subscription', ${JSON.stringify({ url: `https://127.0.0.1:${endpoints.fakes.https}/link`, nodes: SERVERS })})`);
  assert.deepEqual(saved.ok?.nodes?.map((n) => n.id), ['direct:fast'], JSON.stringify(saved));
  await endpoints.fakes.addFault([
    { path: '/__down', delayMs: SLOW_MS },
    { path: '/downloads/latest.json', delayMs: FEED_MS },
    { path: '/tiko-api/downloads/latest.json', delayMs: FEED_MS },
  ]);

  for (let round = 0; round < ROUNDS; round += 1) {
    const wait = [0, 30, 300, SLOW_MS + 300][round % 4];
    const idle = round % 3 === 2;
    step(`round ${round + 1}: reload ${wait} ms after asking${idle ? ', then idle' : ''}`);
    await wd.execute(ASK);
    if (wait) await sleep(wait);
    await wd.execute('location.reload(); return true;');
    await newPage(wd);
    if (idle) await sleep(IDLE_MS);
    assert.ok(alive(program.child.pid), `the program runs after round ${round + 1}`);
  }

  step('the last page gets its own answers');
  await endpoints.fakes.clearFaults();
  assert.deepEqual(await wd.settle('window.tiko.getVpnStatus()'), { ok: { connected: false, mode: null } });
  assert.deepEqual(await wd.settle(`window.__KAVRO_SHELL__.plugin('plugin:app|version', {})`), { ok: '1.0.6' });
  // The batch waits for the connection work still queued by the earlier pages. A test that timed
  // out on a busy machine answers null for the server: it is asked again until it measures.
  const deadline = Date.now() + 240000;
  let last = null;
  do {
    await wd.execute(`window.__last = null; window.tiko.pingNodes(['direct:fast'], null, [], 'last').then(
      (answer) => { window.__last = { answer }; }, (error) => { window.__last = { error: String(error) }; }); return true;`);
    last = await eventually('the last page\'s batch latency test', () => wd.execute('return window.__last ?? null'), 180000, 250);
    assert.deepEqual(Object.keys(last.answer?.results ?? {}), ['direct:fast'], JSON.stringify(last));
  } while (!Number.isInteger(last.answer.results['direct:fast']) && Date.now() < deadline);
  assert.ok(Number.isInteger(last.answer.results['direct:fast']), JSON.stringify(last));
  await sleep(IDLE_MS);
  assert.ok(alive(program.child.pid), 'the program runs once every answer has come back');

  step('the exit ends the program with 0');
  await wd.execute('setTimeout(() => window.tiko.exit(), 50); return true;');
  const exit = await Promise.race([program.exited, sleep(60000).then(() => 'timeout')]);
  assert.deepEqual(exit, { code: 0, signal: null });
}, {
  outputs: { program, driver },
  stops: [driver.stop, program.cleanup, endpoints.fakes.stop],
  folders: [work],
});
