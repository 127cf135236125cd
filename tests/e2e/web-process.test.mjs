import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the window outlives its page\'s web process: the page comes back, or the window says why, and closes as the user chose', async () => {
  const { code, output } = await runInDesktop('web-process.mjs', { timeoutMs: 600000 });
  console.log(output);
  assert.equal(code, 0, output);
});
