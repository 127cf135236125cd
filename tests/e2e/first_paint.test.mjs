import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the first paint: said once when asked, and a picture taken then shows the page', async () => {
  const { code, output } = await runInDesktop('first_paint.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});
