import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('page reloads while answers are owed: the program lives on and the new page gets its own answers', async () => {
  const { code, output } = await runInDesktop('reload.mjs', { timeoutMs: 600000 });
  console.log(output);
  assert.equal(code, 0, output);
});
