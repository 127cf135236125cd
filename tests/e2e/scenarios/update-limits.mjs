// Update downloads that cannot finish, through the real window and the real updater, against an
// update feed that misbehaves as broken servers and middleboxes do: a server that ignores ranges
// and cuts every answer after 1 MB, ranges answered from another first byte, with another total or
// with bytes past them, a range answered from a changed file, and a body without length or end.
// Each ends in a failure the settings row shows, within three minutes and without fetching the
// package more than three times over; its progress never goes back without the row saying why;
// nothing of it stays in the temporary folder; and the next press right after it starts a new
// download. A download at a pace that cannot finish (a byte a second, or 4 KB per connection)
// ends as too slow about a minute after the press, keeping what the server can go on from until
// the program ends. On a small temporary file system of its own (where one can be mounted) the
// endless body stops before the file system is full. Then a steady download at 64 KB/s, longer
// than the updater's window without progress and than the minute over which its pace is judged,
// completes, installs, and the program restarts into the new version.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, statfsSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { eventually } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import {
  PACKAGE,
  UPDATE_ROW,
  launchInstalled,
  pressUpdateRow,
  readUpdateRow,
  showSettingsIn,
  stageUpdate,
  updatingProgramEnv,
} from '../lib/update-feed.mjs';

const MiB = 1024 * 1024;
const step = (text) => console.log(`- ${text}`);
// The next version: a program that says it started; four megabytes that do not compress.
const { work, feed, tree, temp, endpoints, service } = await stageUpdate('update-limits', {
  fillerBytes: 4 * MiB,
  nextProgram: `#!/bin/sh\necho "1.0.7 $$" > "$KAVRO_E2E_UPDATE_MARK"\nexec sleep 600\n`,
});
const mark = join(work, 'started.txt');
// The program's temporary folders: an ordinary one, and a small file system of its own.
const small = join(work, 'small-tmp');
mkdirSync(small, { recursive: true });
const size = statSync(join(feed, PACKAGE)).size;

let mounted = false;
try {
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=48m,mode=0700', 'kavro-e2e', small], { stdio: 'ignore' });
  mounted = true;
} catch {}

const env = (tmp) => updatingProgramEnv(work, endpoints, mark, tmp);
const launched = [];
const downloadsIn = (tmp) => readdirSync(tmp).filter((name) => name.startsWith('kavro-update-'));
const packageRequests = async () => (await service.log()).filter((e) => e.pathname === PACKAGE);

// The window of the program with `tmp` as its temporary folder, on the settings page in English,
// once its quiet check has found the update; every label and line of the update row is recorded.
async function open(tmp) {
  const { program, driver, wd } = await launchInstalled(join(tree, 'bin', 'kavro'), env(tmp), launched);
  await showSettingsIn(wd, 'en');
  await eventually('the quiet check to find the update', async () => (await readUpdateRow(wd))?.status === 'Update & restart', 20000);
  await wd.execute(`window.__seen = [];
    const r = ${UPDATE_ROW};
    new MutationObserver(() => window.__seen.push([r.querySelector('em').textContent, r.querySelector('small').textContent]))
      .observe(r, { subtree: true, characterData: true, childList: true });
    return true;`);
  return { program, driver, wd, seen: () => wd.execute('const s = window.__seen; window.__seen = []; return s;') };
}

// One press of the update row against `fault`: the download that cannot finish ends in the
// failure whose cause `says` (a text, or an expression for one with figures) within three
// minutes; with `restarts`, the row has said on the way that the download began again for it.
// `watch` runs every 5 ms meanwhile.
async function failingDownload(window, tmp, { fault, says, restarts = false, kept = false, watch = () => {} }) {
  await service.clearFaults();
  await service.fault({ path: PACKAGE, ...fault });
  const before = (await packageRequests()).length;
  await window.seen();
  const start = Date.now();
  const watching = setInterval(watch, 5);
  await pressUpdateRow(window.wd);
  const failure = await eventually('the failure', async () => {
    const row = await readUpdateRow(window.wd);
    return row?.status === 'Update & restart' && row.line.includes('Could not') ? row : null;
  }, 180000, 20).finally(() => clearInterval(watching));
  const seconds = (Date.now() - start) / 1000;
  const failed = failure.line.replace('Current version v1.0.6 · Could not download the update: ', '');
  if (says instanceof RegExp) assert.match(failed, says, failure.line);
  else assert.equal(failed, says, failure.line);
  if (kept) assert.equal(downloadsIn(tmp).length, 1, 'what the server can go on from is kept');
  else assert.deepEqual(downloadsIn(tmp), [], 'nothing of the download is left');
  const shown = await window.seen();
  // The press was taken: it downloaded, and was not refused as an installation under way.
  assert.ok(shown.some(([status]) => status.startsWith('Downloading')), `it downloaded: ${JSON.stringify(shown)}`);
  assert.ok(!shown.some(([, line]) => line.includes('already being installed')), JSON.stringify(shown));
  // Progress goes back only together with the reason.
  let last = 0;
  for (const [status, line] of shown) {
    const percent = /^Downloading (\d+)%$/.exec(status);
    if (!percent) continue;
    if (Number(percent[1]) < last) assert.match(line, /The download started over from the beginning: /, JSON.stringify(shown));
    last = Number(percent[1]);
  }
  if (restarts) {
    const reason = `The download started over from the beginning: ${says}`;
    assert.ok(shown.some(([, line]) => line.endsWith(reason)), `the row said ${JSON.stringify(reason)}: ${JSON.stringify(shown)}`);
  }
  const served = (await packageRequests()).slice(before);
  const sent = served.reduce((n, e) => n + e.sent, 0);
  console.log(`  ${seconds.toFixed(1)} s, ${served.length} requests, ${(sent / 1024).toFixed(1)} KiB sent (package ${(size / MiB).toFixed(1)} MiB)`);
  assert.ok(seconds < 180, `ended after ${seconds} s`);
  return { sent };
}

