// The tray as a StatusNotifierItem, seen from a StatusNotifier watcher of our own on the private
// bus. The program starts before any tray host: the close dialog offers no tray and closing
// minimises. Then a host appears: the icon registers, with its tooltip, icon name and menu; a
// click on the icon brings the window back; the entries relabel, "Open KAVRO" shows a hidden
// window; a host that restarts gets the icon again, although it serves its object only 25 s after
// it takes its name; Arabic and Persian turn the menu right to left; a host that leaves while its
// watcher stays (the watcher says so by its signal, or by its property's change) and a watcher
// that goes away each bring a window hidden in the tray back minimised. Then Debian's own watchers
// (status-notifier-watcher, gtk-sni-tray-standalone), each started eight times after the program,
// every time hold the icon, although they refuse a registration made the instant they appear (a
// start that fails on Debian's side is made again); with Debian's watcher and a separate host that
// ends (of which only the bus tells), the hidden window is back within 5 s. "Quit KAVRO" ends the
// program with code 0. Last, a program without any session bus still opens its window and says why
// there is no tray.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { startWatcher } from '../lib/tray-watcher.mjs';
import { startWindowManager, windowManagerUp, wmState } from '../lib/window-manager.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);
const closeTool = fileURLToPath(new URL('../tools/x11_close.py', import.meta.url));

const trayLines = (output) => output.split('\n').filter((l) => /^kavro: .*tray/.test(l));

const WATCHER = 'org.kde.StatusNotifierWatcher';
const busCall = (method, ...args) =>
  execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', `org.freedesktop.DBus.${method}`, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
// The StatusNotifier names on the bus that a connection of process `pid` owns.
const namesOf = (pid) =>
  [...busCall('ListNames').matchAll(/'(org\.kde\.StatusNotifier[^']*)'/g)].map((m) => m[1]).filter((name) => {
    try {
      return Number(/uint32 (\d+)/.exec(busCall('GetConnectionUnixProcessID', name))[1]) === pid;
    } catch {
      return false; // gone meanwhile
    }
  });

// Whether the watcher on the bus serves its object.
const serving = () => {
  try {
    execFileSync('gdbus', ['call', '--session', '--dest', WATCHER, '--object-path', '/StatusNotifierWatcher', '--method',
      'org.freedesktop.DBus.Properties.Get', WATCHER, 'IsStatusNotifierHostRegistered'], { stdio: 'ignore' });
    return 'its watcher serving';
  } catch {
    return 'its watcher not serving';
  }
};

// Debian's tray programs may fail at their own start, with or without this program on the bus:
// gtk-sni-tray-standalone --watcher runs its watcher and its host on two connections, and the host
// asks the watcher for its items as soon as the watcher owns its name; when that comes before the
// watcher serves its object (UnknownObject), the host ends ("Pattern match failure", exit 1), about
// one start in 60 on a busy machine. A start that ended, or still runs without owning its names
// when the program is waited for, is told apart from a program that missed a host that is there.
class HostFailed extends Error {}

// One start of one of Debian's tray programs; `watcher`: it must own the watcher's name, `draws`:
// a host's name.
function startDebian(command, args, { watcher = false, draws = false }) {
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  const kill = (signal) => child.kill(signal);
  return {
    child,
    exited,
    ended,
    kill,
    up() {
      if (ended()) return false;
      const names = namesOf(child.pid);
      return (!watcher || names.includes(WATCHER)) && (!draws || names.some((n) => n.startsWith('org.kde.StatusNotifierHost')));
    },
    describe() {
      if (!ended()) return `${command} (pid ${child.pid}) runs, owning [${namesOf(child.pid).join(', ')}]${watcher ? `, ${serving()}` : ''}`;
      const said = errors.trim().split('\n').filter((l) => !/dbus-daemon|SpiRegistry/.test(l)).slice(-2).join(' / ');
      return `${command} (pid ${child.pid}) ended with ${child.exitCode ?? child.signalCode}${said ? `; it said: ${said}` : ''}`;
    },
    // Ends it and waits until the bus has let go of its names, which a next start would find taken.
    async stop(signal = 'SIGTERM') {
      kill(signal);
      await exited;
      await eventually(`the names of ${command} to be released`, () => namesOf(child.pid).length === 0, 10000);
    },
  };
}

