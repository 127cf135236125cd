// A download that goes on from what an earlier attempt kept, through the real window and the real
// updater: the first attempt gets a quarter of the package and then only "503" answers, so that it
// fails keeping what arrived. Each of three presses after it goes on from there: the server sends a
// little more, slowly, then fails again the same way. While each of them downloads, the settings
// row shows the percentage it goes on from (what is on disk over the whole package), not 0% and
// not a percentage of the new bytes alone, and the percentage only grows.
import assert from 'node:assert/strict';
import { readdirSync, statSync } from 'node:fs';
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
const { work, feed, tree, temp, endpoints, service } = await stageUpdate('update-resume', { fillerBytes: 4 * MiB });
const size = statSync(join(feed, PACKAGE)).size;

const env = updatingProgramEnv(work, endpoints, join(work, 'started.txt'), temp);
const launched = [];
const downloads = () => readdirSync(temp).filter((name) => name.startsWith('kavro-update-'));
const kept = () => {
  const dirs = downloads();
  assert.equal(dirs.length, 1, `one download kept: ${dirs}`);
  return statSync(join(temp, dirs[0], 'package.tar.gz')).size;
};

// `then` more bytes of the package from where the download stands, 8 KB every 250 ms, after which
// the connection is cut; then three "503" answers, after which the download fails, keeping what
// arrived for the next press.
const attempt = (then, pieces = {}) => [
  { path: PACKAGE, truncateAt: then, ...pieces, times: 1 },
  { path: PACKAGE, status: 503, times: 3 },
];

await runScenario('update-resume', async () => {
  const { wd } = await launchInstalled(join(tree, 'bin', 'kavro'), env, launched);
  await showSettingsIn(wd, 'en');
  await eventually('the quiet check to find the update', async () => (await readUpdateRow(wd))?.status === 'Update & restart', 20000);
  // Every label of the row, and whether the row was still downloading then.
  await wd.execute(`window.__seen = [];
    const r = ${UPDATE_ROW};
    new MutationObserver(() => window.__seen.push([r.querySelector('em').textContent, r.querySelector('small').textContent]))
      .observe(r, { subtree: true, characterData: true, childList: true });
    return true;`);
  const seen = () => wd.execute('const s = window.__seen; window.__seen = []; return s;');

  // One press, until the row has said why the download failed; answers the labels it showed.
  async function press(fault) {
    await service.clearFaults();
    await service.fault(fault);
    await seen();
    await pressUpdateRow(wd);
    await eventually('the failure', async () => {
      const row = await readUpdateRow(wd);
      return row?.status === 'Update & restart' && row.line.includes('Could not') ? row : null;
    }, 60000, 20);
    return (await seen()).map(([status]) => status);
  }

  step('a first download that gets a quarter of the package, then only 503: what arrived is kept');
  await press(attempt(Math.floor(size / 4)));
  let have = kept();
  assert.equal(have, Math.floor(size / 4));

  for (let round = 1; round <= 3; round += 1) {
    const from = Math.floor((have * 100) / size);
    step(`resume ${round} from ${from}%: the row shows ${from}% or more while it downloads`);
    const labels = await press(attempt(128 * 1024, { pieceBytes: 8192, pieceDelayMs: 250 }));
    const percents = labels.map((l) => /^Downloading (\d+)%$/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
    console.log(`  labels: ${[...new Set(labels)].join(' | ')}`);
    // The press shows "Downloading 0%" until the download's first events give the percentage it
    // goes on from.
    const shown = percents.slice(percents.findIndex((p) => p !== 0));
    assert.ok(percents.some((p) => p !== 0) && shown[0] >= from, `the first percentage shown is at least ${from}%: ${JSON.stringify(labels)}`);
    assert.deepEqual(shown, [...shown].sort((a, b) => a - b), `the percentage only grows: ${JSON.stringify(labels)}`);
    const now = kept();
    assert.equal(now, have + 128 * 1024, 'the download went on from what was kept');
    assert.equal(shown.at(-1), Math.floor((now * 100) / size), `the last percentage is what is on disk: ${JSON.stringify(labels)}`);
    have = now;
  }
}, {
  outputs: {
    get program() { return launched.at(-2) ?? { output: () => '' }; },
    get driver() { return launched.at(-1) ?? { output: () => '' }; },
  },
  stops: [() => launched.forEach((p) => (p.cleanup ?? p.stop)()), endpoints.fakes.stop, () => service.child.kill('SIGTERM')],
  folders: [work],
});
