import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the window: documents, commands, shell operations, close request, mini mode, exit', async () => {
  const { code, output } = await runInDesktop('window.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});
