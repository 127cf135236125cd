// The window outlives its page's web process, in the real window under a window manager. The web
// process is killed as the kernel's out-of-memory killer kills it (SIGKILL). With no close choice
// remembered, Alt+F4 opens the page's close dialog. With "exit" remembered: Alt+F4 ends the program
// with 0 without a kill; after a kill a new web process starts, the page answers again and Alt+F4
// ends the program with 0; a close while the page is still gone (its new web process held stopped)
// ends it too. A page killed more often than the window reloads it gives way to a sentence in the
// page's language, and Alt+F4 still ends the program. With no choice remembered, a close while the
// page is gone waits for the page, which asks; a page given up comes back when the program is
// started again, and Alt+F4 on a window that shows no page ends the program. A page that comes back
// while the connect it asked for is held at the engine's check shows it connecting, and then how
// it ended: connected, or failed with the engine's refusal.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildDir, eventually, repoRoot, sleep, startDriver, startProgram, traced } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { USER_PROXY, alive, engineInvocationsIn, engineRunsIn, newUser, userDesktop } from '../lib/user.mjs';
import { WebDriver } from '../lib/webdriver.mjs';
import { closeWithKeyboard, startWindowManager, windowManagerUp, wmState } from '../lib/window-manager.mjs';

const step = (text) => console.log(`- ${text}`);
const textTool = fileURLToPath(new URL('../tools/window_text.py', import.meta.url));
const RELOAD_LIMIT = 3;
const GERMAN = 'Das KAVRO-Fenster funktioniert nicht mehr und konnte nicht neu geladen werden. Starte KAVRO neu.';
const reloadLine = (n) => `kavro: the page's web process ended unexpectedly; loading the page again (${n} of ${RELOAD_LIMIT} within 60 s)`;
const ASKED_AGAIN_LINE = 'kavro: the window is asked for again; loading its page again';
const GIVEN_UP_LINE = `kavro: the page's web process ended unexpectedly after ${RELOAD_LIMIT} reloads within 60 s; the window says so in the page's place`;

const exiting = newUser('web-process-exit');
const asking = newUser('web-process-ask');
const connecting = newUser('web-process-connect');
const refused = newUser('web-process-refused');
const started = [];
const outputs = {};
const timings = { newProcess: [], pageAnswers: [], connectShown: [] };

// Every process of the machine, with its parent, state and program.
function processes() {
  const all = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      all.push({ pid: Number(name), ppid: Number(ppid), state, program: readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0] });
    } catch {}
  }
  return all;
}

// The live web processes among the descendants of `pid`.
function webProcesses(pid) {
  const all = processes();
  const under = new Set([pid]);
  for (let size = 0; size !== under.size; ) {
    size = under.size;
    for (const p of all) if (under.has(p.ppid)) under.add(p.pid);
  }
  return all.filter((p) => p.pid !== pid && under.has(p.pid) && /\/WebKitWebProcess$/.test(p.program) && !/[ZX]/.test(p.state));
}

// A program of `who`'s. With `choice`, the page remembers that close choice as it starts: it is
// stored and the page loaded again when it is not there yet. (A choice remembered just before the
// program ends may never reach the webview's storage on disk: the test does not rely on it.)
async function start({ user }, { choice = null } = {}) {
  const program = await startProgram({ binary: 'kavro-e2e', env: { ...user, KAVRO_RESOURCE_DIR: join(buildDir, 'resources') } });
  const driver = await startDriver(program);
  started.push({ program, driver });
  outputs[`program ${started.length}`] = program;
  let { wd } = await pageAnswers(driver);
  if (choice && (await wd.execute(`return localStorage.getItem('tiko.closeChoice')`)) !== choice) {
    await wd.execute(`localStorage.setItem('tiko.closeChoice', ${JSON.stringify(choice)}); window.__before = true; location.reload(); return true;`);
    await eventually('the page to start again', () => wd.execute('return !window.__before && document.documentElement.hasAttribute("data-lang")'));
    assert.deepEqual(await wd.settle('window.tiko.getVpnStatus()'), { ok: { connected: false, mode: null } });
  }
  return { program, driver, wd };
}

