import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the update: found by the settings row, downloaded with progress, installed and restarted into', async () => {
  const { code, output } = await runInDesktop('update.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});

test('update downloads that cannot finish end, say why, leave nothing and can be tried again at once', async () => {
  const { code, output } = await runInDesktop('update-limits.mjs', { timeoutMs: 600000 });
  console.log(output);
  assert.equal(code, 0, output);
});

test('quitting during a download or as it installs, by SIGTERM, exit_app or the tray, with or without the automation session, ends with 0, starts nothing and leaves nothing', async () => {
  const { code, output } = await runInDesktop('update-quit.mjs', { timeoutMs: 720000 });
  console.log(output);
  assert.equal(code, 0, output);
});

test('a download that goes on from what an earlier attempt kept shows the percentage it goes on from', async () => {
  const { code, output } = await runInDesktop('update-resume.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});

test('redirects the updater refuses, to an address with bytes that are not UTF-8 or a plain one, reject the page\'s call with their text and leave the row able to try again', async () => {
  const { code, output } = await runInDesktop('update-redirects.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});
