// A quit during a speed test, in the real window: the download the page asked to measure is held by
// the download endpoint, the page asks for a change of mode (which waits behind the speed test for
// the connection) and then quits. The quit stops the speed test, so the change of mode is saved
// and the program ends with 0, well before the held download would have let go; the next start
// reads the mode asked for.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startEndpointsFile } from '../lib/endpoints.mjs';
import { startInvoke } from '../lib/invoke.mjs';
import { buildDir, eventually, sleep, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { newUser } from '../lib/user.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);
const HELD_MS = 20000;

const { work, user } = newUser('measure-quit');
const endpoints = await startEndpointsFile(work);
const programEnv = {
  ...user,
  KAVRO_RESOURCE_DIR: join(buildDir, 'resources'),
  KAVRO_ENDPOINTS: endpoints.file,
  KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
};
const program = await startProgram({ env: programEnv });
const driver = await startDriver(program);
await runScenario('measure-quit', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded();
  assert.equal((await wd.value('window.tiko.getTunnelMode()')).preferredMode, 'tun');

  step(`a speed test whose download the endpoint holds ${HELD_MS / 1000} s`);
  await endpoints.fakes.addFault({ path: '/__down', delayMs: HELD_MS, times: 1 });
  await wd.execute(`window.__speed = window.tiko.measureDownload().then(
    (value) => ({ value }), (error) => ({ error: String(error) })); return true;`);
  await eventually('the download to be asked for', async () => (await endpoints.fakes.requestLog('/__down')).length === 1);

  step('a change of mode behind it, then the quit from the page');
  await wd.execute(`window.__mode = window.tiko.setTunnelMode('proxy').then(
    (value) => ({ value }), (error) => ({ error: String(error) })); return true;`);
  // Answered after the change of mode was taken: the page's calls are served in their order.
  await wd.settle('window.tiko.getTunnelMode()');
  const quitAt = Date.now();
  await wd.execute('window.tiko.exit(); return true;').catch(() => {});
  const exit = await Promise.race([program.exited, sleep(60000).then(() => 'timeout')]);
  const seconds = (Date.now() - quitAt) / 1000;
  console.log(`  the program ended ${seconds.toFixed(2)} s after the quit: ${JSON.stringify(exit)}`);
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.ok(seconds * 1000 < HELD_MS, `the quit waited for the held download (${seconds} s)`);

  step('the next start reads the mode asked for');
  const next = startInvoke({ env: programEnv });
  try {
    assert.equal((await next.call('get_tunnel_mode')).preferredMode, 'proxy');
  } finally {
    assert.equal((await next.close()).code, 0);
  }
}, {
  outputs: { program, driver },
  stops: [driver.stop, program.cleanup, endpoints.fakes.stop],
  folders: [work],
});
