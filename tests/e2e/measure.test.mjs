import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInDesktop } from './lib/desktop.mjs';

test('the batch latency test in the window: tiko.pingNodes and its progress events', async () => {
  const { code, output } = await runInDesktop('measure.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});

test('a quit during a speed test in the window: the speed test stops, the mode asked for behind it is saved', async () => {
  const { code, output } = await runInDesktop('measure-quit.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});

test("the tray's Quit during a latency batch in the window: the program ends with 0 and leaves nothing", async () => {
  const { code, output } = await runInDesktop('tray-quit.mjs');
  console.log(output);
  assert.equal(code, 0, output);
});