// A session of its own with the page, once the page answers: the document is complete, the page
// has started (its language is applied, after which it tells the window its close choice and
// listens for the close in the same turn) and a command makes the round trip behind those calls.
// The driver ends a session whose page's web process ended ("invalid session id"), yet counts it
// until it is deleted: `ended` is deleted first.
async function pageAnswers(driver, ended = null, limitMs = 60000) {
  const began = Date.now();
  if (ended) {
    const answer = await ended.execute('return true').catch((error) => error.message);
    assert.match(String(answer), /invalid session id/, 'the driver ended the session of the killed page');
    await ended.request('DELETE', ended.path(''));
  }
  const wd = new WebDriver(driver.port);
  await eventually('a session with the page', () => wd.start().then(() => true), limitMs, 300);
  await eventually('the page to answer', async () => {
    const started = 'document.readyState === "complete" && !!window.tiko && document.documentElement.hasAttribute("data-lang")';
    if (!(await wd.execute(`return ${started}`))) return false;
    const status = await wd.settle('window.tiko.getVpnStatus()');
    return status.ok?.connected === false;
  }, Math.max(1000, limitMs - (Date.now() - began)));
  const ms = Date.now() - began;
  if (ended) timings.pageAnswers.push(ms);
  return { wd, ms };
}

// Whether WebKit has taken web process `pid` in: it loads the injected bundle only once the
// process has said who it is. WebKit takes the whole program down when a web process it has just
// started ends, or never says who it is, before that.
function takenIn(pid) {
  try {
    return readFileSync(`/proc/${pid}/maps`, 'utf8').includes('/libwebkit2gtkinjectedbundle.so');
  } catch {
    return false;
  }
}

// Kills the page's web process and waits for the program to say what it does about it. When it
// loads the page again, answers the new web process, with how long it took to appear, once WebKit
// has taken it in; `stop` then stops it, so that the page cannot come back while it stays stopped.
async function killWebProcess(program, { stop = false } = {}) {
  const [web] = webProcesses(program.child.pid);
  assert.ok(web, `a web process under the program\n${program.output()}`);
  const said = linesOf(program).length;
  process.kill(web.pid, 'SIGKILL');
  const began = Date.now();
  const line = await eventually('the program to say what it does', () => linesOf(program)[said], 15000, 5);
  if (line === GIVEN_UP_LINE) return { reloaded: false };
  const next = await eventually('a new web process', () => webProcesses(program.child.pid).find((p) => p.pid !== web.pid), 15000, 5);
  const ms = Date.now() - began;
  await eventually('WebKit to take the new web process in', () => takenIn(next.pid), 30000, 5);
  if (stop) process.kill(next.pid, 'SIGSTOP');
  return { reloaded: true, pid: next.pid, ms };
}

// Kills the page's web process until the window gives the page up.
async function killUntilGivenUp(program) {
  for (let kills = 1; ; kills += 1) {
    const killed = await killWebProcess(program);
    if (!killed.reloaded) return console.log(`  given up at the kill ${kills}`);
    timings.newProcess.push(killed.ms);
  }
}

async function ends(program, why) {
  const exit = await Promise.race([program.exited, sleep(30000).then(() => 'still running')]);
  assert.deepEqual(exit, { code: 0, signal: null }, `${why}\n${program.output()}`);
}

