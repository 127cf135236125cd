import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('"Connection diagnostics" in the window: the summary reaches the desktop clipboard at a click', async () => {
  const { code, output } = await runInDesktop('diagnostics.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});