// Waits for `probe` while `host` runs. A host that ended meanwhile, or that runs without its names
// when the time is up, failed on its side (HostFailed); one that is up when the time is up leaves
// the failure to the program, with the host's state in the message.
async function whileUp(host, what, probe, limitMs = 30000) {
  let outcome;
  try {
    outcome = await eventually(what, async () => (host.ended() ? 'ended' : (await probe()) && 'met'), limitMs);
  } catch (error) {
    if (host.up()) throw new Error(`${error.message}, while ${host.describe()}`);
    throw new HostFailed(`${what}: ${host.describe()}`);
  }
  if (outcome === 'ended') throw new HostFailed(`${what}: ${host.describe()}`);
}

// Starts one of Debian's tray programs and runs `checks` against it; a start that failed on its side
// is made again (at most twice more) and counted, and every check runs again against the new start.
// Answers the start that passed, still running.
let debianFailures = 0;
async function withDebian(command, args, roles, checks) {
  for (let attempt = 1; ; attempt++) {
    const host = startDebian(command, args, roles);
    try {
      await checks(host);
      return host;
    } catch (error) {
      const again = error instanceof HostFailed && attempt < 3;
      try {
        await host.stop('SIGKILL');
      } catch (stopError) {
        if (again) throw stopError;
      }
      if (!again) throw error;
      debianFailures++;
      console.log(`  (${error.message}: started again)`);
    }
  }
}

