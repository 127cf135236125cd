// The application update through the real window and the real updater: the program runs from an
// install tree of its own, the update feed is the fake update service, and the package is built
// and signed by scripts/make-update-package with a key made here by minisign. The settings row
// first fails quietly (no feed yet), then, on a Chinese page, says why in Chinese; it reports the
// latest version, then finds 1.0.7. A download killed with the program leaves nothing once the
// program starts again; the next one downloads with progress, installs, keeps the engine's
// capability, and the program restarts into the new version with no descriptor but the standard
// three.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, eventually, repoRoot, sleep } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import {
  UPDATE_ROW as ROW,
  launchInstalled,
  pressUpdateRow,
  readUpdateRow,
  showSettingsIn,
  startFeedEndpoints,
  startUpdateService,
  updatingProgramEnv,
} from '../lib/update-feed.mjs';

const step = (text) => console.log(`- ${text}`);
const work = mkdtempSync(join(tmpdir(), 'kavro-e2e-update-'));
const feed = join(work, 'feed');
const installs = join(work, 'installs');
const tree = join(installs, 'kavro');
const mark = join(work, 'started.txt');
// The program's temporary folder, where its downloads go.
const temp = join(work, 'tmp');
const ENGINE = join('lib', 'kavro', 'sing-box', 'sing-box');
mkdirSync(feed, { recursive: true });
mkdirSync(join(tree, 'bin'), { recursive: true });
mkdirSync(join(tree, 'lib', 'kavro', 'sing-box'), { recursive: true });
mkdirSync(join(work, 'config'), { recursive: true });
mkdirSync(temp, { recursive: true });

// The running version: the program itself in an install tree that updates may replace, with an
// engine file the user granted TUN mode's capability.
copyFileSync(join(buildDir, 'kavro'), join(tree, 'bin', 'kavro'));
chmodSync(join(tree, 'bin', 'kavro'), 0o755);
writeFileSync(join(tree, '.kavro-install-tree'), 'KAVRO 1.0.6\n');
writeFileSync(join(tree, ENGINE), '#!/bin/sh\n');
chmodSync(join(tree, ENGINE), 0o755);
execFileSync('setcap', ['cap_net_admin+ep', join(tree, ENGINE)]);
const capabilities = (file) => execFileSync('getcap', [file], { encoding: 'utf8' }).trim();

// The next version: a program that says it started, in the process it was started in.
const next = join(work, 'next');
mkdirSync(join(next, 'bin'), { recursive: true });
mkdirSync(join(next, 'lib', 'kavro'), { recursive: true });
writeFileSync(join(next, 'bin', 'kavro'), `#!/bin/sh\necho "1.0.7 $$" > "$KAVRO_E2E_UPDATE_MARK"\nexec sleep 600\n`);
chmodSync(join(next, 'bin', 'kavro'), 0o755);
// Incompressible, so that the download takes several pieces.
writeFileSync(join(next, 'lib', 'kavro', 'filler.bin'), randomBytes(256 * 1024));
mkdirSync(join(next, 'lib', 'kavro', 'sing-box'), { recursive: true });
writeFileSync(join(next, ENGINE), '#!/bin/sh\necho 1.0.7\n');
chmodSync(join(next, ENGINE), 0o755);

execFileSync('minisign', ['-G', '-f', '-W', '-p', join(work, 'feed.pub'), '-s', join(work, 'feed.key')], { stdio: 'ignore' });

const service = await startUpdateService(feed);
const endpoints = await startFeedEndpoints(work, service, join(work, 'feed.pub'));

const programEnv = updatingProgramEnv(work, endpoints, mark, temp);
const launched = [];
const launch = () => launchInstalled(join(tree, 'bin', 'kavro'), programEnv, launched);
const downloads = () => readdirSync(temp).filter((name) => name.startsWith('kavro-update-'));

