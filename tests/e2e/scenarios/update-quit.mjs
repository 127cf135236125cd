// Quitting while an update downloads, through the real window and the real updater: the program
// from an install tree of its own downloads an 8 MB package from the fake update service in small
// pieces, so that its progress reaches the page many times a second, and is ended in the middle of
// it: by SIGTERM, by the page's exit_app and by the tray's "Quit" (the test's own tray host shows
// its icon), with the driver's automation
// session still there or ended just before. Every quit ends the program with exit code 0, with no
// critical warning of GLib or GTK and no report of a sanitizer, and leaves nothing of the download
// in the temporary folder. Then the same quits the moment the package is whole on disk, when the
// updater goes on to verify and install it: the program still ends with 0, and nothing starts in
// its place; the install tree holds one whole version, 1.0.6 or (when the install had begun) 1.0.7.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, sleep } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { startWatcher } from '../lib/tray-watcher.mjs';
import {
  PACKAGE,
  UPDATE_ROW,
  launchInstalled,
  makeInstallTree,
  pressUpdateRow,
  readUpdateRow,
  showSettingsIn,
  stageUpdate,
  updatingProgramEnv,
} from '../lib/update-feed.mjs';

const MiB = 1024 * 1024;
const step = (text) => console.log(`- ${text}`);
const FILLER = 8 * MiB;
// The next version says that it started.
const { work, feed, tree, temp, endpoints, service } = await stageUpdate('update-quit', {
  fillerBytes: FILLER,
  nextProgram: `#!/bin/sh\necho "1.0.7 $$" > "$KAVRO_E2E_UPDATE_MARK"\nexec sleep 600\n`,
});
const mark = join(work, 'started.txt');
const size = statSync(join(feed, PACKAGE)).size;

const env = updatingProgramEnv(work, endpoints, mark, temp);
const launched = [];
const downloads = () => readdirSync(temp).filter((name) => name.startsWith('kavro-update-'));
// The version the install tree holds, whole: 1.0.6 (this program) or 1.0.7 (the next one with its
// filler); anything else is a tree half replaced.
const treeVersion = () => {
  const program = readFileSync(join(tree, 'bin', 'kavro'));
  const filler = join(tree, 'lib', 'kavro', 'filler.bin');
  if (program.subarray(0, 4).toString('latin1') === '\x7fELF' && !existsSync(filler)) return '1.0.6';
  if (program.toString('utf8').startsWith('#!/bin/sh') && existsSync(filler) && statSync(filler).size === FILLER) return '1.0.7';
  return 'neither version whole';
};
// Resolves the moment the package's last byte is on disk, polling as fast as the event loop goes.
async function packageWhole(limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    for (const dir of downloads()) {
      try {
        if (statSync(join(temp, dir, 'package.tar.gz')).size === size) return;
      } catch {}
    }
    await new Promise((r) => setImmediate(r));
  }
  throw new Error(`the package was not whole on disk within ${limitMs / 1000} s`);
}

// A tray host for the program's icon, through which its menu is clicked as a desktop's tray does;
// one for each program.
let tray = null;

const ways = {
  SIGTERM: ({ program }) => process.kill(program.child.pid, 'SIGTERM'),
  // The answer of exit_app never arrives: the call is made once this script has returned.
  exit_app: ({ wd }) => wd.execute('setTimeout(() => window.tiko.exit(), 100); return true;'),
  // "Quit" is the second entry of the menu. The program may end before its answer to the click
  // leaves: the exit tells that the click arrived.
  'the tray\'s Quit': async () => {
    const { layout } = await tray.request({ cmd: 'layout' });
    await tray.request({ cmd: 'click', id: layout[1].id }).catch(() => {});
  },
};

// [how the program is ended, whether the driver's session ends just before]
const rounds = [
  ['SIGTERM', true],
  ['SIGTERM', false],
  ['SIGTERM', true],
  ['SIGTERM', false],
  ['exit_app', false],
  ['exit_app', true],
  ['the tray\'s Quit', true],
  ['the tray\'s Quit', false],
];

// A program from the install tree with its tray icon shown, on its settings page once its quiet
// check has found the update.
async function open() {
  await service.clearFaults();
  tray = startWatcher();
  await tray.next((l) => l.ready);
  const round = await launchInstalled(join(tree, 'bin', 'kavro'), env, launched);
  await tray.next((l) => 'registered' in l, 60000);
  await showSettingsIn(round.wd, 'en');
  await eventually('the quiet check to find the update', async () => (await readUpdateRow(round.wd))?.status === 'Update & restart', 20000);
  return round;
}

