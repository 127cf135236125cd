// The page's layout in the program's own window (WebKitGTK), in every language, measured with the
// same in-page measures as the page tests in headless Chromium (ui/tests/page/lib/layout.mjs). The
// states come from the real program and its stand-ins: the update feed finds a new version, its
// download fails with the feed's answer or runs slowly; a route test goes through the stand-in
// engine, and times out when the public probes stop answering.
//
// Measured in the full window, signed out (the window's page reaches no account service but the
// maker's): the update notice offered, failed and downloading against the dock and the navigation,
// its title against its action,
// the dock's link whole and apart from the plan text, the route latency in order; the settings
// page's update row after the failure (its text at least 100 px wide and apart from its tag); the
// ad-block sheet's kicker clear of its close button and its buttons, and the close dialog's, in one
// type size. In the mini bar, connected: six whole characters of a long route name beside the
// latency pill, and a timed-out test whose pill never meets the connected time, the status words
// cut with an ellipsis or gone with their " · ". On right-to-left pages: a mixed route name cut at
// its logical end with the ellipsis beside the cut, in the pill and the route menu, the mini bar's
// latency, "2 PENDING" for two confirmations an agent asked for through the MCP client, and the
// agent's audit rows (status, actor, tool) in order.
// Every screen measured is also looked over for texts cut or out of their box and for overlaps.
// The figures go to artifacts/webkit-layout.json, a screenshot of each screen found wrong to
// artifacts/.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  buttonFaults,
  buttonSizes,
  CLAMP_PLACES,
  CUT_PLACES,
  ellipsisBesideCut,
  inOrder,
  inspect,
  keptCharacters,
  kickerToClose,
  miniDrawer,
  miniDrawerFaults,
  noticeFaults,
  noticeLayout,
  partsInOrder,
  updateRow,
  updateRowFaults,
} from '../../../ui/tests/page/lib/layout.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { eventually, freePort, repoRoot } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { PACKAGE, launchInstalled, stageUpdate, updatingProgramEnv } from '../lib/update-feed.mjs';

const LANGUAGES = (process.env.KAVRO_LAYOUT_LANGUAGES || 'en,zh,zh-tw,ar,ru,de,fr,nl,tr,ja,ko,es,pt,it,sv,no,da,el,fa,az').split(',');
const RIGHT_TO_LEFT = ['ar', 'fa'];
const LABELS = {
  en: 'English', zh: '简体中文', 'zh-tw': '繁體中文', ar: 'العربية', ru: 'Русский', de: 'Deutsch', fr: 'Français',
  nl: 'Nederlands', tr: 'Türkçe', ja: '日本語', ko: '한국어', es: 'Español', pt: 'Português', it: 'Italiano',
  sv: 'Svenska', no: 'Norsk', da: 'Dansk', el: 'Ελληνικά', fa: 'فارسی', az: 'Azərbaycan',
};
const ARTIFACTS = join(repoRoot, 'artifacts');
const began = Date.now();
const step = (text) => console.log(`- ${text} (${((Date.now() - began) / 1000).toFixed(0)} s)`);

// The running version in an install tree of its own, so that the update it finds can be installed;
// the next version is never installed (its download fails or is still running when the scenario
// ends).
const { work, tree, temp, endpoints, service } = await stageUpdate('layout', { fillerBytes: 512 * 1024 });
mkdirSync(ARTIFACTS, { recursive: true });

// Routes the stand-in engine simulates: a long name whose first characters must stay in view, and
// a name that mixes directions, cut at its logical end on right-to-left pages.
const vless = (host, n) => ({
  type: 'vless', tag: 'proxy', server: host, server_port: 443,
  uuid: `6f1c1b4e-1111-4c2a-9a51-0a5d7c1e000${n}`, tls: { enabled: true, server_name: host },
});
const SERVERS = [
  { id: 'long', name: '🇺🇸 美国 洛杉矶 高速 01', region: 'US', outbounds: [vless('fast.kavro.test', 1)] },
  { id: 'mixed', name: '新加坡-Premium Dedicated Line', region: 'SG', outbounds: [vless('fast.kavro.test', 2)] },
  { id: 'ohio', name: 'US Ohio 02', region: 'US', outbounds: [vless('fast.kavro.test', 3)] },
];
// The public probes a route test goes through: answered at once, or held past the test's limit.
const PROBES = ['/probe-1/generate_204', '/probe-2/generate_204', '/probe-3/generate_204'];
// The languages whose word for a time-out is longest.
const TIMED_OUT = ['de', 'es', 'el'];

