import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('importing a subscription in the window: download, parser document, storage', async () => {
  const { code, output } = await runInDesktop('subscription.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});
