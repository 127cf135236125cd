// The tray through a StatusNotifier watcher of our own on the private bus: the menu's entries,
// their relabelling by set_tray_language, and "Quit KAVRO" ending the program with code 0.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { eventually, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);
const watcherScript = fileURLToPath(new URL('../tools/tray_watcher.py', import.meta.url));

// The watcher answers one JSON line per request; events arrive as lines too.
function startWatcher() {
  const child = spawn('/usr/bin/python3', [watcherScript], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let wake = () => {};
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(JSON.parse(line));
    wake();
  });
  const next = (predicate, limitMs = 30000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the watcher did not answer in time')), limitMs);
      const look = () => {
        const index = lines.findIndex(predicate);
        if (index < 0) return;
        clearTimeout(timer);
        resolve(lines.splice(index, 1)[0]);
      };
      wake = look;
      look();
    });
  return {
    child,
    next,
    async request(command) {
      child.stdin.write(JSON.stringify(command) + '\n');
      const answer = await next((l) => 'layout' in l || 'clicked' in l || 'error' in l);
      if (answer.error) throw new Error(answer.error);
      return answer;
    },
    stop: () => child.kill('SIGKILL'),
  };
}

const watcher = startWatcher();
await watcher.next((l) => l.ready);
const program = await startProgram();
const driver = await startDriver(program);
await runScenario('tray', async () => {
  step('the program registers its tray item with the watcher');
  const registered = await watcher.next((l) => 'registered' in l, 60000);
  assert.match(registered.path, /^\/org\/ayatana\/NotificationItem\//);

  step('the menu shows "Open KAVRO" above "Quit KAVRO"');
  const labels = async () => (await watcher.request({ cmd: 'layout' })).layout;
  const first = await eventually('the menu entries', async () => ((await labels()).length === 2 ? labels() : null));
  assert.deepEqual(first.map((e) => e.label), ['Open KAVRO', 'Quit KAVRO']);

  step('set_tray_language relabels both entries');
  const wd = new WebDriver(driver.port);
  await wd.start();
  // The page relabels the tray with its own language once it has rendered; wait for that first,
  // so that it cannot overwrite the labels asked for below.
  await eventually('the page to load', () =>
    wd.execute('return document.readyState === "complete" && !!window.tiko && !!document.documentElement.dataset.lang'),
  );
  assert.deepEqual(await wd.settle(`window.tiko.setTrayLanguage(' ZH-TW ')`), { ok: null });
  const relabelled = await eventually('the new labels', async () => {
    const entries = await labels();
    return entries[0]?.label === '打開 凯沃' ? entries : null;
  });
  assert.deepEqual(relabelled.map((e) => e.label), ['打開 凯沃', '結束 凯沃']);
  assert.deepEqual(await wd.settle(`window.tiko.setTrayLanguage('fr')`), { ok: null });
  const french = await eventually('the French labels', async () => {
    const entries = await labels();
    return entries[1]?.label === 'Quitter KAVRO' ? entries : null;
  });
  assert.deepEqual(french.map((e) => e.label), ['Ouvrir KAVRO', 'Quitter KAVRO']);

  step('"Open KAVRO" brings back a hidden window');
  assert.deepEqual(await wd.settle(`window.tiko.close()`), { ok: null });
  await eventually('the window to hide', () => wd.execute('return document.visibilityState === "hidden"'));
  await watcher.request({ cmd: 'click', id: french[0].id });
  await eventually('the window to come back', () => wd.execute('return document.visibilityState === "visible"'));

  step('"Quit KAVRO" ends the program with exit code 0');
  await watcher.request({ cmd: 'click', id: french[1].id });
  const exit = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  assert.deepEqual(exit, { code: 0, signal: null });
}, {
  outputs: { program, driver },
  stops: [watcher.stop, driver.stop, program.cleanup],
});
