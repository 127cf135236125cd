import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the update: found by the settings row, downloaded with progress, installed and restarted into', async () => {
  const { code, output } = await runInDesktop('update.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});
