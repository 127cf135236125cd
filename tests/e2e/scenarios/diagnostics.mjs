// "Connection diagnostics" in the real window: a click of the user (a WebDriver click, which WebKit
// takes as the user's own) puts the summary on the desktop's clipboard, where another program
// (xclip) reads it; the page says it is copied. WebKitGTK takes a write to the clipboard only while
// a click is being handled, so the page must ask for it at the click, before the native side
// answers the status that the summary holds.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { eventually, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { showSettingsIn } from '../lib/update-feed.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);

// The desktop's clipboard as another program reads it; null while nothing holds it.
function clipboardText() {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
}

// A click on the element that `expression` finds, as the user's: WebDriver's element click.
async function click(wd, expression) {
  const element = await wd.execute(`return ${expression};`);
  assert.ok(element, `nothing found by ${expression}`);
  await wd.request('POST', wd.path(`/element/${Object.values(element)[0]}/click`), {});
}

const program = await startProgram();
const driver = await startDriver(program);
await runScenario('diagnostics', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded();
  await showSettingsIn(wd, 'en');
  const row = `[...document.querySelectorAll('.settings-action-row')].find((r) => r.querySelector('strong')?.textContent === 'Connection diagnostics')`;
  await eventually('the diagnostics row', () => wd.execute(`return !!(${row});`));
  assert.equal(clipboardText(), null, 'the clipboard holds something before the copy');
  // A signed-out page that cannot reach the account service says so a moment after it starts; an
  // error stands before a notice, so it is put away first.
  const notice = `document.querySelector('.notice')`;
  if (await eventually('a start-up error', () => wd.execute(`return !!${notice};`), 5000).catch(() => false)) {
    await click(wd, `${notice}.querySelector('button')`);
  }

  step('a click on "Connection diagnostics" puts the summary on the clipboard');
  await click(wd, row);
  const copied = await eventually('the summary on the clipboard', () => clipboardText(), 15000, 200);
  const summary = JSON.parse(copied);
  assert.deepEqual(Object.keys(summary), [
    'generatedAt',
    'appVersion',
    'platform',
    'tunnelMode',
    'connectionPhase',
    'coreRunning',
    'smartSplit',
    'lastLineMeasurement',
    'downloadMeasurements',
  ]);
  // The status came from the running program: not connected, its engine stopped.
  assert.deepEqual(
    { platform: summary.platform, connectionPhase: summary.connectionPhase, coreRunning: summary.coreRunning },
    { platform: 'Linux', connectionPhase: 'idle', coreRunning: false },
  );
  assert.match(copied, /^\{\n {2}"generatedAt": /);

  step('the page says so, and shows no error');
  const shown = await eventually('the notice', () =>
    wd.execute(`const n = ${notice}; return n ? { text: n.textContent, error: n.classList.contains('notice-error') } : null;`),
  );
  assert.deepEqual(shown, { text: 'Diagnostic summary copied without account, subscription or node configuration.×', error: false });
}, {
  outputs: { program, driver },
  stops: [driver.stop, program.cleanup],
});
