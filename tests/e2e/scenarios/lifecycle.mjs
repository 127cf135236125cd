// The program's life on a real desktop: a connection that stays as it is (no restart, no child
// left unreaped) well past its first minute, a second start that brings the first window forward
// and ends with 0, and a signal to end (SIGTERM at logout or shutdown, SIGHUP, SIGINT) while
// connected that leaves as "Quit" does: exit 0, the desktop proxy back, no engine, no document;
// also when a second signal follows the first a moment later.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startEndpointsFile } from '../lib/endpoints.mjs';
import { buildDir, eventually, sleep, startDriver, startProgram, traced } from '../lib/program.mjs';
import { runtimeFolders } from '../lib/paths.mjs';
import { USER_PROXY, alive, engineRunsIn, newUser, userDesktop } from '../lib/user.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);
const ROUNDS = Number(process.env.KAVRO_SIGNAL_ROUNDS ?? 50);
const PAIR_ROUNDS = Number(process.env.KAVRO_SIGNAL_PAIR_ROUNDS ?? 10);
const STEADY_SECONDS = Number(process.env.KAVRO_STEADY_SECONDS ?? 75);

const { work, user } = newUser('lifecycle');
const dataDir = join(user.XDG_DATA_HOME, 'com.dorvane.tiko.accelerator');
const record = join(work, 'engine-record');

const { desktopProxy, setUserProxy } = userDesktop(user);

const engineRuns = () => engineRunsIn(record);
const statOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
};
// Children of `pid` that have ended and were never waited for.
const zombieChildren = (pid) =>
  readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map((name) => statOf(name))
    .filter((stat) => stat && / Z (\d+) /.test(stat.slice(stat.lastIndexOf(')'))) && Number(stat.slice(stat.lastIndexOf(')')).split(' ')[2]) === pid);

