// Quitting while an update downloads, through the real window and the real updater: the program
// from an install tree of its own downloads an 8 MB package from the fake update service in small
// pieces, so that its progress reaches the page many times a second, and is ended in the middle of
// it: by SIGTERM, by the page's exit_app and by the tray's "Quit" (the test's own tray host shows
// its icon), with the driver's automation
// session still there or ended just before. Every quit ends the program with exit code 0, with no
// critical warning of GLib or GTK and no report of a sanitizer, and leaves nothing of the download
// in the temporary folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, sleep } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { startWatcher } from '../lib/tray-watcher.mjs';
import {
  PACKAGE,
  launchInstalled,
  pressUpdateRow,
  readUpdateRow,
  showSettingsIn,
  stageUpdate,
  updatingProgramEnv,
} from '../lib/update-feed.mjs';

const MiB = 1024 * 1024;
const step = (text) => console.log(`- ${text}`);
const { work, tree, temp, endpoints, service } = await stageUpdate('update-quit', { fillerBytes: 8 * MiB });

const env = updatingProgramEnv(work, endpoints, join(work, 'started.txt'), temp);
const launched = [];
const downloads = () => readdirSync(temp).filter((name) => name.startsWith('kavro-update-'));

// Xvfb starts over whenever its last client goes, and a program that starts meanwhile finds no
// display: one client stays connected from one program to the next.
const display = spawn('xprop', ['-root', '-spy'], { stdio: 'ignore' });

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

await runScenario('update-quit', async () => {
  for (const [i, [way, sessionEnds]] of rounds.entries()) {
    step(`${way} during a download, the automation session ${sessionEnds ? 'ended just before' : 'still there'}`);
    await service.clearFaults();
    tray = startWatcher();
    await tray.next((l) => l.ready);
    const round = await launchInstalled(join(tree, 'bin', 'kavro'), env, launched);
    const { program, driver, wd } = round;
    await tray.next((l) => 'registered' in l, 60000);
    await showSettingsIn(wd, 'en');
    await eventually('the quiet check to find the update', async () => (await readUpdateRow(wd))?.status === 'Update & restart', 20000);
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
}, {
  outputs: {
    get program() { return launched.at(-2) ?? { output: () => '' }; },
    get driver() { return launched.at(-1) ?? { output: () => '' }; },
  },
  stops: [() => launched.forEach((p) => (p.cleanup ?? p.stop)()), () => tray?.stop(), () => display.kill('SIGTERM'), endpoints.fakes.stop, () => service.child.kill('SIGTERM')],
  folders: [work],
});
