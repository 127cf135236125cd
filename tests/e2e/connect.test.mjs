import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the connection in the window: connect, status, disconnect, exit', async () => {
  const { code, output } = await runInDesktop('connect.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});

test('server names with lone surrogate halves: latency batch, connection test and connect answer as for clean names', async () => {
  const { code, output } = await runInDesktop('server-names.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});
