import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test("an agent changes the connection while the window is open: the page follows and leaves the agent's changes done", async () => {
  const { code, output } = await runInDesktop('agent-changes.mjs', { timeoutMs: 600000 });
  console.log(output);
  assert.equal(code, 0, output);
});