const launched = [];
const findings = [];
const measures = { notice: [], updateRow: [], dialogButtons: [], kicker: [], miniName: [], miniTimeout: [], rightToLeft: [] };
const seen = (code, screen, wrongs) => {
  for (const wrong of wrongs) {
    findings.push(`${code} ${screen}: ${wrong}`);
    console.log(`  ${code} ${screen}: ${wrong}`);
  }
};

await runScenario('layout', async () => {
  const { program, wd } = await launchInstalled(join(tree, 'bin', 'kavro'), {
    ...updatingProgramEnv(work, endpoints, join(work, 'started.txt'), temp),
    KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
  }, launched);

  // A function of lib/layout.mjs run in the page, on the element `selector` finds or on none.
  const measure = (fn, ...args) => wd.execute(`return (${fn}).apply(null, arguments);`, ...args);
  const measureOn = (selector, fn, ...args) =>
    wd.execute(`return (${fn})(document.querySelector(arguments[0]), ...[...arguments].slice(1));`, selector, ...args);
  const has = (selector) => wd.execute('return !!document.querySelector(arguments[0]);', selector);
  const click = (selector) =>
    eventually(`a click on ${selector}`, () =>
      wd.execute('const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;', selector), 20000);
  const waitFor = (what, selector, limit = 20000) => eventually(what, () => has(selector), limit);
  // Fonts loaded, and every animation that ends (a sheet's entrance, a text's) taken to its end:
  // what the user sees once it has played.
  const settle = () => wd.executeAsync(`const done = arguments[0];
    document.fonts.ready.then(() => {
      for (const a of document.getAnimations()) {
        if (a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity) a.finish();
      }
      setTimeout(() => done(true), 20);
    });`);
  const page = (tab, selector) => click(`.bottom-nav button:nth-of-type(${tab})`).then(() => waitFor(`page ${tab}`, selector));

  // The language chosen as a user chooses it, in the title bar's menu.
  const chooseLanguage = async (code) => {
    await click('.titlebar-lang-btn');
    await eventually(`the menu entry of ${code}`, () =>
      wd.execute(`const b = [...document.querySelectorAll('.titlebar-lang-menu button')].find((e) => e.textContent.includes(arguments[0]));
        if (b) b.click(); return !!b;`, LABELS[code]));
    await eventually(`the page in ${code}`, () => wd.execute('return document.documentElement.dataset.lang === arguments[0];', code));
  };

  // The screen as laid out: texts cut or out of their box, overlaps, then what `checks` measures
  // of it. Where anything is wrong with it, its screenshot goes to artifacts/.
  const look = async (code, screen, checks) => {
    const before = findings.length;
    await settle();
    const { problems } = await measure(inspect, [CUT_PLACES, CLAMP_PLACES]);
    seen(code, screen, problems);
    await checks?.();
    if (findings.length > before) writeFileSync(join(ARTIFACTS, `webkit-${code}-${screen}.png`), Buffer.from(await wd.screenshot(), 'base64'));
  };

  const reload = async (query = '') => {
    await wd.execute(`window.__before = true; location.href = '/' + arguments[0]; return true;`, query);
    await wd.pageLoaded({ also: '!window.__before', what: 'the page to load again' });
  };

  step('three routes, system-proxy mode, the first route selected');
  await wd.pageLoaded();
  const saved = await wd.settle(`window.__KAVRO_SHELL__.invoke('save_subscription', ${JSON.stringify({ url: `https://127.0.0.1:${endpoints.fakes.https}/link`, nodes: SERVERS })})`);
  assert.equal(saved.ok?.nodes?.length, 3, JSON.stringify(saved));
  assert.equal((await wd.value(`window.tiko.setTunnelMode('proxy')`)).preferredMode, 'proxy');
  await wd.execute(`localStorage.setItem('tiko.language', 'en'); return true;`);
  await reload();
  await waitFor('the route pill', '.route-name');

  // Signed out, the update offered, then failed: the connection page, the settings page's update
  // row, the ad-block sheet and the close dialog in every language.
  const connectionPage = async (code, screen) => {
    await page(1, '.stage-dock');
    await look(code, screen, async () => {
      const layout = await measure(noticeLayout);
      measures.notice.push({ code, screen, ...layout });
      seen(code, screen, noticeFaults(layout));
    });
  };

  // A route test through the stand-in engine: the route pill shows its latency. Its report is put
  // away as its expiry would; the notice bar is not under test here.
  const routeTest = async () => {
    await click('.route-test');
    await eventually('the route latency', () => wd.execute(`return /^\\d+ ms$/.test(document.querySelector('.route-latency')?.textContent ?? '');`), 40000);
    await eventually('the test to end', () => wd.execute('return !document.querySelector(".route-test")?.disabled;'), 40000);
    if (await has('.notice button')) await click('.notice button');
  };

  step('the quiet check finds 1.0.7; a route test');
  await waitFor('the update notice', '.app-update-action:not(:disabled)', 30000);
  await routeTest();

  step('the update offered, signed out: the connection page, the ad-block sheet, the close dialog');
  for (const code of LANGUAGES) {
    await chooseLanguage(code);
    await connectionPage(code, 'update-offered-signed-out');
    await page(3, '.settings-page');
    await click('.settings-toggle-row .settings-mini-button');
    await waitFor('the ad-block sheet', '.settings-modal .adblock-allowlist');
    await look(code, 'adblock-sheet', async () => {
      const kicker = await measure(kickerToClose);
      measures.kicker.push({ code, kickerToClose: kicker });
      if (!(kicker > 0)) seen(code, 'adblock-sheet', [`the kicker meets the close button (${kicker} px)`]);
      const buttons = await measure(buttonSizes, '.settings-modal-actions > button');
      measures.dialogButtons.push({ code, screen: 'adblock-sheet', buttons });
      seen(code, 'adblock-sheet', buttonFaults(buttons));
    });
    await click('.settings-modal-close');
    await eventually('the sheet to close', async () => !(await has('.settings-modal')));
    await click('.window-control.close');
    await waitFor('the close dialog', '.close-dialog');
    await look(code, 'close-dialog', async () => {
      const buttons = await measure(buttonSizes, '.close-dialog-actions > button');
      measures.dialogButtons.push({ code, screen: 'close-dialog', buttons });
      seen(code, 'close-dialog', buttonFaults(buttons));
    });
    await click('.close-dialog-actions .quiet-button');
    await eventually('the dialog to close', async () => !(await has('.close-dialog')));
  }

  step('the download fails at the feed: the notice and the settings page, signed out');
  // Every request for the package answered 500 until the failure shows.
  await service.fault({ path: PACKAGE, status: 500, body: 'unavailable' });
  await page(1, '.stage-dock');
  await click('.app-update-action');
  await waitFor('the failure in the notice', '.app-update-toast small', 30000);
  await service.clearFaults();
  for (const code of LANGUAGES) {
    await chooseLanguage(code);
    await connectionPage(code, 'update-failed-signed-out');
    await page(3, '.settings-page');
    await look(code, 'settings-update-failed', async () => {
      const row = await measure(updateRow);
      measures.updateRow.push({ code, ...row });
      seen(code, 'settings-update-failed', updateRowFaults(row));
    });
  }

  step('right to left: the mixed route name in the pill and the route menu');
  await chooseLanguage('en');
  await page(1, '.location-select-trigger');
  await click('.location-select-trigger');
  await waitFor('the route menu', '.location-options');
  await eventually('the mixed route', () =>
    wd.execute(`const o = [...document.querySelectorAll('.location-option')].find((e) => e.textContent.includes('Premium'));
      if (o) o.click(); return !!o;`));
  await eventually('the mixed route in the pill', () => wd.execute(`return document.querySelector('.route-name')?.textContent.includes('Premium');`));
  for (const code of RIGHT_TO_LEFT.filter((c) => LANGUAGES.includes(c))) {
    await chooseLanguage(code);
    await settle();
    const pill = await measureOn('.route-name', keptCharacters);
    const pillEllipsis = await measureOn('.route-name', ellipsisBesideCut);
    await click('.location-select-trigger');
    await waitFor('the route menu', '.location-option.is-active');
    await look(code, 'route-menu-mixed-name', async () => {
      const option = await measureOn('.location-option.is-active .location-option-name', keptCharacters);
      const optionEllipsis = await measureOn('.location-option.is-active .location-option-name', ellipsisBesideCut);
      measures.rightToLeft.push({ code, pill, pillEllipsis, option, optionEllipsis });
      seen(code, 'route-menu-mixed-name', [
        ...Object.entries({ pill, option }).filter(([, k]) => !(k.beginning && k.logicalEnd && k.count >= 6)).map(([n, k]) => `the ${n} shows ${JSON.stringify(k)}`),
        ...Object.entries({ pillEllipsis, optionEllipsis }).filter(([, e]) => !e.ok).map(([n, e]) => `${n} ${JSON.stringify(e)}`),
      ]);
    });
    await click('.location-select-trigger');
    await eventually('the route menu to close', async () => !(await has('.location-options')));
  }

  step('connected through the stand-in engine; the mini bar with a route test that answers and one that times out');
  await chooseLanguage('en');
  await click('.location-select-trigger');
  await waitFor('the route menu', '.location-options');
  await eventually('the long route', () =>
    wd.execute(`const o = [...document.querySelectorAll('.location-option')].find((e) => e.textContent.includes('Los Angeles'));
      if (o) o.click(); return !!o;`));
  await click('.orb');
  await waitFor('the connection', '.stage[data-phase="connected"]', 40000);
  await reload('?mini=1&miniHover=1');
  await waitFor('the mini bar, connected', '.mini-window-shell.is-connected .mini-hover-drawer.is-visible', 30000);
  await eventually('the window at the mini bar size', () => wd.execute('return window.innerWidth === 222 && window.innerHeight === 92;'));
  const miniTest = async (code, screen, pill) => {
    await click('.mini-quick-tools .mini-icon-btn');
    await waitFor(`the pill ${pill}`, `.mini-latency-pill${pill}`, 40000);
    await eventually('the test to end', () => wd.execute('return !document.querySelector(".mini-quick-tools .mini-icon-btn")?.disabled;'), 40000);
    await look(code, screen, async () => {
      const kept = await measureOn('.mini-route-name', keptCharacters);
      measures.miniName.push({ code, screen, ...kept });
      const drawer = await measure(miniDrawer);
      if (screen === 'mini-bar-timeout') measures.miniTimeout.push({ code, ...drawer });
      // On right-to-left pages the pill's figures stand before their unit ("38 ms").
      const figures = /^\d+/.exec(drawer.pill ?? '')?.[0];
      const order = RIGHT_TO_LEFT.includes(code) && figures ? await measureOn('.mini-latency-pill', inOrder, [[figures, ' ms']]) : null;
      seen(code, screen, [
        ...(!kept.beginning || !kept.logicalEnd || kept.count < 6 ? [`the name shows ${JSON.stringify(kept)} beside the latency`] : []),
        ...miniDrawerFaults(drawer),
        ...(order && !order.ok ? [`the latency reads "${drawer.pill}" out of order ${JSON.stringify(order)}`] : []),
      ]);
    });
  };
  for (const code of LANGUAGES) {
    await wd.execute(`localStorage.setItem('tiko.language', arguments[0]); return true;`, code);
    await reload('?mini=1&miniHover=1');
    await waitFor('the mini bar, connected', '.mini-window-shell.is-connected .mini-hover-drawer.is-visible', 30000);
    await miniTest(code, 'mini-bar-latency', ':not(.is-testing):not(.is-timeout)');
    // The public probes held past the test's limit, so that the test times out, where the issue
    // was seen; elsewhere they refuse, which the bar shows in the same words, without the wait.
    const held = TIMED_OUT.includes(code);
    await endpoints.fakes.addFault(PROBES.map((path) => (held ? { path, delayMs: 60000 } : { path, status: 503 })));
    await miniTest(code, 'mini-bar-timeout', '.is-timeout');
    await endpoints.fakes.clearFaults();
  }

  step('the full window again; right to left: two confirmations waiting and the agent\'s audit rows');
  await wd.settle('window.tiko.setMiniMode(false, false, false)');
  await eventually('the window at its full size', () => wd.execute('return window.innerWidth === 380 && window.innerHeight === 690;'));
  const invoke = async (command, args = {}) => {
    const answer = await wd.settle(`window.__KAVRO_SHELL__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
    assert.ok('ok' in answer, `${command}: ${JSON.stringify(answer)}`);
    return answer.ok;
  };
  const mcp = await invoke('set_mcp_enabled', { enabled: true, port: await freePort() });
  const agent = await invoke('create_mcp_agent', {
    name: 'OpenAI Codex',
    clientType: 'custom',
    scopes: ['read', 'modify'],
    permissions: { allowConnect: false, allowSwitchNode: false, allowAddProxyRules: false, allowAddDirectRules: false, allowDisconnect: false },
  });
  // An agent that may not disconnect asks the user twice, through the real MCP client.
  const client = new Client({ name: 'kavro-e2e-layout', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(mcp.endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${agent.plainToken}` } },
  }));
  for (let i = 0; i < 2; i += 1) {
    const asked = await client.callTool({ name: 'disconnect_vpn', arguments: {} });
    assert.equal(asked.structuredContent?.status, 'requires_user_confirmation', JSON.stringify(asked));
  }
  await client.close();
  const audit = (await invoke('get_mcp_state')).auditLog.slice(0, 2);
  for (const code of RIGHT_TO_LEFT.filter((c) => LANGUAGES.includes(c))) {
    await wd.execute(`localStorage.setItem('tiko.language', arguments[0]); return true;`, code);
    await reload();
    await page(3, '.settings-status.is-action');
    const pending = await measureOn('.settings-status.is-action', inOrder, [['2', ' PENDING']]);
    await click('.settings-action-row:has(.settings-status.is-action)');
    await click('.mcp-audit-disclosure summary');
    await waitFor('the audit rows', '.mcp-audit-row');
    await look(code, 'agent-audit', async () => {
      const rows = [];
      for (const [i, entry] of audit.entries()) {
        rows.push(await wd.execute(`return (${partsInOrder})(document.querySelectorAll('.mcp-audit-row > div:first-child')[arguments[0]], arguments[1]);`,
          i, [`[${entry.status.toUpperCase()}]`, entry.actor, entry.tool]));
      }
      measures.rightToLeft.push({ code, pending, audit: rows });
      seen(code, 'agent-audit', [
        ...(pending.ok ? [] : [`"2 PENDING" out of order ${JSON.stringify(pending)}`]),
        ...rows.filter((r) => !r.ok).map((r) => `an audit row out of order ${JSON.stringify(r)}`),
      ]);
    });
  }

  step('the update downloading slowly');
  await wd.execute(`localStorage.setItem('tiko.language', 'en'); return true;`);
  await reload();
  await waitFor('the update notice', '.app-update-action:not(:disabled)', 30000);
  await routeTest();
  await service.fault({ path: PACKAGE, pieceBytes: 4096, pieceDelayMs: 2000, times: 1 });
  await click('.app-update-action');
  await waitFor('the download', '.app-update-progress', 30000);
  for (const code of LANGUAGES) {
    await chooseLanguage(code);
    await connectionPage(code, 'update-downloading-signed-out');
  }
  assert.ok(await has('.app-update-progress'), 'the download still runs');

  step('done');
  writeFileSync(join(ARTIFACTS, 'webkit-layout.json'), `${JSON.stringify(measures, null, 1)}\n`);
  assert.deepEqual(findings, []);
}, {
  outputs: {
    get program() { return launched[0] ?? { output: () => '' }; },
    get driver() { return launched[1] ?? { output: () => '' }; },
  },
  stops: [() => launched.forEach((p) => (p.cleanup ?? p.stop)()), endpoints.fakes.stop, () => service.child.kill('SIGTERM')],
  folders: [work],
});
