import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the page in the real window, every language: update notice, settings row, dialogs, mini bar, right to left', async () => {
  const { code, output } = await runInDesktop('layout.mjs', { timeoutMs: 900000 });
  console.log(output);
  assert.equal(code, 0, output);
});
