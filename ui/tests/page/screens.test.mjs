// The connection screens in Chromium with the stub desktop shell: the stage through a connection
// and a cancel, the route menu with a speed test, what a notice and a reload of the subscription
// draw again, mini mode, the close flow, the settings page with its sheets and the subscription
// panel. Screenshots of the main screens go to artifacts/.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, settled, WINDOW } from './lib/browser.mjs';
import { builtPages, repoRoot } from './lib/build.mjs';
import { serveDirectory } from './lib/static.mjs';
import { installStubHost } from './lib/stubHost.mjs';

const ARTIFACTS = join(repoRoot, 'artifacts');
let site;
let browser;

before(async () => {
  site = await serveDirectory((await builtPages()).product);
  browser = await launchBrowser();
  mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  await browser?.close();
  await site?.close();
});

const NODES = [
  { id: 'direct:tokyo', name: '🇯🇵 日本 东京 01', region: 'JP' },
  { id: 'direct:ohio', name: 'US Ohio 02', region: 'US' },
  { id: 'direct:paris', name: 'France Paris 03', region: 'FR' },
];
const VIEW = {
  configured: true,
  url: 'https://sub.test/link',
  host: 'sub.test',
  updatedAt: new Date().toISOString(),
  nodes: NODES,
  traffic: { uploadBytes: 1073741824, downloadBytes: 2147483648, totalBytes: 107374182400 },
  expireAt: Math.floor(Date.now() / 1000) + 20 * 86400,
};

const BASE_ANSWERS = {
  get_api_base_url: { ok: 'https://svc.test/tiko-api' },
  get_subscription: { ok: VIEW },
  get_vpn_status: { ok: { connected: false, mode: null } },
  get_startup_enabled: { ok: false },
  get_tunnel_mode: { ok: { platform: 'windows', preferredMode: 'tun', activeMode: null, tunHelperInstalled: true } },
  get_adblock_settings: { ok: { enabled: false, allowlist: ['example.com'], ruleCount: 1234 } },
  get_session: { ok: null },
  disconnect: { ok: { ok: true } },
  set_mini_mode: { ok: null },
  'plugin:window|set_always_on_top': { ok: null },
};

