// The tray as a StatusNotifierItem, seen from a StatusNotifier watcher of our own on the private
// bus. The program starts before any tray host: the close dialog offers no tray and closing
// minimises. Then a host appears: the icon registers, with its tooltip, icon name and menu; a
// click on the icon brings the window back; the entries relabel, "Open KAVRO" shows a hidden
// window; a host that restarts gets the icon again; Arabic and Persian turn the menu right to
// left; a host that leaves while its watcher stays (the watcher says so by its signal, or by its
// property's change) and a watcher that goes away each bring a window hidden in the tray back
// minimised. Then Debian's own watchers (status-notifier-watcher, gtk-sni-tray-standalone), each
// started eight times after the program, every time hold the icon, although they refuse a
// registration made the instant they appear; with Debian's watcher and a separate host that ends
// (of which only the bus tells), the hidden window is back within 5 s. "Quit KAVRO" ends the
// program with code 0. Last, a program without any session bus still opens its window and says why
// there is no tray.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { startWatcher } from '../lib/tray-watcher.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);
const closeTool = fileURLToPath(new URL('../tools/x11_close.py', import.meta.url));

// Iconify needs a window manager; the window's ICCCM state tells iconified from hidden.
function startWindowManager() {
  const config = mkdtempSync(join(tmpdir(), 'kavro-wm-'));
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore', env: { ...process.env, XDG_CONFIG_HOME: config } });
  return { stop: () => wm.kill('SIGKILL') };
}
// The state of the window titled KAVRO that has one (GTK's other windows of that title have none).
const wmState = () => {
  let ids = [];
  try {
    ids = execFileSync('xdotool', ['search', '--name', '^KAVRO$'], { encoding: 'utf8' }).trim().split('\n');
  } catch {}
  for (const id of ids) {
    const out = execFileSync('xprop', ['-id', id, 'WM_STATE'], { encoding: 'utf8' });
    const state = /window state: (\w+)/.exec(out)?.[1];
    if (state) return state;
  }
  return 'none';
};
const trayLines = (output) => output.split('\n').filter((l) => /^kavro: .*tray/.test(l));

const wm = startWindowManager();
await eventually('the window manager', () => /window id/.test(execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' })));
const program = await startProgram();
const driver = await startDriver(program);
const watchers = [];
let alone = null;
await runScenario('tray', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await eventually('the page to load', () =>
    wd.execute('return document.readyState === "complete" && !!window.tiko && !!document.documentElement.dataset.lang'),
  );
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
      return execFileSync('gdbus', ['call', '--session', '--dest', 'org.kde.StatusNotifierWatcher',
        '--object-path', '/StatusNotifierWatcher', '--method', 'org.freedesktop.DBus.Properties.Get',
        'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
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
      const before = undrawn();
      const host = spawn(command, args, { stdio: 'ignore' });
      const ended = new Promise((resolve) => host.on('exit', resolve));
      try {
        await eventually(`${command} start ${start} to hold the icon`, () => ours.test(itemsOf()), 30000);
        if (draws) await eventually('the program to count the host', async () => (await trayAvailable()) === true);
        else {
          await eventually('the program to see that nothing draws the icon', () => undrawn() === before + 1);
          assert.equal(await trayAvailable(), false);
        }
      } finally {
        host.kill('SIGTERM');
        await ended;
      }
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
  const debianWatcher = spawn('status-notifier-watcher', [], { stdio: 'ignore' });
  const watcherEnded = new Promise((resolve) => debianWatcher.on('exit', resolve));
  let host = null;
  let hostEnded = null;
  try {
    await eventually('the watcher to hold the icon', () => ours.test(itemsOf()), 30000);
    // Without --watcher the tray only draws what the watcher above holds.
    host = spawn('gtk-sni-tray-standalone', [], { stdio: 'ignore' });
    hostEnded = new Promise((resolve) => host.on('exit', resolve));
    await eventually('the program to count the host', async () => (await trayAvailable()) === true, 30000);
    activate();
    await eventually('the window to come back', () => wmState() === 'Normal');
    assert.deepEqual((await closeChoices('tray')).values, ['tray', 'exit']);
    assert.deepEqual(await wd.settle(`window.tiko.close()`), { ok: null });
    await eventually('the window to hide', () => wd.execute('return document.visibilityState === "hidden"'));
    assert.notEqual(wmState(), 'Iconic');

    host.kill('SIGKILL');
    await hostEnded;
    const since = Date.now();
    await eventually('the window to come back', () => ['Iconic', 'Normal'].includes(wmState()), 5000, 50);
    console.log(`  (the window was back ${Date.now() - since} ms after the host ended)`);
    assert.equal(debianWatcher.exitCode, null, 'the watcher still runs');
    assert.ok(ours.test(itemsOf()), 'the watcher still holds the icon');
    assert.equal(await trayAvailable(), false);
    activate();
    await eventually('the window to be mapped', () => wmState() === 'Normal');
    const left = await closeChoices('minimize');
    assert.deepEqual(left.values, ['minimize', 'exit']);
    assert.doesNotMatch(left.text, /Minimize to tray|最小化到托盘/);
  } finally {
    host?.kill('SIGKILL');
    debianWatcher.kill('SIGTERM');
    await Promise.all([hostEnded, watcherEnded]);
  }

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