// Iconify needs a window manager; the window's ICCCM state tells iconified from hidden.
const wm = startWindowManager();
await windowManagerUp();
const program = await startProgram();
const driver = await startDriver(program);
const watchers = [];
let alone = null;
await runScenario('tray', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded({ also: 'document.documentElement.dataset.lang' });
  const refusals = () => trayLines(program.output()).filter((l) => /refused the icon/.test(l)).length;
  const trayAvailable = async () => (await wd.settle(`window.__KAVRO_SHELL__.invoke('get_tray_available', {})`)).ok;
  // The dialog asks for the host as it opens, and follows the answer.
  const closeChoices = async (first) => {
    execFileSync('/usr/bin/python3', [closeTool, 'KAVRO']);
    const seen = await eventually(`the close dialog offering ${first}`, async () => {
      const now = await wd.execute(`const d = document.querySelector('.close-dialog');
        return d && { values: [...d.querySelectorAll('.close-choice input')].map((e) => e.value), text: d.textContent }`);
      return now?.values[0] === first ? now : null;
    });
    await wd.execute(`document.querySelector('.close-dialog .quiet-button').click(); return true;`);
    await eventually('the dialog to go', () => wd.execute(`return !document.querySelector('.close-dialog')`));
    return seen;
  };

  step('without a tray host: one line says so, the dialog offers no tray, closing minimises');
  assert.equal(await trayAvailable(), false);
  await eventually('the line about the missing host', () => trayLines(program.output()).length === 1);
  assert.match(trayLines(program.output())[0], /no tray host \(org\.kde\.StatusNotifierWatcher\)/);
  const without = await closeChoices('minimize');
  assert.deepEqual(without.values, ['minimize', 'exit']);
  assert.doesNotMatch(without.text, /Minimize to tray|最小化到托盘/);
  await eventually('the window to be mapped', () => wmState() === 'Normal');
  assert.deepEqual(await wd.settle(`window.tiko.close()`), { ok: null });
  await eventually('the window to be iconified', () => wmState() === 'Iconic');

  step('a tray host appears later: the icon registers with its tooltip, icon name and menu');
  watchers.push(startWatcher());
  await watchers[0].next((l) => l.ready);
  const registered = await watchers[0].next((l) => 'registered' in l, 60000);
  assert.match(registered.registered, /^:\d+\.\d+$/);
  assert.equal(registered.path, '/StatusNotifierItem');
  const { props } = await watchers[0].request({ cmd: 'props' });
  assert.deepEqual(
    { ...props, IconThemePath: undefined, menu: undefined },
    {
      Category: 'ApplicationStatus', Id: 'kavro', Title: 'KAVRO', Status: 'Active', WindowId: 0,
      IconName: 'kavro', IconThemePath: undefined, IconPixmap: [], OverlayIconName: '', OverlayIconPixmap: [],
      AttentionIconName: '', AttentionIconPixmap: [], AttentionMovieName: '',
      ToolTip: ['kavro', [], 'KAVRO', ''], ItemIsMenu: false, Menu: '/MenuBar', menu: undefined,
    },
  );
  assert.equal(props.IconThemePath, join(program.env.KAVRO_RESOURCE_DIR, 'icons'));
  assert.ok(existsSync(join(props.IconThemePath, 'hicolor', '32x32', 'apps', 'kavro.png')), 'the theme path holds the icon');
  assert.deepEqual(props.menu, { Version: 3, TextDirection: 'ltr', Status: 'normal', IconThemePath: [props.IconThemePath] });
  await eventually('the host to count', async () => (await trayAvailable()) === true);

  step('a click on the icon brings the minimised window back; the dialog now offers the tray');
  await watchers[0].request({ cmd: 'activate' });
  await eventually('the window to come back', () => wmState() === 'Normal');
  const withHost = await closeChoices('tray');
  assert.deepEqual(withHost.values, ['tray', 'exit']);
  assert.match(withHost.text, /Minimize to tray|最小化到托盘/);

  step('the menu shows "Open KAVRO" above "Quit KAVRO"; set_tray_language relabels both, announced to the host');
  const labels = async () => (await watchers[0].request({ cmd: 'layout' })).layout;
  // The page relabels the tray with its own language once it has rendered; wait for that first.
  await eventually('the menu entries', async () => (await labels()).length === 2);
  assert.deepEqual(await wd.settle(`window.tiko.setTrayLanguage(' ZH-TW ')`), { ok: null });
  const relabelled = await eventually('the new labels', async () => {
    const entries = await labels();
    return entries[0]?.label === '打開 凯沃' ? entries : null;
  });
  assert.deepEqual(relabelled.map((e) => e.label), ['打開 凯沃', '結束 凯沃']);
  await watchers[0].next((l) => l.menuUpdated?.some((u) => u.id === relabelled[1].id && u.props.label === '結束 凯沃'));
  assert.deepEqual(await wd.settle(`window.tiko.setTrayLanguage('fr')`), { ok: null });
  const french = await eventually('the French labels', async () => {
    const entries = await labels();
    return entries[1]?.label === 'Quitter KAVRO' ? entries : null;
  });
  assert.deepEqual(french.map((e) => e.label), ['Ouvrir KAVRO', 'Quitter KAVRO']);
  const { probe } = await watchers[0].request({ cmd: 'probe', id: french[1].id });
  assert.deepEqual(probe, {
    group: [[french[1].id, { label: 'Quitter KAVRO' }]],
    all: 3,
    property: 'Quitter KAVRO',
    unknownProperty: 'org.freedesktop.DBus.Error.InvalidArgs',
    aboutToShow: false,
    aboutToShowGroup: [[], [99]],
    eventGroup: [99],
  });

  step('with a host, closing hides the window and "Open KAVRO" brings it back');
  assert.deepEqual(await wd.settle(`window.tiko.close()`), { ok: null });
  await eventually('the window to hide', () => wd.execute('return document.visibilityState === "hidden"'));
  assert.notEqual(wmState(), 'Iconic');
  await watchers[0].request({ cmd: 'click', id: french[0].id });
  await eventually('the window to come back', () => wd.execute('return document.visibilityState === "visible"'));

  // A watcher may own its name long before it serves its object on a busy machine, and refuses the
  // icon meanwhile: the program asks again for as long as the watcher is there.
  step('a host that goes away and comes back, serving its object only 25 s after it takes its name, gets the icon again');
  await watchers[0].stop();
  await eventually('the host to be missed', async () => (await trayAvailable()) === false);
  const refusedBefore = refusals();
  watchers.push(startWatcher({ serveAfterS: 25 }));
  await watchers[1].next((l) => l.ready);
  await eventually('the program to be refused while the watcher does not serve', () => refusals() > refusedBefore);
  assert.equal((await watchers[1].next((l) => 'registered' in l, 60000)).path, '/StatusNotifierItem');
  await eventually('the host to count again', async () => (await trayAvailable()) === true);

  step('the menu follows the text direction of the language: Arabic and Persian right to left');
  const direction = async () => (await watchers[1].request({ cmd: 'props' })).props.menu.TextDirection;
  assert.equal(await direction(), 'ltr');
  for (const [lang, expected] of [['ar', 'rtl'], ['fa', 'rtl'], ['fr', 'ltr']]) {
    assert.deepEqual(await wd.settle(`window.tiko.setTrayLanguage('${lang}')`), { ok: null });
    if (lang !== 'fa') await watchers[1].next((l) => l.menuProperties?.TextDirection === expected);
    assert.equal(await direction(), expected, lang);
  }

  step('a host that leaves while its watcher stays brings the hidden window back, minimised, and one that comes takes it again');
  for (const [leaves, comes] of [['HostUnregistered', 'HostRegistered'], ['PropertiesChanged', 'PropertiesChanged']]) {
    assert.deepEqual(await wd.settle(`window.tiko.close()`), { ok: null });
    await eventually('the window to hide', () => wd.execute('return document.visibilityState === "hidden"'));
    assert.notEqual(wmState(), 'Iconic');
    await watchers[1].request({ cmd: 'host', registered: false, announce: leaves });
    await eventually(`the window to come back minimised (${leaves})`, () => wmState() === 'Iconic', 5000, 50);
    assert.equal(await trayAvailable(), false);
    await watchers[1].request({ cmd: 'host', registered: true, announce: comes });
    await eventually(`the host to count again (${comes})`, async () => (await trayAvailable()) === true);
    await watchers[1].request({ cmd: 'activate' });
    await eventually('the window to come back', () => wmState() === 'Normal');
  }

  step('a watcher that goes away while the window is hidden in it brings the window back, minimised');
  assert.deepEqual(await wd.settle(`window.tiko.close()`), { ok: null });
  await eventually('the window to hide', () => wd.execute('return document.visibilityState === "hidden"'));
  await watchers[1].stop();
  await eventually('the window to come back minimised', () => wmState() === 'Iconic');
  assert.equal(await trayAvailable(), false);

  // Debian's watchers own their name a moment before they serve their object, and refuse a
  // registration made in between (UnknownObject): the program asks again.
  const itemsOf = () => {
    try {
      return execFileSync('gdbus', ['call', '--session', '--dest', WATCHER,
        '--object-path', '/StatusNotifierWatcher', '--method', 'org.freedesktop.DBus.Properties.Get',
        WATCHER, 'RegisteredStatusNotifierItems'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return '';
    }
  };
  const ours = new RegExp(`'${registered.registered.replace('.', '\\.')}(/[^']*)?'`);
  // status-notifier-watcher is a watcher without a host: it holds the icon, but nothing draws it,
  // so the window is not hidden there. gtk-sni-tray-standalone --watcher draws it.
  const undrawn = () => trayLines(program.output()).filter((l) => /has no host that shows the icon/.test(l)).length;
  for (const [command, args, draws] of [['status-notifier-watcher', [], false], ['gtk-sni-tray-standalone', ['--watcher'], true]]) {
    step(`${command} started 8 times after the program: each time it holds the icon${draws ? ' and shows it' : ''}`);
    for (let start = 1; start <= 8; start++) {
      const host = await withDebian(command, args, { watcher: true, draws }, async (started) => {
        const before = undrawn();
        await whileUp(started, `${command} start ${start} to hold the icon`, () => ours.test(itemsOf()));
        if (draws) await whileUp(started, 'the program to count the host', async () => (await trayAvailable()) === true);
        else {
          await whileUp(started, 'the program to see that nothing draws the icon', () => undrawn() === before + 1);
          assert.equal(await trayAvailable(), false);
        }
      });
      await host.stop();
      await eventually('the host to be missed', async () => (await trayAvailable()) === false);
    }
  }
  console.log(`  (registrations refused and asked again: ${refusals()})`);

  // Debian's watcher sends neither StatusNotifierHostUnregistered nor PropertiesChanged when a host
  // ends: only the bus's NameOwnerChanged for the host's name tells it.
  step("Debian's watcher and a separate host: when only the host ends, the hidden window is back within 5 s and the dialog offers no tray");
  const activate = () =>
    execFileSync('gdbus', ['call', '--session', '--dest', registered.registered, '--object-path', '/StatusNotifierItem',
      '--method', 'org.kde.StatusNotifierItem.Activate', '0', '0'], { stdio: 'ignore' });
  let debianWatcher = null;
  let host = null;
  try {
    debianWatcher = await withDebian('status-notifier-watcher', [], { watcher: true }, (watcher) =>
      whileUp(watcher, 'the watcher to hold the icon', () => ours.test(itemsOf())));
    // Without --watcher the tray only draws what the watcher above holds.
    host = await withDebian('gtk-sni-tray-standalone', [], { draws: true }, (started) =>
      whileUp(started, 'the program to count the host', async () => (await trayAvailable()) === true));
    activate();
    await eventually('the window to come back', () => wmState() === 'Normal');
    assert.deepEqual((await closeChoices('tray')).values, ['tray', 'exit']);
    assert.deepEqual(await wd.settle(`window.tiko.close()`), { ok: null });
    await eventually('the window to hide', () => wd.execute('return document.visibilityState === "hidden"'));
    assert.notEqual(wmState(), 'Iconic');

    host.kill('SIGKILL');
    await host.exited;
    const since = Date.now();
    await eventually('the window to come back', () => ['Iconic', 'Normal'].includes(wmState()), 5000, 50);
    console.log(`  (the window was back ${Date.now() - since} ms after the host ended)`);
    assert.equal(debianWatcher.child.exitCode, null, 'the watcher still runs');
    assert.ok(ours.test(itemsOf()), 'the watcher still holds the icon');
    assert.equal(await trayAvailable(), false);
    activate();
    await eventually('the window to be mapped', () => wmState() === 'Normal');
    const left = await closeChoices('minimize');
    assert.deepEqual(left.values, ['minimize', 'exit']);
    assert.doesNotMatch(left.text, /Minimize to tray|最小化到托盘/);
  } finally {
    host?.kill('SIGKILL');
    debianWatcher?.kill('SIGTERM');
    await Promise.all([host?.exited, debianWatcher?.exited]);
  }
  if (debianFailures) console.log(`  (starts of Debian's tray programs that failed on their side and were made again: ${debianFailures})`);

  step('"Quit KAVRO" ends the program with exit code 0');
  watchers.push(startWatcher());
  await watchers[2].next((l) => l.ready);
  await watchers[2].next((l) => 'registered' in l, 60000);
  const { layout: entries } = await watchers[2].request({ cmd: 'layout' });
  await watchers[2].request({ cmd: 'click', id: entries[1].id });
  const exit = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  assert.deepEqual(exit, { code: 0, signal: null });

  step('without a session bus the window still opens, and one line says why there is no tray');
  alone = await startProgram({ env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kavro-test-bus' } });
  await eventually('the window', () => wmState() === 'Normal', 60000);
  await eventually('the line', () => trayLines(alone.output()).length === 1);
  assert.match(trayLines(alone.output())[0], /no session bus/);
  assert.equal(alone.child.exitCode, null);
}, {
  outputs: { program, driver, get 'program without a bus'() { return alone ?? { output: () => '(not started)' }; } },
  stops: [() => watchers.forEach((w) => w.stop()), driver.stop, program.cleanup, () => alone?.cleanup(), wm.stop],
});