async function openPage({ answers = {}, storage = {}, locale = 'en-US', viewport = WINDOW, query = '', init = null, clock = false } = {}) {
  const context = await browser.newContext({ viewport, locale, reducedMotion: 'reduce' });
  // The page's timers then run only as the test moves the clock.
  if (clock) await context.clock.install();
  await context.addInitScript(installStubHost, { answers: { ...BASE_ANSWERS, ...answers } });
  if (init) await context.addInitScript(init);
  await context.addInitScript((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${site.url}/${query}`);
  return { context, page, errors };
}

const commands = (page, name) => page.evaluate((n) => window.__stubHost.commands(n), name);
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const phase = (page) => page.$eval('.stage', (e) => e.getAttribute('data-phase'));
const waitPhase = (page, value) =>
  page.waitForFunction((v) => document.querySelector('.stage')?.getAttribute('data-phase') === v, value);

async function shot(page, name) {
  await settled(page);
  await page.screenshot({ path: join(ARTIFACTS, name) });
}

describe('the connection stage', () => {
  test('idle, connecting and connected, with the connect arguments and a screenshot of each look', async () => {
    const { context, page, errors } = await openPage({
      answers: { connect: { defer: true } },
      storage: { 'tiko.chainExitNodeId': 'direct:paris' },
    });
    await page.waitForSelector('.route-name');
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Japan Tokyo 1');
    assert.equal(await phase(page), 'idle');
    assert.equal(await text(page, '.stage-title'), 'Not connected');
    assert.equal(await text(page, '.stage-sub'), 'Tap to connect');
    assert.equal(await text(page, '.dock-plan strong'), 'Signed out');
    await shot(page, 'page-connection-idle-380x690.png');

    await page.click('.orb');
    await waitPhase(page, 'connecting');
    assert.equal(await text(page, '.stage-sub'), 'Building tunnel · Tap again to cancel');
    assert.equal(await page.getAttribute('.orb', 'aria-label'), 'Cancel connection');
    assert.deepEqual(await commands(page, 'connect'), [
      { nodeId: 'direct:tokyo', smartSplit: true, token: null, nodes: [], chainNodeId: 'direct:paris' },
    ]);
    await page.evaluate(() => window.__stubHost.release('connect', { ok: true, message: 'VPN 已连接。', mode: 'tun' }));
    await waitPhase(page, 'connected');
    assert.equal(await text(page, '.stage-title'), 'Protected');
    await page.waitForFunction(() => /^00:0[1-9]$/.test(document.querySelector('.stage-timer')?.textContent ?? ''));
    assert.deepEqual(await page.$eval('.stage', (e) => getComputedStyle(e.querySelector('.orb')).color), 'rgb(255, 255, 255)');
    await shot(page, 'page-connection-connected-380x690.png');

    await page.click('.orb');
    await waitPhase(page, 'idle');
    assert.equal((await commands(page, 'disconnect')).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a second press cancels: "canceling" then idle with the action label', async () => {
    // The cancel's disconnect is held: "canceling" lasts until the test answers it.
    const { context, page } = await openPage({ answers: { connect: { defer: true }, disconnect: { defer: true } } });
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Japan Tokyo 1');
    await page.click('.orb');
    await waitPhase(page, 'connecting');
    await page.click('.orb');
    await waitPhase(page, 'canceling');
    assert.equal(await text(page, '.stage-title'), 'Canceling');
    assert.deepEqual(await commands(page, 'disconnect'), [{}]);
    await page.evaluate(() => window.__stubHost.release('disconnect', { ok: true }));
    // The action label stands for a while after the cancel: read together with the phase.
    await page.waitForFunction(
      () =>
        document.querySelector('.stage')?.getAttribute('data-phase') === 'idle' &&
        document.querySelector('.stage-sub')?.textContent === 'Canceled',
    );
    await page.evaluate(() => window.__stubHost.release('connect', { ok: false, cancelled: true, message: '已取消连接。' }));
    await page.waitForTimeout(100);
    assert.equal(await phase(page), 'idle');
    assert.equal(await page.$('.notice'), null);
    await context.close();
  });

  test('a failed connect shows the native sentence on the error line', async () => {
    const { context, page } = await openPage({ answers: { connect: { error: '无法启动代理引擎。' } } });
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Japan Tokyo 1');
    await page.click('.orb');
    await waitPhase(page, 'failed');
    assert.equal(await text(page, '.notice.notice-error span'), '无法启动代理引擎。');
    assert.equal(await text(page, '.stage-title'), 'Not connected');
    assert.equal(await text(page, '.stage-sub'), 'Tap to try again');
    await context.close();
  });
});

// Records which components React draws in each commit, through the hook its developer tools use.
// A component is named by where its first element lies: the route row it is in ("row NAME"), the
// speed-test count ("count"), else its element's class; one that draws nothing is "(empty)".
function recordDrawing() {
  const commits = [];
  const PERFORMED_WORK = 1;
  const firstElement = (fiber) => {
    for (let f = fiber.child; f; f = f.child) if (typeof f.type === 'string') return f.stateNode;
    return null;
  };
  const landmark = (element) => {
    if (!element) return '(empty)';
    const row = element.closest('.location-option');
    if (row) return `row ${row.querySelector('.location-option-name')?.textContent}`;
    if (element.closest('.location-ping-button')) return 'count';
    return `${element.tagName.toLowerCase()}.${element.getAttribute('class') ?? ''}`;
  };
  // A subtree whose children were not cloned in this commit was not visited at all.
  const drawn = (fiber, out) => {
    for (let f = fiber; f; f = f.sibling) {
      if (typeof f.type === 'function' && f.flags & PERFORMED_WORK) out.add(landmark(firstElement(f)));
      if (!f.alternate || f.child !== f.alternate.child) drawn(f.child, out);
    }
    return out;
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    checkDCE() {},
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot: (_id, root) => commits.push(drawn(root.current.child, new Set())),
  };
  window.__drawing = { take: () => [...new Set(commits.splice(0).flatMap((c) => [...c]))].sort() };
}

describe('the route menu', () => {
  test('with 500 servers draws the rows in view, and the rest as it scrolls', async () => {
    const many = Array.from({ length: 500 }, (_, i) => ({ id: `direct:s${i}`, name: `Server ${i}`, region: 'SG' }));
    const { context, page } = await openPage({ answers: { get_subscription: { ok: { ...VIEW, nodes: many } } } });
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Server 0');
    await page.click('.location-select-trigger');
    await page.waitForSelector('.location-options');
    const drawn = () => page.$$eval('.location-option-name', (els) => els.map((e) => e.textContent));
    const first = await drawn();
    assert.deepEqual(first.slice(0, 3), ['Auto select', 'Server 0', 'Server 1']);
    assert.ok(first.length < 60, `${first.length} rows drawn`);
    // The list is as long as all its rows: scrolled to the end, the last ones are drawn.
    await page.$eval('.location-options', (menu) => (menu.scrollTop = menu.scrollHeight));
    await page.waitForFunction(() => [...document.querySelectorAll('.location-option-name')].some((e) => e.textContent === 'Server 499'));
    // Drawing the last rows corrects the room kept for the undrawn ones, and the list settles at its
    // end a frame later: the last row then lies inside the list.
    await page.waitForFunction(() => {
      const menu = document.querySelector('.location-options');
      const row = [...menu.querySelectorAll('.location-option')].at(-1).getBoundingClientRect();
      const box = menu.getBoundingClientRect();
      return row.bottom <= box.bottom && row.top >= box.top;
    });
    await page.click('.location-option:has-text("Server 499")');
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Server 499');
    await context.close();
  });

  test('a progress event over 500 servers draws again only the row it reports and the count', async () => {
    const many = Array.from({ length: 500 }, (_, i) => ({ id: `direct:s${i}`, name: `Server ${i}`, region: 'SG' }));
    const { context, page } = await openPage({
      answers: { get_subscription: { ok: { ...VIEW, nodes: many } }, ping_nodes: { defer: true } },
      init: recordDrawing,
    });
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Server 0');
    await page.click('.location-select-trigger');
    await page.click('.location-ping-button');
    const [{ runId }] = await commands(page, 'ping_nodes');
    // The speed test's notice goes 2.8 s after it came, and the notice bar draws again then: the
    // reports begin once it has gone, so that none of them meets it.
    await page.waitForSelector('.notice', { state: 'detached' });
    // Two frames after the count shows `done`, everything the event changed is drawn.
    const report = async (nodeId, latencyMs, done) => {
      await page.evaluate(() => window.__drawing.take());
      await page.evaluate((event) => window.__stubHost.emit('node-ping-progress', event), { runId, nodeId, latencyMs });
      await page.waitForFunction((n) => document.querySelector('.location-ping-button').textContent === `Testing ${n}/500`, done);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      return page.evaluate(() => window.__drawing.take());
    };
    const badge = (name) =>
      page.$eval(`.location-option:has(.location-option-name:text-is("${name}")) .location-option-latency`, (e) => e.textContent);

    // The first answer is also the fastest: the automatic row shows it.
    const first = await report('direct:s3', 80, 1);
    assert.ok(['count', 'row Auto select', 'row Server 3'].every((d) => first.includes(d)), first.join(', '));
    // A slower one changes its own row and the count, nothing else.
    assert.deepEqual(await report('direct:s4', 120, 2), ['count', 'row Server 4']);
    assert.equal(await badge('Server 4'), '120 ms');
    assert.equal(await badge('Server 5'), 'Testing…');
    assert.equal(await badge('Auto select'), '80 ms');
    // The route the stage shows (the first, now also the fastest) reaches the stage.
    assert.ok((await report('direct:s0', 60, 3)).includes('row Server 0'));
    assert.equal(await text(page, '.route-latency'), '60 ms');
    assert.equal(await badge('Auto select'), '60 ms');
    await context.close();
  });

  test('opens above the pill, runs a speed test with progress and switches the route', async () => {
    const { context, page } = await openPage({ answers: { ping_nodes: { defer: true } } });
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Japan Tokyo 1');
    await page.click('.location-select-trigger');
    await page.waitForSelector('.location-options');
    await settled(page);
    const layout = await page.evaluate(() => {
      const menu = document.querySelector('.location-options').getBoundingClientRect();
      const trigger = document.querySelector('.location-select-trigger').getBoundingClientRect();
      return {
        above: document.querySelector('.location-options').classList.contains('opens-above'),
        // Boxes fall on fractional pixels: the 6-pixel gap is measured to the nearest pixel.
        gap: Math.abs(trigger.top - menu.bottom - 6) <= 1 ? 6 : trigger.top - menu.bottom,
        right: Math.round(trigger.right - menu.right),
      };
    });
    assert.deepEqual(layout, { above: true, gap: 6, right: 0 });
    const options = await page.$$eval('.location-option', (els) => els.map((e) => e.querySelector('.location-option-name').textContent));
    assert.deepEqual(options, ['Auto select', 'Japan Tokyo 1', 'US Ohio 2', 'France Paris 3']);

    await page.click('.location-ping-button');
    const [ping] = await commands(page, 'ping_nodes');
    assert.deepEqual(ping.nodeIds, ['direct:tokyo', 'direct:ohio', 'direct:paris']);
    assert.equal(await text(page, '.location-ping-button'), 'Testing 0/3');
    await page.evaluate((runId) => {
      window.__stubHost.emit('node-ping-progress', { runId: 'stale', nodeId: 'direct:tokyo', latencyMs: 1 });
      window.__stubHost.emit('node-ping-progress', { runId, nodeId: 'direct:ohio', latencyMs: 180 });
    }, ping.runId);
    await page.waitForFunction(() => document.querySelector('.location-ping-button').textContent === 'Testing 1/3');
    const badges = await page.$$eval('.location-option', (els) =>
      els.map((e) => e.querySelector('.location-option-latency')?.className ?? ''),
    );
    assert.deepEqual(badges, ['location-option-latency is-fast', 'location-option-latency is-testing', 'location-option-latency is-fast', 'location-option-latency is-testing']);
    await page.evaluate(() =>
      window.__stubHost.release('ping_nodes', { results: { 'direct:tokyo': null, 'direct:ohio': 181, 'direct:paris': 95 } }),
    );
    await page.waitForFunction(() => document.querySelector('.notice span')?.textContent?.startsWith('⚡'));
    assert.equal(await text(page, '.notice span'), '⚡ Selected fastest route: France Paris 03 (95 ms)');
    assert.equal(await text(page, '.route-name'), 'France Paris 3');
    assert.equal(await text(page, '.location-option.is-active .location-option-name'), 'France Paris 3');
    const after = await page.$$eval('.location-option-latency', (els) => els.map((e) => [e.textContent, e.className]));
    assert.deepEqual(after, [
      ['95 ms', 'location-option-latency is-fast'],
      ['Timeout', 'location-option-latency is-timeout'],
      ['181 ms', 'location-option-latency'],
      ['95 ms', 'location-option-latency is-fast'],
    ]);

    await page.click('.location-option:has-text("US Ohio 2")');
    await page.waitForSelector('.location-options', { state: 'detached' });
    assert.equal(await text(page, '.route-name'), 'US Ohio 2');
    // The notice names the route as the list shows it.
    assert.equal(await text(page, '.notice span'), 'Selected US Ohio 2. Press the power button to connect.');

    await page.click('.location-select-trigger');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.location-options', { state: 'detached' });
    await context.close();
  });
});

describe('what a change draws again', () => {
  test("a speed test's notice draws again, as it comes and as it expires, only the notice bar of the window", async () => {
    const { context, page } = await openPage({ answers: { ping_nodes: { defer: true } }, init: recordDrawing, clock: true });
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Japan Tokyo 1');
    // The start-up's own timers (the update check among them) run, and the page's clock then holds
    // still: the notice goes only as the test moves the clock, and nothing else changes meanwhile.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 2200));
    await page.click('.location-select-trigger');
    await page.waitForSelector('.location-options');
    await page.evaluate(() => window.__drawing.take());

    await page.click('.location-ping-button');
    await page.waitForFunction(() => document.querySelector('.notice span')?.textContent === 'Testing 3 routes in parallel…');
    // A moment for what the effects of that drawing might draw after it.
    await page.waitForTimeout(50);
    // The rows now under test and the count change with it; the frame, the stage and the list do not.
    assert.deepEqual(await page.evaluate(() => window.__drawing.take()), [
      'count',
      'div.notice',
      'row France Paris 3',
      'row Japan Tokyo 1',
      'row US Ohio 2',
    ]);

    await page.clock.runFor(2800);
    await page.waitForSelector('.notice', { state: 'detached' });
    await page.waitForTimeout(50);
    // The notice bar alone, which now draws nothing.
    assert.deepEqual(await page.evaluate(() => window.__drawing.take()), ['(empty)']);
    assert.equal(await text(page, '.location-ping-button'), 'Testing 0/3');
    await context.close();
  });

  // The window as drawn: the frame's markup and the route list's, which lies on the body. Where
  // the list lies is measured as it opens, beside a trigger that may still be pressed: left aside.
  const windowDrawn = (page) =>
    page.evaluate(() => {
      const list = document.querySelector('.location-options')?.cloneNode(true);
      list?.removeAttribute('style');
      return `${document.querySelector('.app-shell').outerHTML}\n${list?.outerHTML ?? 'no route list'}`;
    });

  test('servers that the hourly reload of the subscription brings while the route list is open: the stage and the list read as on a start with them', async () => {
    const brought = {
      ...VIEW,
      // The chosen server stays, under another name: only the lists change.
      nodes: [
        { id: 'direct:tokyo', name: 'Japan Osaka 07', region: 'JP' },
        { id: 'direct:oslo', name: 'Norway Oslo 04', region: 'NO' },
      ],
    };
    const { context, page } = await openPage({ clock: true });
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Japan Tokyo 1');
    await page.click('.location-select-trigger');
    await page.waitForSelector('.location-options');
    await page.evaluate((view) => window.__stubHost.script('get_subscription', { ok: view }), brought);
    await page.clock.runFor(3_600_000);
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Japan Osaka 7');
    await settled(page);

    const fresh = await openPage({ answers: { get_subscription: { ok: brought } } });
    await fresh.page.waitForFunction(() => document.querySelector('.route-name')?.textContent === 'Japan Osaka 7');
    await fresh.page.click('.location-select-trigger');
    await fresh.page.waitForSelector('.location-options');
    await settled(fresh.page);
    assert.equal(await windowDrawn(page), await windowDrawn(fresh.page));
    await fresh.context.close();
    await context.close();
  });
});

describe('mini mode and the close flow', () => {
  test('the mini button turns the window into the bar; restore brings the frame back', async () => {
    const { context, page, errors } = await openPage();
    await page.waitForSelector('.mini-mode-control');
    await page.click('.mini-mode-control');
    await page.waitForSelector('.mini-window-shell');
    // Entering asks for the plain bar; the pointer left over the bar by the click may expand it next.
    assert.deepEqual((await commands(page, 'set_mini_mode'))[0], { mini: true, expanded: false, alwaysOnTop: false });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('is-mini-mode')), true);
    await page.click('.mini-edge-btn[aria-label="Restore full window"]');
    await page.waitForSelector('.app-shell');
    assert.deepEqual((await commands(page, 'set_mini_mode')).at(-1), { mini: false, expanded: false, alwaysOnTop: false });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the bar at its expanded size, connected, with a screenshot', async () => {
    const { context, page } = await openPage({
      viewport: { width: 222, height: 92 },
      query: '?mini=1&miniHover=1',
      answers: { get_vpn_status: { ok: { connected: true, mode: 'tun' } } },
      locale: 'zh-CN',
    });
    await page.waitForSelector('.mini-window-shell.is-connected.is-hovered');
    await page.waitForFunction(() => /^已连接 · 00:0[1-9]$/.test(document.querySelector('.mini-drawer-right')?.textContent ?? ''));
    assert.equal(await text(page, '.mini-route-name'), '日本 东京 1');
    assert.deepEqual((await commands(page, 'set_mini_mode'))[0], { mini: true, expanded: true, alwaysOnTop: false });
    const size = await page.$eval('.mini-window-shell', (e) => [e.clientWidth, e.clientHeight]);
    assert.deepEqual(size, [220, 90]);
    await shot(page, 'page-mini-bar-222x92.png');
    await context.close();
  });

  test('a stored "tray" hides the window without a dialog; otherwise the dialog asks and remembers', async () => {
    const tray = await openPage({ storage: { 'tiko.closeChoice': 'tray' }, answers: { close: { ok: null } } });
    await tray.page.waitForFunction(() => window.__stubHost.listenerCount('close-requested') === 1);
    // The window host hears the stored choice, for a close while the page cannot hear it.
    assert.deepEqual(await commands(tray.page, 'plugin:window|set_close_choice'), [{ choice: 'tray' }]);
    await tray.page.evaluate(() => window.__stubHost.emit('close-requested', null));
    await tray.page.waitForFunction(() => window.__stubHost.commands('close').length === 1);
    assert.equal(await tray.page.$('.close-dialog'), null);
    await tray.context.close();

    const { context, page } = await openPage({ storage: { 'tiko.closeChoice': 'later' }, answers: { exit_app: { ok: null } } });
    await page.click('.window-control.close');
    await page.waitForSelector('.close-dialog');
    assert.equal(await page.$eval('.close-choice.selected input', (e) => e.value), 'tray');
    await page.click('.close-choice:has(input[value="exit"])');
    await page.check('.remember-close-choice input');
    await page.click('.close-dialog .primary-button');
    await page.waitForSelector('.close-dialog', { state: 'detached' });
    assert.equal((await commands(page, 'exit_app')).length, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('tiko.closeChoice')), 'exit');
    // The host heard the stored value as it was, then the remembered one before the exit.
    assert.deepEqual(await commands(page, 'plugin:window|set_close_choice'), [{ choice: 'later' }, { choice: 'exit' }]);
    const order = await page.evaluate(() => window.__stubHost.calls.map((c) => c.name));
    assert.ok(order.lastIndexOf('plugin:window|set_close_choice') < order.indexOf('exit_app'), order.join(', '));
    await context.close();
  });

  test('without a tray host the dialog offers "Minimize" instead of the tray, and minimises', async () => {
    const { context, page } = await openPage({ answers: { get_tray_available: { ok: false }, minimize: { ok: null } } });
    await page.waitForFunction(() => window.__stubHost.commands('get_tray_available').length >= 1);
    await page.click('.window-control.close');
    await page.waitForSelector('.close-choice input[value="minimize"]');
    assert.deepEqual(await page.$$eval('.close-choice input', (all) => all.map((e) => e.value)), ['minimize', 'exit']);
    assert.doesNotMatch(await page.textContent('.close-dialog'), /Minimize to tray|最小化到托盘/);
    assert.equal(await page.$eval('.close-choice.selected input', (e) => e.value), 'minimize');
    await page.click('.close-dialog .primary-button');
    await page.waitForSelector('.close-dialog', { state: 'detached' });
    assert.equal((await commands(page, 'minimize')).length, 1);
    assert.equal((await commands(page, 'close')).length, 0);
    await context.close();
  });
});

describe('the settings page', () => {
  test('rows read the live state; the theme, pin and language change at once; a screenshot is kept', async () => {
    const { context, page, errors } = await openPage({
      answers: { get_mcp_state: { ok: { enabled: true, listening: true, port: 47821, agents: [{ id: 'a' }, { id: 'b', revokedAt: 'x' }], pendingConfirmations: [{ status: 'pending' }, { status: 'pending' }], policy: { customRules: [{}, {}, {}] } } } },
    });
    await page.click('.bottom-nav button:nth-of-type(3)');
    await page.waitForSelector('.settings-page');
    assert.equal(await page.$eval('.bottom-nav', (e) => e.style.getPropertyValue('--tab')), '2');
    assert.equal(await text(page, '.settings-summary div:nth-child(2) strong'), '3');
    await page.waitForFunction(() => document.querySelector('.mcp-settings-entry-row em')?.textContent === '2 PENDING');
    assert.equal(
      await text(page, '.mcp-settings-entry-row small'),
      'Running (127.0.0.1:47821) · 1 agent · 3 custom rules',
    );
    await shot(page, 'page-settings-380x690.png');

    await page.click('.theme-picker button:has-text("Dark")');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('tiko.theme')), 'dark');
    await page.click('.pin-control');
    await page.waitForFunction(() => window.__stubHost.commands('plugin:window|set_always_on_top').length === 2);
    assert.deepEqual(await commands(page, 'plugin:window|set_always_on_top'), [{ value: false }, { value: true }]);
    assert.equal(await page.getAttribute('.pin-control', 'aria-pressed'), 'true');

    await page.selectOption('.settings-select-row select', 'zh');
    assert.equal(await text(page, '.settings-page h2'), '设置');
    assert.equal(await text(page, '.settings-summary div:nth-child(2) strong'), '3 条');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the ad-block sheet saves the parsed allowlist; the about sheet shows the version', async () => {
    const { context, page } = await openPage({ answers: { set_adblock_settings: { ok: { ok: true } } } });
    await page.click('.bottom-nav button:nth-of-type(3)');
    await page.click('.settings-toggle-row:has-text("Ad & tracker blocking") .settings-mini-button');
    await page.waitForSelector('.settings-modal');
    assert.match(await text(page, '.settings-modal-text'), /^1234 domains\./);
    assert.equal(await page.inputValue('.adblock-allowlist textarea'), 'example.com');
    await page.fill('.adblock-allowlist textarea', 'Example.com, ads.test，\n\n  x.org  ');
    await page.click('.settings-modal .primary-button');
    await page.waitForSelector('.settings-modal', { state: 'detached' });
    assert.deepEqual(await commands(page, 'set_adblock_settings'), [{ enabled: false, allowlist: ['example.com', 'ads.test', 'x.org'] }]);
    assert.equal(await text(page, '.notice span'), 'Ad blocking is off.');

    await page.click('.settings-action-row:has-text("About KAVRO")');
    assert.equal(await text(page, '.settings-modal .settings-kicker'), 'KAVRO / LINUX');
    assert.equal(await text(page, '.settings-about-version strong'), 'v1.0.6');
    await page.mouse.click(5, 5);
    await page.waitForSelector('.settings-modal', { state: 'detached' });
    await context.close();
  });

  test("the ad-block sheet's buttons wait while the page follows an agent's connect, which would refuse them", async () => {
    const { context, page, errors } = await openPage({
      answers: {
        set_adblock_settings: { ok: { ok: true } },
        connect: { ok: { ok: true, message: 'VPN 已连接。', mode: 'proxy' } },
      },
    });
    await page.click('.bottom-nav button:nth-of-type(3)');
    await page.click('.settings-toggle-row:has-text("Ad & tracker blocking") .settings-mini-button');
    await page.waitForSelector('.settings-modal .primary-button:enabled');
    await page.evaluate(() => {
      window.__stubHost.script('get_vpn_status', { ok: { connected: false, mode: null, changing: 'connect' } });
      window.__stubHost.emit('mcp-state-changed', null);
    });
    await page.waitForSelector('.settings-modal .primary-button:disabled');
    assert.equal(await page.isDisabled('.settings-modal .quiet-button'), true);
    await page.evaluate(() =>
      window.__stubHost.script('get_vpn_status', { ok: { connected: true, mode: 'proxy', nodeId: 'direct:tokyo' } }),
    );
    await page.click('.settings-modal .primary-button');
    await page.waitForSelector('.settings-modal', { state: 'detached' });
    assert.deepEqual(await commands(page, 'set_adblock_settings'), [{ enabled: false, allowlist: ['example.com'] }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the tunnel row and its tag agree without the TUN capability; the chain exit is turned off, not closed; the diagnostics reach the clipboard', async () => {
    const { context, page } = await openPage({
      answers: { get_tunnel_mode: { ok: { platform: 'linux', preferredMode: 'tun', activeMode: null, tunHelperInstalled: false } } },
    });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.url });
    await page.click('.bottom-nav button:nth-of-type(3)');
    const tunnel = page.locator('.settings-action-row:has-text("Tunnel mode")');
    await tunnel.locator('small:has-text("CAP_NET_ADMIN")').waitFor();
    assert.equal(await tunnel.locator('em').textContent(), 'PROXY');

    assert.equal(await text(page, '.chain-route-select option[value=""]'), 'Off');
    await page.selectOption('.settings-select-row select', 'de');
    assert.equal(await text(page, '.chain-route-select option[value=""]'), 'Aus');
    assert.equal(await page.getAttribute('.window-control.close', 'aria-label'), 'Schließen');
    await page.selectOption('.settings-select-row select', 'en');

    // The engine's status answers only after the click; the summary still reaches the clipboard.
    // (The signed-out page's account error is put away first: an error stands before a notice.)
    await page.locator('.notice span:has-text("Cannot reach the account service")').waitFor();
    await page.click('.notice button');
    const asked = await page.evaluate(() => {
      window.__stubHost.script('get_vpn_status', { defer: true });
      return window.__stubHost.commands('get_vpn_status').length;
    });
    await page.click('.settings-action-row:has-text("Connection diagnostics")');
    await page.waitForFunction((n) => window.__stubHost.commands('get_vpn_status').length > n, asked);
    await page.evaluate(() => window.__stubHost.release('get_vpn_status', { connected: true, mode: 'proxy' }));
    await page.locator('.notice span:has-text("Diagnostic summary copied")').waitFor();
    const summary = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
    assert.deepEqual(
      { platform: summary.platform, tunnelMode: summary.tunnelMode, coreRunning: summary.coreRunning },
      { platform: 'Linux', tunnelMode: 'proxy', coreRunning: true },
    );
    await context.close();
  });

  test('the refused updater leaves the row on its failure path', async () => {
    const { context, page } = await openPage();
    const checks = () => page.evaluate(() => window.__stubHost.commands('plugin:updater|check').length);
    await page.click('.bottom-nav button:nth-of-type(3)');
    const row = page.locator('.settings-action-row:has-text("Check for updates")');
    // The quiet check a moment after start fails first, and without a message: the press comes
    // after it, so that only the press writes the row's line.
    await page.waitForFunction(() => window.__stubHost.commands('plugin:updater|check').length === 1);
    await row.locator('em:text-is("Retry")').waitFor();
    assert.equal(await row.locator('small').textContent(), 'Current version v1.0.6');
    await row.click();
    await row.locator('small:text-is("Current version v1.0.6 · Could not check for updates. Try again later.")').waitFor();
    assert.equal(await row.locator('em').textContent(), 'Retry');
    assert.equal(await checks(), 2);
    assert.equal(await page.$('.app-update-toast'), null);
    await context.close();
  });

  // Every control of the window whose visible part (inside the folders that clip it) shares a pixel
  // with the update notice; the notice's own controls aside.
  const coveredControls = (page) =>
    page.evaluate(() => {
      const toast = document.querySelector('.app-update-toast')?.getBoundingClientRect();
      if (!toast) return ['no notice'];
      const selector = 'button, a[href], input, select, textarea, [role="switch"], [role="button"], [tabindex]:not([tabindex="-1"])';
      const covered = [];
      for (const element of document.querySelectorAll(selector)) {
        if (element.closest('.app-update-toast')) continue;
        let { left, top, right, bottom } = element.getBoundingClientRect();
        for (let up = element.parentElement; up; up = up.parentElement) {
          const style = getComputedStyle(up);
          if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
          const clip = up.getBoundingClientRect();
          left = Math.max(left, clip.left);
          top = Math.max(top, clip.top);
          right = Math.min(right, clip.right);
          bottom = Math.min(bottom, clip.bottom);
        }
        if (right <= left || bottom <= top) continue;
        if (right > toast.left && left < toast.right && bottom > toast.top && top < toast.bottom) {
          covered.push(`${element.className || element.tagName}: ${(element.textContent || element.getAttribute('aria-label') || '').trim().slice(0, 40)}`);
        }
      }
      return covered;
    });

  test('the update notice lies over no control, also with a long failure, and can be put away until the next check', async () => {
    const failure =
      '无法从 https://downloads.example.test/tiko-api/downloads/latest.json 获取更新信息：安全连接校验失败（SSL certificate problem: unable to get local issuer certificate）。';
    const { context, page } = await openPage({
      answers: {
        'plugin:updater|check': { ok: { rid: 1, version: '1.0.7', currentVersion: '1.0.6', date: null, body: '', installable: true, note: null } },
        'plugin:updater|download_and_install': { error: failure },
        'plugin:resources|close': { ok: null },
      },
      clock: true,
    });
    await page.waitForSelector('.dock-plan');
    await page.clock.runFor(2200);
    await page.waitForSelector('.app-update-toast');
    assert.deepEqual(await coveredControls(page), []);

    await page.click('.app-update-action');
    await page.waitForSelector('.app-update-toast small');
    assert.equal(await page.getAttribute('.app-update-toast small', 'title'), 'Could not get the update information from https://downloads.example.test/tiko-api/downloads/latest.json: The secure connection failed verification (SSL certificate problem: unable to get local issuer certificate).');
    for (const tab of [1, 2, 3]) {
      await page.click(`.bottom-nav button:nth-of-type(${tab})`);
      await settled(page);
      // The page under the notice scrolls; each of its positions is checked.
      for (const end of [false, true]) {
        await page.evaluate((bottom) => {
          const main = document.querySelector('.main-area');
          main.scrollTop = bottom ? main.scrollHeight : 0;
        }, end);
        assert.deepEqual(await coveredControls(page), [], `page ${tab}, ${end ? 'scrolled down' : 'at the top'}`);
      }
    }
    await shot(page, 'page-update-notice-failed-380x690.png');

    await page.click('.app-update-dismiss');
    assert.equal(await page.$('.app-update-toast'), null);
    // The settings row still offers the update, and the next check brings the notice back.
    const row = page.locator('.settings-action-row:has-text("Check for updates")');
    assert.equal(await row.locator('em').textContent(), 'Update & restart');
    assert.equal((await commands(page, 'plugin:updater|check')).length, 1);
    await page.clock.runFor(3_600_000);
    await page.waitForSelector('.app-update-toast');
    assert.equal((await commands(page, 'plugin:updater|check')).length, 2);
    await context.close();
  });

  test('a copy that cannot update itself is told how it gets its updates and never offered to install one', async () => {
    const note =
      '此 KAVRO 副本不是从更新包安装的，无法自行更新：请用安装它的方式安装新版本，或按 README 的“Updates”一节安装一个可自行更新的副本。';
    const { context, page } = await openPage({
      answers: {
        'plugin:updater|check': { ok: { rid: 1, version: '1.0.7', currentVersion: '1.0.6', date: null, body: '', installable: false, note } },
        'plugin:resources|close': { ok: null },
      },
      clock: true,
    });
    await page.waitForSelector('.dock-plan');
    await page.clock.runFor(2200);
    await page.waitForSelector('.app-update-toast small');
    const english =
      "This copy of KAVRO was not installed from an update package, so it cannot update itself: install the new version the way this copy was installed, or install a copy that updates itself as the README's “Updates” section describes.";
    assert.equal(await page.getAttribute('.app-update-toast small', 'title'), english);
    assert.equal(await page.$('.app-update-action'), null);
    await page.click('.bottom-nav button:nth-of-type(3)');
    const row = page.locator('.settings-action-row:has-text("Check for updates")');
    assert.equal(await row.locator('em').textContent(), 'Update available');
    assert.equal(await row.locator('small').textContent(), `Current version v1.0.6 · ${english}`);
    await row.click();
    await page.waitForFunction(() => window.__stubHost.commands('plugin:updater|check').length === 2);
    assert.deepEqual(await commands(page, 'plugin:updater|download_and_install'), []);
    await context.close();
  });

  test('an updater failure reads in the page’s language, Chinese on a Chinese page', async () => {
    const failure = '无法从 https://a.test/latest.json 获取更新信息：服务器在 7.5 秒内没有应答。';
    for (const [language, shown] of [
      ['zh', `当前版本 v1.0.6 · ${failure}`],
      ['en', 'Current version v1.0.6 · Could not get the update information from https://a.test/latest.json: The server did not answer within 7.5 seconds.'],
      ['de', 'v1.0.6 · Update-Informationen von https://a.test/latest.json konnten nicht abgerufen werden: Der Server hat nicht innerhalb von 7.5 Sekunden geantwortet.'],
    ]) {
      const { context, page } = await openPage({
        answers: { 'plugin:updater|check': { error: failure } },
        storage: { 'tiko.language': language },
        clock: true,
      });
      await page.waitForSelector('.bottom-nav');
      await page.clock.runFor(2200);
      await page.click('.bottom-nav button:nth-of-type(3)');
      const row = page.locator('.settings-action-row', { has: page.locator('.settings-status') }).filter({ hasText: 'v1.0.6' });
      await row.click();
      await page.waitForFunction(() => window.__stubHost.commands('plugin:updater|check').length === 2);
      assert.ok((await row.locator('small').textContent()).endsWith(shown), language);
      await context.close();
    }
  });

  test('the subscription panel shows the figures and removes the subscription', async () => {
    const { context, page } = await openPage({ answers: { remove_subscription: { ok: { ok: true } } } });
    await page.click('.bottom-nav button:nth-of-type(3)');
    await page.click('.settings-action-row:has-text("Subscription & account")');
    await page.waitForSelector('.subscription-panel');
    // Signed out, the account part of the page is the sign-in form.
    await page.waitForSelector('.auth-card');
    await page.click('.subscription-panel-heading');
    assert.deepEqual(await page.$$eval('.subscription-metrics strong', (els) => els.map((e) => e.textContent)), ['97.00 GB', '20 days']);
    await page.click('.subscription-status .quiet-button');
    await page.waitForSelector('.subscription-empty');
    assert.equal(await text(page, '.notice span'), 'Removed saved subscription link.');
    assert.equal((await commands(page, 'get_vpn_status')).length >= 2, true);
    await context.close();
  });
});