// Two servers that the stand-in engine plays.
const SERVERS = [
  { id: 's1', name: '线路 s1', region: 'SG', outbounds: [{ type: 'vless', tag: 'proxy', server: 'fast.kavro.test', server_port: 443, uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001', tls: { enabled: true, server_name: 'fast.kavro.test' } }] },
  { id: 's2', name: '线路 s2', region: 'JP', outbounds: [{ type: 'vless', tag: 'proxy', server: 'exit.kavro.test', server_port: 443, uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0002', tls: { enabled: true, server_name: 'exit.kavro.test' } }] },
];
const stageText = (wd) => wd.execute(`return [document.querySelector('.stage-title')?.textContent ?? '', document.querySelector('.stage-sub')?.textContent ?? '', document.querySelector('.notice-error')?.textContent ?? '']`);

// The page's connect (the orb) held at the engine's check of its document, the page's web process
// killed, the page back, the check let go: the page shows the connect under way while it is, and
// how it ended within a few seconds of its end. `refusal`: what the check says of the document on
// refusing it; without it the check passes and the connect goes on. "exit" is remembered: Alt+F4
// then ends the program with 0, with no engine left and the user's own proxy back.
async function connectThroughAKill(who, { refusal = null } = {}) {
  const held = join(who.work, 'held-checks');
  const record = join(who.work, 'engine-record');
  mkdirSync(held, { recursive: true });
  const { desktopProxy, setUserProxy } = userDesktop(who.user);
  setUserProxy();
  const env = {
    ...who.user,
    KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
    KAVRO_FAKE_ENGINE_RECORD: record,
    KAVRO_FAKE_ENGINE_CHECK_HOLD: held,
    ...(refusal ? { KAVRO_FAKE_ENGINE_CHECK_STDERR: refusal } : {}),
  };
  const { program, driver, wd } = await start({ user: env }, { choice: 'exit' });
  const saved = await wd.settle(`window.__KAVRO_SHELL__.invoke('save_subscription', ${JSON.stringify({ url: 'https://127.0.0.1:9/link', nodes: SERVERS })})`);
  assert.ok(saved.ok, JSON.stringify(saved));
  assert.equal((await wd.value(`window.tiko.setTunnelMode('proxy')`)).preferredMode, 'proxy');
  // The page reads the stored subscription as it starts.
  await wd.execute('window.__before = true; location.reload(); return true;');
  await wd.pageLoaded({ also: `!window.__before && document.body.innerText.includes('线路 s1')`, what: 'the page to start again and show the route' });
  assert.equal(await wd.execute('return document.documentElement.getAttribute("data-lang")'), 'en');

  await wd.execute(`document.querySelector('button.orb').click(); return true;`);
  const checks = () => engineInvocationsIn(record).filter((r) => r.args[0] === 'check');
  const check = await eventually('the engine to be asked to check the document', () => checks()[0], 60000);
  assert.deepEqual((await stageText(wd)).slice(0, 2), ['Connecting', 'Building tunnel · Tap again to cancel']);

  const killed = await killWebProcess(program);
  timings.newProcess.push(killed.ms);
  const again = await pageAnswers(driver, wd);
  assert.ok(alive(check.pid), 'the check is still held');
  await eventually('the page back to show the connect under way', async () => {
    const [title, hint] = await stageText(again.wd);
    return title === 'Connecting' && hint === 'Building tunnel · Tap again to cancel';
  }, 10000);

  writeFileSync(join(held, String(check.pid)), '');
  const status = await eventually('the connect to end', async () => {
    const read = (await again.wd.settle('window.tiko.getVpnStatus()')).ok;
    return read && !read.changing && read;
  }, 60000, 50);
  const ended = Date.now();
  if (refusal) {
    assert.equal(status.connected, false);
    assert.equal(status.lastFailure?.trim(), refusal.trim());
    await eventually('the page to show the failure', async () => {
      const [title, hint, error] = await stageText(again.wd);
      return title === 'Not connected' && hint === 'Tap to try again' && error.includes(refusal.trim());
    }, 10000);
    assert.deepEqual(engineRunsIn(record), []);
  } else {
    // The orb connects with the switch as the page starts it: on.
    assert.deepEqual(status, { connected: true, mode: 'proxy', nodeId: 'direct:s1', smartSplit: true });
    await eventually('the page to show the connection', async () => (await stageText(again.wd))[0] === 'Protected', 10000);
    assert.equal(desktopProxy().mode, "'manual'");
    assert.equal(engineRunsIn(record).length, 1);
  }
  timings.connectShown.push(Date.now() - ended);
  assert.equal(engineRunsIn(record).filter((run) => alive(run.pid)).length, refusal ? 0 : 1);

  closeWithKeyboard();
  await ends(program, 'Alt+F4 after the connect the page came back to');
  for (const run of engineRunsIn(record)) await eventually('the engine to end with the program', () => !alive(run.pid), 10000);
  assert.deepEqual(desktopProxy(), USER_PROXY);
}

const linesOf = (program) => program.output().split('\n').filter((l) => l.startsWith("kavro: the page's web process") || l.startsWith('kavro: the window is asked'));
const windowTexts = (program) => JSON.parse(execFileSync('/usr/bin/python3', [textTool, String(program.child.pid)], { encoding: 'utf8', timeout: 30000 }));

// The window's texts are read through the accessibility bus: without one, the sentence could only be
// waited for in vain, so the scenario says so at once, in the tool's one line.
function accessibilityBus() {
  const check = spawnSync('/usr/bin/python3', [textTool, '--bus'], { encoding: 'utf8', timeout: 30000 });
  if (check.status !== 0) throw new Error(check.stderr.trim().split('\n').at(-1) || `${textTool} --bus: ${check.error?.message ?? check.signal}`);
}

// The accessibility bus, which the window's texts are read through, keeps its socket in the
// runtime folder, else in the cache folder that every desktop of this user on the machine shares
// (and whose socket goes when any of their buses ends): this desktop's bus gets a folder of its own.
const runtime = mkdtempSync(join(tmpdir(), 'kavro-e2e-runtime-'));
execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
  '--method', 'org.freedesktop.DBus.UpdateActivationEnvironment', `{'XDG_RUNTIME_DIR': '${runtime}'}`], { stdio: 'ignore' });

const wm = startWindowManager();
await windowManagerUp();

await runScenario('web-process', async () => {
  accessibilityBus();

  step('no choice remembered: Alt+F4 opens the close dialog; "exit" chosen there ends the program with 0');
  {
    const { program, wd } = await start(exiting);
    closeWithKeyboard();
    await eventually('the close dialog', () => wd.execute('return !!document.querySelector(".close-dialog")'));
    await wd.execute(`document.querySelector('.close-choice input[value="exit"]').click();
      document.querySelector('.remember-close-choice input').click(); return true;`);
    await eventually('exit chosen and remembered', () =>
      wd.execute(`return document.querySelector('.close-choice input[value="exit"]').checked && document.querySelector('.remember-close-choice input').checked`));
    await wd.execute(`setTimeout(() => document.querySelector('.close-dialog .primary-button').click(), 50); return true;`);
    await ends(program, 'the dialog\'s exit');
  }

  step('"exit" remembered, without a kill: Alt+F4 ends the program with 0');
  {
    const { program } = await start(exiting, { choice: 'exit' });
    closeWithKeyboard();
    await ends(program, 'Alt+F4 without a kill');
    assert.deepEqual(linesOf(program), []);
  }

  step('"exit" remembered, the web process killed in mini mode: a new one starts, the page answers again in the full window, Alt+F4 ends the program with 0');
  {
    const { program, driver, wd } = await start(exiting, { choice: 'exit' });
    const size = (session) => session.execute('return [window.innerWidth, window.innerHeight]');
    await wd.execute(`document.querySelector('.mini-mode-control').click(); return true;`);
    // The bar, collapsed or, with the pointer over it, expanded.
    await eventually('the mini bar', async () => ['[222,56]', '[222,92]'].includes(JSON.stringify(await size(wd))));
    const killed = await killWebProcess(program);
    timings.newProcess.push(killed.ms);
    assert.ok(killed.ms < 15000, `a new web process after ${killed.ms} ms`);
    const again = await pageAnswers(driver, wd);
    assert.deepEqual(linesOf(program), [reloadLine(1)]);
    assert.equal(wmState(), 'Normal');
    await eventually('the full window', async () => JSON.stringify(await size(again.wd)) === '[380,690]');
    assert.equal(await again.wd.execute('return !!document.querySelector(".app-shell") && !document.querySelector(".mini-window-shell")'), true);
    closeWithKeyboard();
    await ends(program, 'Alt+F4 after the page came back');
  }

  step('"exit" remembered, the page\'s connect held at the engine\'s check, the web process killed: the page back shows it connecting, then "Protected" once the check is let go; Alt+F4 ends the program with 0, no engine left, the user\'s proxy back');
  await connectThroughAKill(connecting);

  step('the same with the engine refusing the document once let go: the page back shows the connect failed, with the engine\'s words');
  await connectThroughAKill(refused, { refusal: 'FATAL[0000] decode config at outbounds[0]: unknown field "flow2"\n' });

  step('"exit" remembered: Alt+F4 while the page is gone ends the program with 0');
  {
    const { program } = await start(exiting, { choice: 'exit' });
    const killed = await killWebProcess(program, { stop: true });
    try {
      closeWithKeyboard();
      await ends(program, 'Alt+F4 with the page gone');
      // The close did not wait for the page: its web process was still stopped (a tracing stop
      // under the scenario's tracer).
      assert.match(processes().find((p) => p.pid === killed.pid)?.state ?? 'gone', /^([Tt]|gone)$/);
    } finally {
      try {
        process.kill(killed.pid, 'SIGKILL');
      } catch {}
    }
  }

  step('"exit" remembered, the page in German, killed more often than it is reloaded: the window says why in German, Alt+F4 ends the program with 0');
  {
    const { program, driver, wd } = await start(exiting, { choice: 'exit' });
    await wd.execute(`localStorage.setItem('tiko.language', 'de'); location.reload(); return true;`);
    await eventually('the page in German', () => wd.execute('return document.documentElement.getAttribute("data-lang") === "de"'));
    await killUntilGivenUp(program);
    assert.deepEqual(linesOf(program), [reloadLine(1), reloadLine(2), reloadLine(3), GIVEN_UP_LINE]);
    await sleep(2000);
    assert.deepEqual(webProcesses(program.child.pid), [], 'no web process starts once the page is given up');
    assert.deepEqual(await eventually('the sentence in the window', () => {
      const texts = windowTexts(program);
      return texts.length > 0 && texts;
    }), [GERMAN]);
    mkdirSync(join(repoRoot, 'artifacts'), { recursive: true });
    execFileSync('import', ['-window', 'root', join(repoRoot, 'artifacts', 'kavro-window-page-lost.png')]);
    closeWithKeyboard();
    await ends(program, 'Alt+F4 on the sentence');
  }

  step('no choice remembered: Alt+F4 while the page is gone waits for the page, which asks');
  {
    const { program, driver, wd: first } = await start(asking);
    const killed = await killWebProcess(program, { stop: true });
    try {
      closeWithKeyboard();
      await sleep(2000);
      assert.equal(program.child.exitCode, null, 'the program still runs');
      assert.equal(wmState(), 'Normal');
    } finally {
      try {
        process.kill(killed.pid, 'SIGCONT');
      } catch {}
    }
    const { wd } = await pageAnswers(driver, first);
    await eventually('the close dialog', () => wd.execute('return !!document.querySelector(".close-dialog")'));
    await wd.execute(`document.querySelector('.close-dialog .quiet-button').click(); return true;`);
    await eventually('the dialog to close', () => wd.execute('return !document.querySelector(".close-dialog")'));

    step('no choice remembered: a page given up comes back when the program is started again');
    await killUntilGivenUp(program);
    const [file, args] = traced(join(buildDir, 'kavro-e2e'));
    const { WEBKIT_INSPECTOR_SERVER, KAVRO_AUTOMATION, ...env } = program.env;
    const second = spawn(file, args, { env, stdio: 'ignore' });
    const secondExit = await Promise.race([
      new Promise((resolve) => second.on('exit', (code, signal) => resolve({ code, signal }))),
      sleep(30000).then(() => 'timeout'),
    ]);
    assert.deepEqual(secondExit, { code: 0, signal: null }, 'the second start hands over and ends');
    await eventually('the page to be loaded again', () => linesOf(program).includes(ASKED_AGAIN_LINE));
    const back = await pageAnswers(driver, wd);

    step('no choice remembered: Alt+F4 on a window whose page was given up ends the program with 0');
    await killUntilGivenUp(program);
    assert.equal(linesOf(program).filter((l) => l === GIVEN_UP_LINE).length, 2);
    closeWithKeyboard();
    await ends(program, 'Alt+F4 with no page and no choice');
  }

  const range = (list) => {
    const sorted = [...list].sort((a, b) => a - b);
    return sorted.length ? `${sorted[Math.floor(sorted.length / 2)]} ms (${sorted[0]}-${sorted.at(-1)} ms, ${sorted.length} times)` : 'never';
  };
  console.log(`  a new web process after ${range(timings.newProcess)}; the page answering again after ${range(timings.pageAnswers)}; a connect's end shown by the page come back after ${range(timings.connectShown)}`);
}, {
  outputs,
  stops: [
    () => started.forEach(({ program, driver }) => {
      driver.stop();
      program.cleanup();
    }),
    wm.stop,
  ],
  folders: [exiting.work, asking.work, connecting.work, refused.work, runtime],
});
