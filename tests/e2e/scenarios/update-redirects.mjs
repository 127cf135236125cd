// Redirects the updater refuses, through the real window and the real updater: the feed, and then
// the package, redirect to a plain-HTTP address, once one whose Location holds bytes that are not
// UTF-8 (a Latin-1 address) and once a plain one. The refusal quotes the address, and either way
// the page's call rejects with that text (bytes that are not UTF-8 shown as U+FFFD), never
// resolves: the settings row says why the check failed and offers "Retry"; after a refused
// download the row says why and can be pressed again, and the update notice offers "Retry".
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { eventually } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import {
  PACKAGE,
  launchInstalled,
  pressUpdateRow,
  readUpdateRow,
  showSettingsIn,
  stageUpdate,
  updatingProgramEnv,
} from '../lib/update-feed.mjs';

const step = (text) => console.log(`- ${text}`);
const { work, tree, temp, endpoints, service } = await stageUpdate('update-redirects', { fillerBytes: 64 * 1024 });
const env = updatingProgramEnv(work, endpoints, join(work, 'started.txt'), temp);
const launched = [];

// The fake service writes a header's characters as bytes (Latin-1): é and ÿ go out as 0xE9 and
// 0xFF, which no UTF-8 text holds.
const addresses = [
  { what: 'a Location with bytes that are not UTF-8', location: 'http://127.0.0.1/caf\u00e9-\u00ff', quoted: 'http://127.0.0.1/caf\ufffd-\ufffd' },
  { what: 'a plain Location', location: 'http://127.0.0.1/plain', quoted: 'http://127.0.0.1/plain' },
];
const redirect = (path, location) => ({ path, status: 302, headers: { location } });
const checkFailure = (quoted) => `无法从 ${service.url('/latest.json')} 获取更新信息：服务器跳转到了非 HTTPS 地址：${quoted}`;
const downloadFailure = (quoted) => `无法下载更新：服务器跳转到了非 HTTPS 地址：${quoted}`;

await runScenario('update-redirects', async () => {
  // The quiet check after the start meets the first refusal already.
  await service.fault(redirect('/latest.json', addresses[0].location));
  const { wd } = await launchInstalled(join(tree, 'bin', 'kavro'), env, launched);
  await showSettingsIn(wd, 'en');
  const row = () => readUpdateRow(wd);
  const plugin = (name, args) => wd.settle(`window.__KAVRO_SHELL__.plugin(${JSON.stringify(name)}, ${JSON.stringify(args)})`);
  const notice = () =>
    wd.execute(`const b = document.querySelector('.app-update-action'); return b ? { label: b.textContent, disabled: b.disabled } : null;`);

  step('the quiet check refused a redirect: the row offers Retry');
  const quiet = await eventually('the quiet check', async () => ((await row())?.status === 'Retry' ? row() : null), 20000);
  assert.deepEqual(quiet, { status: 'Retry', line: 'Current version v1.0.6', disabled: false });

  for (const { what, location, quoted } of addresses) {
    step(`the check, redirected to ${what}: the call rejects with the refusal, the row says it and offers Retry`);
    await service.clearFaults();
    await service.fault(redirect('/latest.json', location));
    assert.deepEqual(await plugin('plugin:updater|check', { timeout: 15000 }), { error: checkFailure(quoted) });
    await pressUpdateRow(wd);
    const failed = await eventually('the check to fail', async () => {
      const r = await row();
      return r?.status === 'Retry' && r.line.includes(quoted) ? r : null;
    }, 20000);
    assert.deepEqual(failed, {
      status: 'Retry',
      line: `Current version v1.0.6 · Could not get the update information from ${service.url('/latest.json')}: The server redirected to an address that is not HTTPS: ${quoted}`,
      disabled: false,
    });
  }

  await service.clearFaults();
  await pressUpdateRow(wd);
  await eventually('the update', async () => (await row())?.status === 'Update & restart', 20000);

  for (const { what, location, quoted } of addresses) {
    step(`the download, redirected to ${what}: the call rejects with the refusal, the row and the notice can try again`);
    await service.clearFaults();
    await service.fault(redirect(PACKAGE, location));
    const found = await plugin('plugin:updater|check', { timeout: 15000 });
    assert.equal(found.ok?.version, '1.0.7', JSON.stringify(found));
    assert.deepEqual(await plugin('plugin:updater|download_and_install', { rid: found.ok.rid, timeout: 120000, restart: true }), {
      error: downloadFailure(quoted),
    });
    await plugin('plugin:resources|close', { rid: found.ok.rid });

    await pressUpdateRow(wd);
    const failed = await eventually('the download to fail', async () => {
      const r = await row();
      return r?.status === 'Update & restart' && r.line.includes(quoted) ? r : null;
    }, 30000);
    assert.deepEqual(failed, {
      status: 'Update & restart',
      line: `Current version v1.0.6 · Could not download the update: The server redirected to an address that is not HTTPS: ${quoted}`,
      disabled: false,
    });
    assert.deepEqual(await notice(), { label: 'Retry', disabled: false });
  }
}, {
  outputs: {
    get program() { return launched.at(-2) ?? { output: () => '' }; },
    get driver() { return launched.at(-1) ?? { output: () => '' }; },
  },
  stops: [() => launched.forEach((p) => (p.cleanup ?? p.stop)()), endpoints.fakes.stop, () => service.child.kill('SIGTERM')],
  folders: [work],
});
