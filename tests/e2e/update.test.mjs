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
