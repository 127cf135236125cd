import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the tray: no host, a host that comes later or leaves, tooltip, icon, menu, left click, relabelling, show and quit', async () => {
  const { code, output } = await runInDesktop('tray.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});