const SERVERS = [
  { id: 's1', name: '线路 s1', region: 'SG', outbounds: [{ type: 'vless', tag: 'proxy', server: 'fast.kavro.test', server_port: 443, uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001', tls: { enabled: true, server_name: 'fast.kavro.test' } }] },
];

setUserProxy();

const endpoints = await startEndpointsFile(work);
const programEnv = {
  ...user,
  KAVRO_RESOURCE_DIR: join(buildDir, 'resources'),
  KAVRO_ENDPOINTS: endpoints.file,
  KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
  KAVRO_FAKE_ENGINE_RECORD: record,
};

// One start of the program with its driver; `first` sets up the subscription and the mode.
// `byPage` connects as the user does, with the page's power button, so that the page's own timers
// (status poll, watchdog, elapsed time) look after the connection; otherwise through the bridge.
async function connectedProgram(first, byPage = false) {
  const program = await startProgram({ env: programEnv });
  const driver = await startDriver(program);
  const wd = new WebDriver(driver.port);
  try {
    await wd.start();
    await wd.pageLoaded();
    if (first) {
      // The page has the figures of a stored subscription refreshed from its link: a loopback
      // one, which the program refuses without looking up any name.
      const saved = await wd.settle(`window.__KAVRO_SHELL__.invoke('save_subscription', ${JSON.stringify({ url: `https://127.0.0.1:${endpoints.fakes.https}/link`, nodes: SERVERS })})`);
      assert.ok(saved.ok, JSON.stringify(saved));
      assert.equal((await wd.value(`window.tiko.setTunnelMode('proxy')`)).preferredMode, 'proxy');
    }
    const runsBefore = engineRuns().length;
    if (byPage) {
      // The page reads the stored subscription as it starts.
      await wd.execute('window.__before = true; location.reload(); return true;');
      await wd.pageLoaded({
        also: `!window.__before && document.body.innerText.includes('线路 s1')`,
        what: 'the page to start again and show the route',
      });
      await wd.execute(`
        window.__connectionTests = 0;
        const test = window.tiko.testConnection.bind(window.tiko);
        window.tiko.testConnection = (...args) => ((window.__connectionTests += 1), test(...args));
        document.querySelector('button.orb').click();
        return true;`);
      await eventually('the page to connect', async () => (await wd.settle('window.tiko.getVpnStatus()')).ok?.connected === true);
    } else {
      const answer = await wd.settle(`window.tiko.connect('direct:s1', false, null, [])`);
      assert.deepEqual(answer, { ok: { message: 'VPN 已连接。', mode: 'proxy', ok: true } });
    }
    assert.equal(engineRuns().length, runsBefore + 1);
    assert.equal(desktopProxy().mode, "'manual'");
    return { program, driver, wd, engine: engineRuns().at(-1).pid };
  } catch (error) {
    console.error('--- program output ---\n' + program.output());
    driver.stop();
    program.cleanup();
    throw error;
  }
}

// `signals`: one signal, or several sent 1 ms apart as the end of a session can send them.
async function endBySignal({ program, driver, engine }, signals, round) {
  const signal = [signals].flat().join('+');
  for (const [i, each] of [signals].flat().entries()) {
    if (i > 0) await sleep(1);
    program.child.kill(each);
  }
  const exit = await Promise.race([program.exited, sleep(30000).then(() => 'timeout')]);
  driver.stop();
  assert.deepEqual(exit, { code: 0, signal: null }, `round ${round}: ${signal}\n${program.output()}`);
  assert.equal(alive(engine), false, `round ${round}: the engine outlived the program`);
  assert.deepEqual(desktopProxy(), USER_PROXY, `round ${round}`);
  assert.equal(existsSync(join(dataDir, 'windows-proxy-backup.json')), false);
  assert.equal(existsSync(join(dataDir, 'connection.json')), false);
  for (const dir of runtimeFolders(user.KAVRO_RUNTIME_BASE)) assert.equal(existsSync(join(dir, 'connection.json')), false, dir);
  program.cleanup();
}

await runScenario('lifecycle', async () => {
  step(`connected by the page for ${STEADY_SECONDS} s, a late watchdog tick, then hidden: the same engine throughout, no child left unreaped`);
  const first = await connectedProgram(true, true);
  const runs = engineRuns().length;
  const steady = (when) => {
    assert.equal(engineRuns().length, runs, `a new engine started ${when}`);
    assert.ok(alive(first.engine), `the engine ended ${when}`);
    assert.deepEqual(zombieChildren(first.program.child.pid), [], when);
  };
  // The page's timers held back for 17 s, as a suspended machine or a busy page holds them: the
  // next watchdog tick comes late and tests the connection, which works, so nothing restarts.
  await first.wd.execute('const from = Date.now(); while (Date.now() - from < 17000) {} return true;');
  await eventually('the late watchdog tick to test the connection', () => first.wd.execute('return window.__connectionTests > 0'));
  await sleep(2000);
  steady('after a late watchdog tick');
  // Closed to the tray: the page is hidden and the web view throttles its timers.
  await first.wd.settle('window.tiko.close()');
  for (let waited = 0; waited < STEADY_SECONDS; waited += 5) {
    await sleep(5000);
    steady(`after ${waited + 5} s hidden`);
  }
  // Connected by the orb, with the switch as the page starts it: on.
  assert.deepEqual(await first.wd.settle(`window.tiko.getVpnStatus()`), { ok: { connected: true, mode: 'proxy', nodeId: 'direct:s1', smartSplit: true } });

  step('a second start brings the first window forward and ends with 0');
  const [file, args] = traced(join(buildDir, 'kavro'));
  const env = { ...process.env, ...programEnv, HOME: first.program.home, KAVRO_RESOURCE_DIR: first.program.env.KAVRO_RESOURCE_DIR };
  const second = spawn(file, args, { env, stdio: 'ignore' });
  const secondExit = await Promise.race([
    new Promise((resolve) => second.on('exit', (code, signal) => resolve({ code, signal }))),
    sleep(30000).then(() => 'timeout'),
  ]);
  assert.deepEqual(secondExit, { code: 0, signal: null });
  assert.ok(alive(first.program.child.pid), 'the first program still runs');
  assert.equal(await first.wd.execute('return !!window.tiko'), true);
  assert.equal(engineRuns().length, runs, 'the second start started no engine');

  step(`a signal to end while connected, ${ROUNDS} times SIGTERM, then SIGHUP and SIGINT`);
  await endBySignal(first, 'SIGTERM', 1);
  const signals = [...Array(Math.max(ROUNDS - 1, 0)).fill('SIGTERM'), 'SIGHUP', 'SIGINT'];
  for (let i = 0; i < signals.length; i += 1) {
    await endBySignal(await connectedProgram(false), signals[i], i + 2);
  }

  step(`SIGTERM and 1 ms later SIGHUP or SIGTERM again while connected, ${PAIR_ROUNDS} times: the second does not cut the exit short`);
  for (let i = 0; i < PAIR_ROUNDS; i += 1) {
    await endBySignal(await connectedProgram(false), ['SIGTERM', i % 2 ? 'SIGTERM' : 'SIGHUP'], `pair ${i + 1}`);
  }
}, {
  stops: [endpoints.fakes.stop],
  folders: [work],
});