await runScenario('update-quit', async () => {
  for (const [i, [way, sessionEnds]] of rounds.entries()) {
    step(`${way} during a download, the automation session ${sessionEnds ? 'ended just before' : 'still there'}`);
    const round = await open();
    const { program, driver, wd } = round;
    // 8 KB every 5 ms: the page hears of progress about two hundred times a second for seconds.
    await service.fault({ path: PACKAGE, pieceBytes: 8192, pieceDelayMs: 5 });
    await pressUpdateRow(wd);
    await eventually('the download to be under way', async () => /^Downloading [1-9]\d*%$/.test((await readUpdateRow(wd))?.status ?? ''), 20000, 20);
    // Each round quits at another point of the download.
    await sleep(150 * i);
    if (way === 'exit_app') await ways[way](round);
    if (sessionEnds) await wd.request('DELETE', `/session/${wd.session}`);
    if (way !== 'exit_app') await ways[way](round);
    const exit = await Promise.race([program.exited, sleep(30000).then(() => 'still running after 30 s')]);
    driver.stop();
    const output = program.output();
    assert.deepEqual(exit, { code: 0, signal: null }, output);
    assert.doesNotMatch(output, /CRITICAL|assertion|Sanitizer|runtime error/, output);
    assert.deepEqual(downloads(), [], 'nothing of the download is left');
    const sent = (await service.log()).filter((e) => e.pathname === PACKAGE).at(-1)?.sent ?? 0;
    console.log(`  exit 0 after ${(sent / MiB).toFixed(1)} MiB of 8`);
    await tray.stop();
  }

  // The moment the package is whole the row reads "Installing…" and the updater verifies and
  // installs it; a quit then is a quit all the same. The page's exit_app is made by the page itself
  // as the row turns to "Installing…", as fast as a user's click can follow it.
  const atInstall = ['SIGTERM', 'SIGTERM', 'SIGTERM', 'SIGTERM', 'exit_app', 'the tray\'s Quit'];
  const outcomes = [];
  for (const way of atInstall) {
    step(`${way} the moment the package is whole on disk`);
    const round = await open();
    const { program, driver, wd } = round;
    if (way === 'exit_app') {
      await wd.execute(`const r = ${UPDATE_ROW};
        new MutationObserver(() => { if (r.querySelector('em').textContent === 'Installing…') window.tiko.exit(); })
          .observe(r, { subtree: true, characterData: true, childList: true });
        return true;`);
    }
    // 64 KB every 10 ms: the package is whole in about two seconds.
    await service.fault({ path: PACKAGE, pieceBytes: 65536, pieceDelayMs: 10, times: 1 });
    const pressed = Date.now();
    await pressUpdateRow(wd);
    let whole = null;
    if (way !== 'exit_app') {
      await packageWhole(60000);
      whole = Date.now();
      await ways[way](round);
    }
    const exit = await Promise.race([program.exited, sleep(60000).then(() => 'still running after 60 s')]);
    const when = whole === null ? `${((Date.now() - pressed) / 1000).toFixed(1)} s after the press` : `${((Date.now() - whole) / 1000).toFixed(2)} s after the package was whole`;
    driver.stop();
    const output = program.output();
    assert.deepEqual(exit, { code: 0, signal: null }, `${JSON.stringify(exit)}\n${output}`);
    assert.ok(!existsSync(mark), `1.0.7 started in the program's place: ${existsSync(mark) && readFileSync(mark, 'utf8')}`);
    assert.doesNotMatch(output, /CRITICAL|assertion|Sanitizer|runtime error/, output);
    assert.deepEqual(downloads(), [], 'nothing of the download is left');
    assert.deepEqual(readdirSync(join(tree, '..')), ['kavro'], 'nothing is left beside the install');
    const version = treeVersion();
    assert.notEqual(version, 'neither version whole');
    outcomes.push(version);
    console.log(`  exit 0 ${when}; the tree holds ${version}`);
    await tray.stop();
    // The next round starts from 1.0.6 again.
    if (version !== '1.0.6') makeInstallTree(tree);
  }
  console.log(`  installs not begun: ${outcomes.filter((v) => v === '1.0.6').length}, finished for the next start: ${outcomes.filter((v) => v === '1.0.7').length}`);
}, {
  outputs: {
    get program() { return launched.at(-2) ?? { output: () => '' }; },
    get driver() { return launched.at(-1) ?? { output: () => '' }; },
  },
  stops: [() => launched.forEach((p) => (p.cleanup ?? p.stop)()), () => tray?.stop(), endpoints.fakes.stop, () => service.child.kill('SIGTERM')],
  folders: [work],
});