let first = null;
await runScenario('update', async () => {
  first = await launch();
  let { wd } = first;
  const language = (code) => showSettingsIn(wd, code);
  await language('en');
  const row = () => readUpdateRow(wd);
  const press = () => pressUpdateRow(wd);

  step('the quiet check 2.2 s after start fails without a message: the row reads Retry');
  const quiet = await eventually('the quiet check', async () => ((await row())?.status === 'Retry' ? row() : null), 20000);
  assert.equal(quiet.line, 'Current version v1.0.6');

  step('on a Chinese page, a check asked for says in Chinese why it failed');
  await language('zh');
  await eventually('the quiet check', async () => (await row())?.status === '重试', 20000);
  await press();
  const chinese = await eventually('the check', async () => ((await row())?.line.includes('获取更新信息') ? row() : null), 20000);
  assert.equal(chinese.line, `当前版本 v1.0.6 · 无法从 ${service.url('/latest.json')} 获取更新信息：服务器返回 HTTP 404。`);

  step('with the running version in the feed: the latest version');
  writeFileSync(join(feed, 'latest.json'), JSON.stringify({ version: '1.0.6', notes: '', pub_date: '2026-12-01T00:00:00Z', platforms: {} }));
  await language('en');
  await eventually('the quiet check', async () => (await row())?.status === 'Check again', 20000);
  await press();
  const latest = await eventually('the check', async () => {
    const r = await row();
    return r?.status === 'Check again' && r.line.includes('Up to date') ? r : null;
  }, 20000);
  assert.equal(latest.line, 'Current version v1.0.6 · Up to date');

  step('a package of 1.0.7 built and signed by the script; the row finds it');
  execFileSync(join(repoRoot, 'scripts/make-update-package'), [
    '--tree', next, '--version', '1.0.7', '--key', join(work, 'feed.key'), '--base-url', service.url('/'), '--out', feed,
    '--notes', 'Test release',
  ], { stdio: 'ignore' });
  await press();
  await eventually('the update', async () => (await row())?.status === 'Update & restart', 20000);

  step('the program killed in the middle of the download leaves its download behind, until it starts again');
  const PACKAGE = '/kavro-1.0.7-linux-x86_64.tar.gz';
  await service.fault({ path: PACKAGE, pieceBytes: 16384, pieceDelayMs: 400, times: 1 });
  await press();
  const left = await eventually('part of the download', () => {
    const [dir] = downloads();
    return dir && existsSync(join(temp, dir, 'package.tar.gz')) && statSync(join(temp, dir, 'package.tar.gz')).size > 0 && dir;
  }, 20000);
  process.kill(first.program.child.pid, 'SIGKILL');
  await first.program.exited;
  first.driver.stop();
  assert.deepEqual(downloads(), [left]);
  const second = await launch();
  wd = second.wd;
  await eventually('the leftover to be removed', () => downloads().length === 0, 20000);

  step('download with progress, install, restart into the new version');
  await language('en');
  await eventually('the quiet check to find the update', async () => (await row())?.status === 'Update & restart', 20000);
  await service.fault({ path: PACKAGE, pieceBytes: 32768, pieceDelayMs: 250, times: 1 });
  await wd.execute(`window.__labels = [];
    const r = ${ROW};
    new MutationObserver(() => window.__labels.push(r.querySelector('em').textContent)).observe(r, { subtree: true, characterData: true, childList: true });
    return true;`);
  const before = (await service.log()).filter((e) => e.pathname === PACKAGE).length;
  await press();
  // A second press while the installation runs does nothing.
  await sleep(300);
  await press();
  await wd.execute(`document.querySelector('.app-update-action')?.click(); return true;`);
  let labels = [];
  const deadline = Date.now() + 60000;
  while (!existsSync(mark) && Date.now() < deadline) {
    try {
      labels = await wd.request('POST', wd.path('/execute/sync'), { script: 'return window.__labels', args: [] }, 2000);
    } catch {}
    await sleep(100);
  }
  const started = await eventually('the new version to start', () => existsSync(mark) && readFileSync(mark, 'utf8').trim(), 10000);
  // The same process: the exit path ran and the installed program took its place.
  const pid = second.program.child.pid;
  assert.equal(started, `1.0.7 ${pid}`);
  const percents = labels.filter((l) => /^Downloading \d+%$/.test(l)).map((l) => Number(/\d+/.exec(l)[0]));
  console.log(`  labels seen: ${[...new Set(labels)].join(' | ')}`);
  assert.ok(percents.some((p) => p > 0 && p < 100), `progress between 0 and 100: ${labels}`);
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'progress only grows');
  assert.equal(readFileSync(join(tree, 'bin', 'kavro'), 'utf8').startsWith('#!/bin/sh'), true);
  assert.ok(existsSync(join(tree, 'lib', 'kavro', 'filler.bin')));
  assert.deepEqual(readdirSync(installs), ['kavro'], 'nothing is left beside the install');
  assert.deepEqual(downloads(), [], 'nothing is left of the download');
  const served = (await service.log()).filter((e) => e.pathname === PACKAGE).length;
  assert.equal(served - before, 1, 'the package was downloaded once');

  step('the new engine has the capability; the new program inherited no descriptor but 0, 1 and 2');
  assert.equal(readFileSync(join(tree, ENGINE), 'utf8'), '#!/bin/sh\necho 1.0.7\n');
  assert.match(capabilities(join(tree, ENGINE)), /cap_net_admin[=+]ep/);
  const descriptors = await eventually('the new program to settle', () => {
    if (!readlinkSync(`/proc/${pid}/exe`).endsWith('/sleep')) return null;
    return readdirSync(`/proc/${pid}/fd`).map(Number).sort((a, b) => a - b);
  }, 10000);
  assert.deepEqual(descriptors, [0, 1, 2], `descriptors of the new program: ${descriptors}`);
}, {
  outputs: {
    get program() { return launched.at(-2) ?? { output: () => '' }; },
    get driver() { return launched.at(-1) ?? { output: () => '' }; },
  },
  stops: [() => launched.forEach((p) => (p.cleanup ?? p.stop)()), endpoints.fakes.stop, () => service.child.kill('SIGTERM')],
  folders: [work],
});
