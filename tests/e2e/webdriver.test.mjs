// The harness's own WebDriver client (lib/webdriver.mjs) against a fake driver that is as slow as a
// busy machine makes WebKitWebDriver: whatever the driver's pace, the client ends with the one
// session the driver made and runs a test in it; a driver that holds a session the client never
// received, or makes none within the start's bound, fails the start with a message that says so.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startFakeWebDriver } from './lib/fake-webdriver.mjs';
import { WebDriver } from './lib/webdriver.mjs';

// Each call's client time-out is far below the time the driver takes to make a session.
const CALL_MS = 300;

const CASES = [
  {
    what: 'a session slower to make than a call may take',
    driver: { sessionDelayMs: 5 * CALL_MS },
    requests: ['made'],
  },
  {
    what: 'refused at once until the program listens, then slow to make',
    driver: { refuseFirst: 3, sessionDelayMs: 5 * CALL_MS },
    requests: ['refused: not listening', 'refused: not listening', 'refused: not listening', 'made'],
  },
  {
    what: 'a session that someone else holds',
    driver: { taken: true },
    requests: ['refused: taken'],
    fails: /the driver holds a session that this client never received/,
  },
  {
    what: 'a session not made within the start',
    driver: { sessionDelayMs: 10 * CALL_MS },
    startMs: 3 * CALL_MS,
    requests: ['under way'],
    fails: /a session with the program: none within 0\.9 s \(request 1/,
  },
];

for (const c of CASES) {
  test(`the harness's session start: ${c.what}`, async () => {
    const driver = await startFakeWebDriver(c.driver);
    try {
      const wd = new WebDriver(driver.port, { callMs: CALL_MS, startMs: c.startMs ?? 60000 });
      if (c.fails) {
        await assert.rejects(wd.start(), c.fails);
        assert.equal(wd.session, null);
        assert.deepEqual(driver.requests(), c.requests);
        return;
      }
      assert.deepEqual(await wd.start(), { browserName: 'fake' });
      assert.deepEqual(driver.sessions(), ['session-1']);
      assert.equal(wd.session, 'session-1');
      assert.deepEqual(driver.requests(), c.requests);
      // The test begins in that session.
      assert.equal(await wd.execute('return arguments[0] + arguments[1];', 40, 2), 42);
    } finally {
      await driver.stop();
    }
  });
}
