// What the whole-program update scenarios share: the fake update service as a child process with
// its control interface, an endpoints file that points the program's updater at it (with the
// feed's key and both test CAs), and the settings page's update row.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startEndpointsFile } from './endpoints.mjs';
import { buildDir, repoRoot } from './paths.mjs';
import { eventually, startDriver, startProgram } from './program.mjs';
import { WebDriver } from './webdriver.mjs';

// The fake update service serving the files of `feed`.
export async function startUpdateService(feed) {
  const child = spawn(process.execPath, [join(repoRoot, 'tests/fakes/update/server.js'), '--root', feed], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the fake update service ended with ${code}`)));
  });
  const info = JSON.parse(line);
  const url = (path) => `https://localhost:${info.https}${path}`;
  const ca = readFileSync(info.ca);
  const control = (method, path, body) =>
    new Promise((resolve, reject) => {
      const request = httpsRequest(url(path), { method, ca, timeout: 10000 }, (response) => {
        let text = '';
        response.on('data', (d) => (text += d));
        response.on('end', () => (response.statusCode === 200 ? resolve(text) : reject(new Error(`${path}: ${response.statusCode}`))));
      });
      request.on('error', reject);
      request.end(body === undefined ? undefined : JSON.stringify(body));
    });
  return {
    ...info,
    child,
    url,
    fault: (body) => control('POST', '/__control/faults', body),
    clearFaults: () => control('DELETE', '/__control/faults'),
    log: async () => JSON.parse(await control('GET', '/__control/log')),
  };
}

// The package the staged feed offers.
export const PACKAGE = '/kavro-1.0.7-linux-x86_64.tar.gz';

// A scenario's folder `work` with: the program as version 1.0.6 in an install tree of its own
// (`tree`), which updates may replace; the user's config folder and a temporary folder (`temp`);
// and the fake update service offering version 1.0.7 (`next`: a program running `nextProgram`
// beside `fillerBytes` random bytes that do not compress), built and signed by
// scripts/make-update-package with a key made here, with the endpoints that point the program at it.
export async function stageUpdate(name, { fillerBytes, nextProgram = '#!/bin/sh\nexec sleep 600\n' }) {
  const work = mkdtempSync(join(tmpdir(), `kavro-e2e-${name}-`));
  const feed = join(work, 'feed');
  const tree = join(work, 'installs', 'kavro');
  const temp = join(work, 'tmp');
  for (const dir of [feed, join(work, 'config'), temp]) mkdirSync(dir, { recursive: true });
  makeInstallTree(tree);

  const next = join(work, 'next');
  mkdirSync(join(next, 'bin'), { recursive: true });
  mkdirSync(join(next, 'lib', 'kavro'), { recursive: true });
  writeFileSync(join(next, 'bin', 'kavro'), nextProgram);
  chmodSync(join(next, 'bin', 'kavro'), 0o755);
  writeFileSync(join(next, 'lib', 'kavro', 'filler.bin'), randomBytes(fillerBytes));

  execFileSync('minisign', ['-G', '-f', '-W', '-p', join(work, 'feed.pub'), '-s', join(work, 'feed.key')], { stdio: 'ignore' });
  const service = await startUpdateService(feed);
  const endpoints = await startFeedEndpoints(work, service, join(work, 'feed.pub'));
  execFileSync(join(repoRoot, 'scripts/make-update-package'), [
    '--tree', next, '--version', '1.0.7', '--key', join(work, 'feed.key'), '--base-url', service.url('/'), '--out', feed,
  ], { stdio: 'ignore' });
  return { work, feed, tree, temp, next, service, endpoints };
}

// The program as version 1.0.6 in the install tree `tree`, in place of whatever the tree held.
export function makeInstallTree(tree) {
  rmSync(tree, { recursive: true, force: true });
  mkdirSync(join(tree, 'bin'), { recursive: true });
  copyFileSync(join(buildDir, 'kavro'), join(tree, 'bin', 'kavro'));
  chmodSync(join(tree, 'bin', 'kavro'), 0o755);
  writeFileSync(join(tree, '.kavro-install-tree'), 'KAVRO 1.0.6\n');
}

// The fake endpoints for every public endpoint, and the updater's endpoints and key from the feed:
// the first endpoint has no manifest, so the feed falls back to the second ("/latest.json").
export async function startFeedEndpoints(work, service, publicKeyFile) {
  const endpoints = await startEndpointsFile(work);
  const table = JSON.parse(readFileSync(endpoints.file, 'utf8'));
  const bundle = join(work, 'cas.pem');
  // The program trusts both test CAs for this run.
  writeFileSync(bundle, readFileSync(table.extraCaFile, 'utf8') + readFileSync(service.ca, 'utf8'));
  writeFileSync(endpoints.file, JSON.stringify({
    ...table,
    extraCaFile: bundle,
    updaterEndpoints: [service.url('/first/latest.json'), service.url('/latest.json')],
    updaterPubkey: Buffer.from(readFileSync(publicKeyFile, 'utf8')).toString('base64'),
  }));
  return endpoints;
}

// The environment of a program that updates from the feed: its folders in `work`, the feed's
// endpoints file, the file the next version writes when it starts (`mark`), and its temporary
// folder, where the downloads go (`tmp`).
export const updatingProgramEnv = (work, endpoints, mark, tmp) => ({
  XDG_CONFIG_HOME: join(work, 'config'),
  XDG_DATA_HOME: join(work, 'data'),
  KAVRO_RUNTIME_BASE: join(work, 'var-lib'),
  GSETTINGS_BACKEND: 'keyfile',
  KAVRO_RESOURCE_DIR: join(buildDir, 'resources'),
  KAVRO_ENDPOINTS: endpoints.file,
  KAVRO_E2E_UPDATE_MARK: mark,
  TMPDIR: tmp,
});

// The settings page's update row: the one whose line names the running version.
export const UPDATE_ROW = `[...document.querySelectorAll('.settings-action-row')].find((r) => r.querySelector('small')?.textContent.includes('v1.0.6'))`;

export const readUpdateRow = (wd) =>
  wd.execute(`const r = ${UPDATE_ROW}; return r ? { status: r.querySelector('em').textContent, line: r.querySelector('small').textContent, disabled: r.disabled === true } : null;`);

export const pressUpdateRow = (wd) => wd.execute(`${UPDATE_ROW}.click(); return true;`);

// The page reloaded in the language `code`, on its settings page.
export async function showSettingsIn(wd, code) {
  await wd.execute(`window.__before = true; localStorage.setItem('tiko.language', arguments[0]); location.reload(); return true;`, code);
  await eventually('the settings page', () =>
    wd.execute(`const b = !window.__before && document.querySelector('.bottom-nav button:nth-of-type(3)');
      if (b) b.click(); return !!b;`),
  );
}

// The program of an install tree started with `env` and its window driven; the processes go into
// `launched`, for the scenario's output and clean-up.
export async function launchInstalled(program, env, launched) {
  const started = await startProgram({ path: program, env });
  const driver = await startDriver(started);
  launched.push(started, driver);
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded();
  return { program: started, driver, wd };
}