await runScenario('update-limits', async () => {
  const first = await open(temp);

  const cases = [
    ['a server that ignores ranges and cuts every answer after 1 MB', { noRange: true, truncateAt: MiB }, 'The server does not resume a download where it stopped.'],
    ['ranges answered from another first byte', { truncateAt: MiB, badRange: 'first' }, 'The server sent other data than the part asked for.'],
    ['ranges answered with another total', { truncateAt: MiB, badRange: 'total' }, 'The package on the server changed during the download.'],
    ['ranges answered with bytes past them', { truncateAt: MiB, badRange: 'extra' }, 'The server sent other data than the part asked for.'],
    ['a file that changes between attempts', { truncateAt: MiB, changing: true }, 'The package on the server changed during the download.'],
    ['ranges answered from a changed file, If-Range unheeded', { truncateAt: MiB, changing: true, ignoreIfRange: true }, 'The package on the server changed during the download.'],
  ];
  for (const [what, fault, says] of cases) {
    step(`${what}: a failure that says so, at most three times the package fetched, then the next press`);
    const { sent } = await failingDownload(first, temp, { fault, says, restarts: true });
    assert.ok(sent <= 3 * size, `${sent} bytes sent for a package of ${size}`);
  }

  step('a body without length or end: the size limit, and nothing left in the temporary folder');
  await failingDownload(first, temp, { fault: { endless: true }, says: 'The package is larger than the limit of 256 MB.' });

  const tooSlow = 'The download is too slow: less than 8 KB per second on average over the last 60 seconds.';
  step('a byte a second: too slow after a minute, keeping what arrived');
  await failingDownload(first, temp, { fault: { pieceBytes: 1, pieceDelayMs: 1000 }, says: tooSlow, kept: true });
  step('4 KB per connection, then cut: too slow after a minute, going on from what was kept');
  const before = (await packageRequests()).length;
  await failingDownload(first, temp, { fault: { truncateAt: 4096 }, says: tooSlow, kept: true });
  const [resumed] = (await packageRequests()).slice(before);
  assert.match(resumed.headers.range ?? '', /^bytes=[1-9]\d*-$/, 'the next press went on from what was kept');

  first.program.child.kill('SIGTERM');
  assert.deepEqual(await first.program.exited, { code: 0, signal: null });
  first.driver.stop();
  assert.deepEqual(downloadsIn(temp), [], 'what was kept goes with the program');
  const second = await open(mounted ? small : temp);
  if (mounted) {
    step('the same on a temporary file system of 48 MB: it stops before the file system is full, and leaves nothing');
    let least = Infinity;
    const watch = () => {
      const fs = statfsSync(small);
      least = Math.min(least, fs.bavail * fs.bsize);
    };
    const says = /^Not enough disk space: [\d.]+ MB needed, [\d.]+ MB free\.$/;
    await failingDownload(second, small, { fault: { endless: true }, says, watch });
    console.log(`  least free space on it during the download: ${(least / MiB).toFixed(1)} MiB`);
    // It wrote into the file system, and never into the reserve the updater keeps free (32 MB).
    assert.ok(least >= 31 * MiB && least <= 44 * MiB, `the file system kept ${least} bytes free`);
    assert.deepEqual(downloadsIn(small), []);
  } else {
    step('no small file system could be mounted here: its step is skipped');
  }

  step('a steady download at 64 KB/s, longer than the window without progress and the one of the pace, completes and installs');
  await service.clearFaults();
  await service.fault({ path: PACKAGE, pieceBytes: 64 * 1024, pieceDelayMs: 1000, times: 1 });
  const start = Date.now();
  await pressUpdateRow(second.wd);
  const started = await eventually('the new version to start', () => existsSync(mark) && readFileSync(mark, 'utf8').trim(), 120000, 200);
  console.log(`  ${((Date.now() - start) / 1000).toFixed(1)} s to the new version`);
  assert.equal(started, `1.0.7 ${second.program.child.pid}`);
  assert.deepEqual(downloadsIn(mounted ? small : temp), [], 'nothing is left of the download');
}, {
  outputs: {
    get program() { return launched.at(-2) ?? { output: () => '' }; },
    get driver() { return launched.at(-1) ?? { output: () => '' }; },
  },
  stops: [
    () => launched.forEach((p) => (p.cleanup ?? p.stop)()),
    endpoints.fakes.stop,
    () => service.child.kill('SIGTERM'),
    () => mounted && execFileSync('umount', ['-l', small]),
  ],
  folders: [work],
});
