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

test('quitting during a download, by SIGTERM, exit_app or the tray, with or without the automation session, ends with 0 and leaves nothing', async () => {
  const { code, output } = await runInDesktop('update-quit.mjs', { timeoutMs: 420000 });
  console.log(output);
  assert.equal(code, 0, output);
});
