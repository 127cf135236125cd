import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the program on a desktop: a steady connection, a single instance, signals to end', async () => {
  const { code, output } = await runInDesktop('lifecycle.mjs', { timeoutMs: 900000 });
  console.log(output);
  assert.equal(code, 0, output);
});
