// Every screen in all twenty languages at the window's size, measured as laid out (element and text
// rectangles, computed styles): no text is left untranslated (in English where the language has
// its own words, or in Chinese where it does not read Chinese); no text lies outside the box that
// clips it, outside its control or past the window's edge, except where the design cuts a name or
// a label with an ellipsis on one line (or a message after its lines); no two texts or controls
// overlap; counts read in the language's plural forms; the membership and the subscription link
// are named apart. The update notice, offered, downloading and failed, signed out and in, meets
// neither the dock nor the navigation and its title never meets its action; the dock's link is
// whole and apart from the plan text; the mini bar keeps six characters of a long route name
// beside the latency pill, and a pill that says the route test timed out never meets the connected
// time, the status words giving way with an ellipsis or going with their " · ". After a failed
// download the settings page's update row keeps its text apart from its tag and at least 100 px
// wide. A dialog's buttons share one type size. Right-to-left pages keep left-to-right runs in
// their own order and cut a mixed name at its logical end. A chained route reads from its first
// server to its exit on the stage and in the mini bar, whatever its names hold. A change of
// language draws the window as a start in that language draws it. Each screen's
// screenshot goes to artifacts/, the figures of these checks to artifacts/lang-measures.json. The
// measures themselves (lib/layout.mjs) are those the program's own window is measured with too.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, settled, WINDOW } from './lib/browser.mjs';
import { builtPages, repoRoot, uiDir } from './lib/build.mjs';
import { device, startFakeAccount } from './lib/fakeAccount.mjs';
import {
  buttonFaults,
  buttonSizes,
  chainFaults,
  chainParts,
  CLAMP_PLACES,
  CUT_PLACES,
  cutAtLogicalEnd,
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
} from './lib/layout.mjs';
import { serveDirectory } from './lib/static.mjs';
import { installStubHost } from './lib/stubHost.mjs';

const LANGUAGES = ['en', 'zh', 'zh-tw', 'ar', 'ru', 'de', 'fr', 'nl', 'tr', 'ja', 'ko', 'es', 'pt', 'it', 'sv', 'no', 'da', 'el', 'fa', 'az'];
const READS_CHINESE = new Set(['zh', 'zh-tw', 'ja']);
const ARTIFACTS = join(repoRoot, 'artifacts');

let product;
let harness;
let fake;
let browser;
let token;
let username;
// The account's invite code: random letters and digits that every language shows as they are.
let referralCode;

before(async () => {
  const pages = await builtPages();
  product = await serveDirectory(pages.product);
  harness = await serveDirectory(pages.harness);
  fake = await startFakeAccount();
  await fake.allowOrigin(harness.origin);
  await fake.allowOrigin(product.origin);
  browser = await launchBrowser();
  mkdirSync(ARTIFACTS, { recursive: true });
  username = `lang_${Date.now().toString(36).slice(-6)}`;
  ({ referralCode } = (await fake.createAccount({ username, password: 'langpass1', remainingDays: 40 })).account);
  const other = await signIn('phone-1');
  await fake.request('POST', '/api/account/devices/register', {
    token: other,
    body: { device: { id: 'phone-1', name: 'Pixel 8', platform: 'android' } },
  });
  token = await signIn('pc-1');
});

after(async () => {
  await browser?.close();
  await product?.close();
  await harness?.close();
  fake?.stop();
});

async function signIn(id) {
  const res = await fake.request('POST', '/api/auth/login', { body: { account: username, password: 'langpass1', device: device(id) } });
  return (await res.json()).token;
}

// Texts a language may show as English does: its own data's values (some words are the same in
// both), names that stay as they are, and what the fixtures put on screen.
// The quoted texts of a source file, its comments left out (an apostrophe there would pair wrongly).
const source = (file) =>
  readFileSync(join(uiDir, 'src/i18n', file), 'utf8')
    .replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/^\s*\/\/.*$/gm, '');
const quoted = (file) => [...source(file).matchAll(/'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1] ?? m[2]);
const SHARED = new Set([...quoted('fallback.ts'), ...quoted('patterns.ts'), ...quoted('format.ts'), ...quoted('nodeNames.ts')]);
// Templates with words of their own; a bare "{n}" would pass any text.
const worded = (s) => /\{\w+\}/.test(s) && /[A-Za-z]{3,}/.test(s.replace(/\{\w+\}/g, ''));
const TEMPLATES = [...SHARED].filter(worded);
const ownValues = (code) => {
  try {
    return new Set(Object.values(JSON.parse(readFileSync(join(uiDir, 'src/i18n/locales', `${code}.json`), 'utf8'))));
  } catch {
    return new Set();
  }
};
const asPattern = (template) =>
  new RegExp(`^${template.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\\\{\w+\\\}/g, '.+')}$`);
const TEMPLATE_PATTERNS = TEMPLATES.map(asPattern);
const FIXED = [/· KAVRO ·/, /^KAVRO/, /@/, /https?:|sub\.test/, /^v?[\d.]+$/, /Alipay|WeChat/, /Pixel 8/, /Ohio|Paris|Tokyo/, /^KAVR-/, /^example\.com( login\.example\.org)?$/];

function allowedAsEnglish(code, text, own) {
  if (!/[A-Za-z]{3,}/.test(text)) return true;
  if (own.has(text) || own.has(text.replace(/^\d+ /, '')) || SHARED.has(text) || text.includes(username)) return true;
  if (referralCode && text.includes(referralCode)) return true;
  if (FIXED.some((p) => p.test(text))) return true;
  return TEMPLATE_PATTERNS.some((p) => p.test(text)) || [...own].some((v) => worded(v) && asPattern(v).test(text));
}

const NODES = [
  { id: 'direct:tokyo', name: '🇯🇵 日本 东京 01', region: 'JP' },
  { id: 'direct:ohio', name: 'US Ohio 02', region: 'US' },
  { id: 'direct:paris', name: 'France Paris 03', region: 'FR' },
];
const ANSWERS = {
  get_api_base_url: { ok: 'https://svc.test/tiko-api' },
  get_subscription: {
    ok: {
      configured: true,
      url: 'https://sub.test/link',
      host: 'sub.test',
      updatedAt: '2026-12-01T08:00:00.000Z',
      nodes: NODES,
      traffic: { uploadBytes: 1073741824, downloadBytes: 2147483648, totalBytes: 107374182400 },
      expireAt: Math.floor(Date.now() / 1000) + 20 * 86400,
    },
  },
  get_vpn_status: { ok: { connected: false, mode: null } },
  get_startup_enabled: { ok: false },
  get_tunnel_mode: { ok: { platform: 'windows', preferredMode: 'tun', activeMode: null, tunHelperInstalled: true } },
  get_adblock_settings: { ok: { enabled: false, allowlist: ['example.com'], ruleCount: 1234 } },
  get_session: { ok: null },
  disconnect: { ok: { ok: true } },
  set_mini_mode: { ok: null },
  // The route test's answer: the latency pill shows "38 ms".
  test_connection: { ok: { ok: true, latencyMs: 38 } },
};

async function open(site, code, { viewport = WINDOW, query = '', answers = {}, clock = false } = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-US', reducedMotion: 'reduce' });
  // The page's timers then run only as the test moves the clock.
  if (clock) await context.clock.install();
  await context.addInitScript(installStubHost, { answers: { ...ANSWERS, ...answers } });
  await context.addInitScript(`window.backgroundAlpha = ${backgroundAlphaSource}`);
  // A "lang" in the address picks the language of that load (the script runs on every load).
  await context.addInitScript((c) => localStorage.setItem('tiko.language', new URLSearchParams(location.search).get('lang') || c), code);
  const page = await context.newPage();
  await page.goto(`${site.url}/${query}`);
  return { context, page };
}

const LABELS = {
  en: 'English', zh: '简体中文', 'zh-tw': '繁體中文', ar: 'العربية', ru: 'Русский', de: 'Deutsch', fr: 'Français',
  nl: 'Nederlands', tr: 'Türkçe', ja: '日本語', ko: '한국어', es: 'Español', pt: 'Português', it: 'Italiano',
  sv: 'Svenska', no: 'Norsk', da: 'Dansk', el: 'Ελληνικά', fa: 'فارسی', az: 'Azərbaycan',
};

// The window's screens, reached one after another on one page; the language is changed as a user
// changes it, in the title bar's menu.
const PRODUCT_SCREENS = [
  ['connection', async (page) => {
    await page.click('.bottom-nav button:nth-of-type(1)');
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent);
  }],
  ['route-menu', async (page) => {
    await page.click('.location-select-trigger');
    await page.waitForSelector('.location-options');
  }],
  ['settings', async (page) => {
    await page.keyboard.press('Escape');
    if (await page.$('.location-options')) await page.click('.location-select-trigger');
    await page.waitForSelector('.location-options', { state: 'detached' });
    await page.click('.bottom-nav button:nth-of-type(3)');
    await page.waitForSelector('.settings-page');
  }],
  ['adblock-sheet', async (page) => {
    await page.click('.settings-toggle-row .settings-mini-button');
    await page.waitForSelector('.settings-modal .adblock-allowlist');
  }],
  ['subscription-signin', async (page, index) => {
    await page.click('.settings-modal-close');
    await page.waitForSelector('.settings-modal', { state: 'detached' });
    await page.locator('.settings-action-row').nth(index.subscriptionRow).click();
    await page.waitForSelector('.subscription-panel');
    await page.waitForSelector('.auth-card');
    if (!(await page.isVisible('.subscription-metrics'))) await page.click('.subscription-panel-heading');
    await page.waitForSelector('.subscription-metrics');
  }],
  ['close-dialog', async (page) => {
    await page.click('.window-control.close');
    await page.waitForSelector('.close-dialog');
  }],
];

// The buttons of the dialogs, which share one type size.
const DIALOG_BUTTONS = { 'adblock-sheet': '.settings-modal-actions > button', 'close-dialog': '.close-dialog-actions > button' };

async function chooseLanguage(page, code) {
  await page.click('.titlebar-lang-btn');
  await page.click(`.titlebar-lang-menu button:has-text("${LABELS[code]}")`);
  await page.waitForFunction((c) => document.documentElement.dataset.lang === c, code);
}

async function leaveCloseDialog(page) {
  if (await page.$('.close-dialog')) {
    await page.keyboard.press('Escape');
    if (await page.$('.close-dialog')) await page.mouse.click(5, 680);
    await page.waitForSelector('.close-dialog', { state: 'detached' });
  }
}

const HARNESS_SCREENS = [
  ['account', async (page) => {
    await page.evaluate(() => window.account.root.update({ currentPage: 'account-details' }));
    await page.getByText(username).first().waitFor();
  }],
  ['devices', async (page) => {
    await page.evaluate(() => window.account.flows.openDeviceList());
    await page.getByText('Pixel 8').waitFor();
  }],
  ['invitations', async (page) => {
    await page.evaluate(() => window.account.root.update({ currentPage: 'referrals' }));
    await page.getByText(/^[A-Z0-9]{8}$/).waitFor();
  }],
  ['membership', async (page) => {
    await page.evaluate(() => window.account.root.update({ currentPage: 'recharge' }));
    await page.waitForSelector('.plan-card');
  }],
  ['purchase-dialog', async (page) => {
    const wechat = page.locator('.payment-methods button', { hasText: /WeChat Pay|微信支付/ });
    if (await wechat.count()) await wechat.click();
    await page.click('.checkout-button');
    await page.waitForSelector('.qr-payment-dialog');
  }],
];

async function capture(page, code, screen) {
  await settled(page);
  const png = await page.screenshot({ path: join(ARTIFACTS, `lang-${code}-${screen}.png`) });
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

// English first: its texts are what "left in English" means for the other languages.
const english = new Map();
const index = {};
const findings = { untranslated: [], layout: [], checks: [] };
// Figures of the checks below, written to artifacts/ for whoever judges the layout.
const measures = { notice: [], miniName: [], miniTimeout: [], updateRow: [], dialogButtons: [], rightToLeft: [] };

function judge(code, screen, { texts, problems }) {
  for (const p of problems) findings.layout.push(`${code} ${screen}: ${p}`);
  if (code === 'en' || code === 'zh') return;
  const own = ownValues(code);
  const base = english.get(screen) ?? new Set();
  for (const t of texts) {
    if (!READS_CHINESE.has(code) && /[\u4e00-\u9fff]/.test(t)) findings.untranslated.push(`${code} ${screen}: Chinese "${t}"`);
    else if (base.has(t) && !allowedAsEnglish(code, t, own)) findings.untranslated.push(`${code} ${screen}: English "${t}"`);
  }
}

async function look(page, code, screen, size = [380, 690]) {
  // As painted: a change of style that the page made at once still runs as a transition until the
  // next frame (the reduced-motion rule gives every property one of a hundredth of a millisecond).
  await settled(page);
  const seen = await page.evaluate(inspect, [CUT_PLACES, CLAMP_PLACES]);
  if (code === 'en') english.set(screen, new Set(seen.texts));
  judge(code, screen, seen);
  assert.deepEqual(await capture(page, code, screen), size);
}

// Whether the connection page shows a scrollbar at the start or the end of its entrance (the stage
// moves in from 10px below): every animation is stopped at its first frame, measured, and let go.
function scrollbarOnEntry(page) {
  return page.evaluate(() => {
    const main = document.querySelector('.main-area');
    const bar = () => ['auto', 'scroll'].includes(getComputedStyle(main).overflowY) && main.scrollHeight > main.clientHeight + 1;
    const animations = document.getAnimations().map((a) => [a, a.currentTime, a.playState]);
    for (const [a] of animations) {
      a.pause();
      a.currentTime = 0;
    }
    const atStart = bar();
    for (const [a, time, state] of animations) {
      a.currentTime = time;
      if (state === 'running') a.play();
    }
    return atStart || bar();
  });
}

// The alpha of a computed background colour ("rgb(…)" or "rgba(…, a)").
const backgroundAlphaSource = (colour) => {
  const parts = /rgba?\(([^)]*)\)/.exec(colour)?.[1].split(',') ?? [];
  return parts.length === 4 ? Number(parts[3]) : parts.length === 3 ? 1 : 0;
};

describe('every screen in every language', () => {
  test('the window: connection, route menu, settings, subscription panel with sign-in, close dialog', async () => {
    const { context, page } = await open(product, 'en');
    await page.click('.bottom-nav button:nth-of-type(3)');
    await page.waitForSelector('.settings-page');
    const rows = await page.$$eval('.settings-action-row', (els) => els.map((e) => e.textContent));
    index.subscriptionRow = rows.findIndex((t) => t.includes('Subscription & account'));
    assert.ok(index.subscriptionRow >= 0, rows.join(' | '));
    for (const code of LANGUAGES) {
      await leaveCloseDialog(page);
      await chooseLanguage(page, code);
      for (const [screen, reach] of PRODUCT_SCREENS) {
        await reach(page, index);
        await look(page, code, screen);
        if (screen === 'connection' && (await scrollbarOnEntry(page))) findings.checks.push(`${code}: the connection page scrolls`);
        if (screen === 'adblock-sheet' || screen === 'close-dialog') {
          const buttons = await page.evaluate(buttonSizes, DIALOG_BUTTONS[screen]);
          measures.dialogButtons.push({ code, screen, buttons });
          for (const wrong of buttonFaults(buttons)) findings.checks.push(`${code} ${screen}: ${wrong}`);
        }
        if (screen === 'route-menu') {
          const alpha = await page.$eval('.location-options', (e) => backgroundAlpha(getComputedStyle(e).backgroundColor));
          if (alpha < 0.97) findings.checks.push(`${code}: the route menu lets the stage show through (alpha ${alpha})`);
        }
      }
    }
    await context.close();
  });

  test('the mini bar, plain and expanded with the latency pill or a timed-out test, with a long route name', async () => {
    const long = { ...NODES[1], name: '🇺🇸 美国 洛杉矶 高速 01' };
    const bars = [
      ['mini-bar', '?mini=1', 56, null],
      ['mini-bar-expanded', '?mini=1&miniHover=1', 92, { ok: { ok: true, latencyMs: 38 } }],
      // The quick test times out: the pill says so in the language's word for it.
      ['mini-bar-timeout', '?mini=1&miniHover=1', 92, { ok: { ok: false, message: 'timeout' } }],
    ];
    for (const [screen, query, height, test] of bars) {
      const { context, page } = await open(product, 'en', {
        viewport: { width: 222, height },
        query,
        answers: {
          get_vpn_status: { ok: { connected: true, mode: 'tun' } },
          get_subscription: { ok: { ...ANSWERS.get_subscription.ok, nodes: [long, ...NODES] } },
          ...(test ? { test_connection: test } : {}),
        },
      });
      for (const code of LANGUAGES) {
        await page.goto(`${product.url}/${query}&lang=${code}`);
        await page.waitForSelector('.mini-window-shell.is-connected');
        await page.waitForFunction(() => document.querySelector('.mini-route-name')?.textContent);
        if (test) {
          // The quick test shows the latency pill beside the name.
          await page.click('.mini-quick-tools .mini-icon-btn');
          await page.waitForSelector(test.ok.ok ? '.mini-latency-pill.is-fast' : '.mini-latency-pill.is-timeout');
        }
        await look(page, code, screen, [222, height]);
        if (!test) continue;
        const kept = await page.$eval('.mini-route-name', keptCharacters);
        measures.miniName.push({ code, screen, ...kept });
        if (!kept.beginning || !kept.logicalEnd || kept.count < 6) findings.checks.push(`${code} ${screen}: the mini bar keeps ${JSON.stringify(kept)} of the route name beside the latency`);
        const drawer = await page.evaluate(miniDrawer);
        if (screen === 'mini-bar-timeout') measures.miniTimeout.push({ code, ...drawer });
        for (const wrong of miniDrawerFaults(drawer)) findings.checks.push(`${code} ${screen}: ${wrong}`);
      }
      await context.close();
    }
  });

  test('the account screens: account, devices, invitations, membership and the purchase dialog', async () => {
    const context = await browser.newContext({ viewport: WINDOW, reducedMotion: 'reduce' });
    await context.addInitScript(installStubHost, {
      answers: {
        get_api_base_url: { ok: fake.url },
        get_session: { ok: token },
        set_session: { ok: null },
        clear_session: { ok: null },
        disconnect: { ok: { ok: true } },
        open_checkout: { ok: null },
      },
    });
    const page = await context.newPage();
    await page.goto(`${harness.url}/?view=account&page=account-details`);
    await page.waitForFunction(() => !!window.account);
    await page.evaluate(() => window.account.flows.bootstrapCompletion());
    for (const code of LANGUAGES) {
      await page.keyboard.press('Escape');
      // A notice belongs to the language it was given in.
      await page.evaluate((c) => window.account.root.update({ language: c, notice: '', error: '' }), code);
      await page.evaluate(() => window.account.flows.store.update({ payment: null }));
      for (const [screen, reach] of HARNESS_SCREENS) {
        await reach(page);
        await look(page, code, screen);
      }
    }
    await context.close();
  });

  test('signed in: the dock with the membership days, the subscription with its routes, in every language', async () => {
    const days5 = await accountToken(5);
    const { context, page } = await open(product, 'en', {
      answers: {
        get_api_base_url: { ok: fake.url },
        get_session: { ok: days5 },
        set_session: { ok: null },
        get_subscription: { ok: { ...ANSWERS.get_subscription.ok, nodes: nodes(5) } },
      },
    });
    await page.waitForFunction(() => /\d/.test(document.querySelector('.dock-plan strong')?.textContent ?? ''));
    for (const code of LANGUAGES) {
      await leaveCloseDialog(page);
      await chooseLanguage(page, code);
      await page.click('.bottom-nav button:nth-of-type(1)');
      await page.waitForSelector('.stage');
      await look(page, code, 'connection-signed-in');
      const membership = await text(page, '.dock-plan .dock-copy small');
      await page.click('.bottom-nav button:nth-of-type(3)');
      await page.waitForSelector('.settings-page');
      await page.locator('.settings-action-row').nth(index.subscriptionRow).click();
      await page.waitForSelector('.subscription-panel-title strong');
      const link = await text(page, '.subscription-panel-title strong');
      const shared = sharedWords(membership, link);
      if (shared.length) findings.checks.push(`${code}: "${membership}" and "${link}" share ${shared.join(', ')}`);
      if (PLURALS[code]) await checkCounts(page, code, 5);
    }
    await context.close();

    // One day and one route, where the words change with the number.
    const days1 = await accountToken(1);
    const single = await open(product, 'en', {
      answers: {
        get_api_base_url: { ok: fake.url },
        get_session: { ok: days1 },
        set_session: { ok: null },
        get_subscription: { ok: { ...ANSWERS.get_subscription.ok, nodes: nodes(1) } },
      },
    });
    await single.page.waitForFunction(() => /\d/.test(document.querySelector('.dock-plan strong')?.textContent ?? ''));
    for (const code of Object.keys(PLURALS)) {
      await chooseLanguage(single.page, code);
      await checkCounts(single.page, code, 1);
    }
    await single.context.close();
  });

  test('the update notice offered, downloading and failed, with the dock and the latency pill, signed out and in', async () => {
    const days = await accountToken(40);
    const account = { get_api_base_url: { ok: fake.url }, get_session: { ok: days }, set_session: { ok: null } };
    for (const [sign, answers] of [['signed-out', {}], ['signed-in', account]]) {
      const { context, page } = await open(product, 'en', { answers: { ...answers, ...UPDATER }, clock: true });
      for (const code of LANGUAGES) {
        await page.goto(`${product.url}/?lang=${code}`);
        await page.waitForSelector('.stage-dock');
        if (sign === 'signed-in') await page.waitForFunction(() => /\d/.test(document.querySelector('.dock-plan strong')?.textContent ?? ''));
        // The first check, 2.2 s after the start, finds the update.
        await page.clock.runFor(2200);
        await page.waitForSelector('.app-update-action:not(:disabled)');
        await page.click('.route-test');
        await page.waitForFunction(() => document.querySelector('.route-latency')?.textContent === '38 ms');
        // The test's report is put away as its expiry would; the notice bar is not under test here.
        await page.click('.notice button');
        const states = [
          ['offered', async () => {}],
          ['downloading', async () => {
            await page.click('.app-update-action');
            await page.waitForSelector('.app-update-progress');
          }],
          ['failed', async () => {
            await page.evaluate((failure) => window.__stubHost.fail('plugin:updater|download_and_install', failure), UPDATE_FAILURE);
            await page.waitForSelector('.app-update-toast small');
          }],
        ];
        for (const [state, reach] of states) {
          await reach();
          const screen = `update-${state}-${sign}`;
          await look(page, code, screen);
          const layout = await page.evaluate(noticeLayout);
          measures.notice.push({ code, screen, ...layout });
          const wrong = noticeFaults(layout);
          if (wrong.length) findings.checks.push(`${code} ${screen}: ${wrong.join('; ')}`);
        }
        if (sign === 'signed-out') {
          // The settings page's update row with the failure and its cause.
          await page.click('.bottom-nav button:nth-of-type(3)');
          await page.waitForSelector('.settings-page');
          await look(page, code, 'settings-update-failed');
          const row = await page.evaluate(updateRow);
          measures.updateRow.push({ code, ...row });
          for (const wrong of updateRowFaults(row)) findings.checks.push(`${code} settings-update-failed: ${wrong}`);
        }
      }
      await context.close();
    }
  });

  test('right to left: a left-to-right route name is cut at its end, an engine detail keeps its order', async () => {
    const latin = { id: 'direct:sg', name: 'Singapore Native Residential Route 007 Premium', region: 'SG' };
    const detail = 'FATAL[0000] start service: start inbound/tun[tun-in]: open tun: operation not permitted';
    for (const code of ['ar', 'fa']) {
      const { context, page } = await open(product, code, {
        answers: {
          get_subscription: { ok: { ...ANSWERS.get_subscription.ok, nodes: [latin] } },
          connect: { ok: { ok: false, message: `VPN 核心启动失败（退出码 1）：${detail}` } },
        },
      });
      await page.waitForFunction(() => document.querySelector('.route-name')?.textContent.includes('Singapore'));
      const pill = await page.$eval('.route-name', cutAtLogicalEnd);
      if (!pill.ok) findings.checks.push(`${code}: the route pill cuts "${pill.text}" at its start (${JSON.stringify(pill)})`);
      await page.click('.orb');
      await page.waitForSelector('.notice-error');
      await look(page, code, 'connection-engine-error');
      const order = await page.$eval('.notice-error', inOrder, [['FATAL', '[0000]'], ['tun', '[tun-in]']]);
      if (!order.ok) findings.checks.push(`${code}: the engine detail is reordered (${JSON.stringify(order)})`);
      await context.close();

      const mini = await open(product, code, {
        viewport: { width: 222, height: 92 },
        query: '?mini=1&miniHover=1',
        answers: { get_vpn_status: { ok: { connected: true, mode: 'tun' } }, get_subscription: { ok: { ...ANSWERS.get_subscription.ok, nodes: [latin] } } },
      });
      await mini.page.waitForFunction(() => document.querySelector('.mini-route-name')?.textContent.includes('Singapore'));
      const bar = await mini.page.$eval('.mini-route-name', cutAtLogicalEnd);
      if (!bar.ok) findings.checks.push(`${code}: the mini bar cuts "${bar.text}" at its start (${JSON.stringify(bar)})`);
      await look(mini.page, code, 'mini-bar-latin-route', [222, 92]);
      await mini.context.close();
    }
  });

  test('right to left: a mixed name is cut at its logical end, left-to-right pieces keep their order, the kicker clears the close button', async () => {
    const mixed = { id: 'direct:sg-line', name: '新加坡-Premium Dedicated Line', region: 'SG' };
    const subscription = { get_subscription: { ok: { ...ANSWERS.get_subscription.ok, nodes: [mixed, ...NODES] } } };
    const mcp = { get_mcp_state: { ok: MCP_WITH_PENDING_AND_AUDIT } };
    for (const code of ['ar', 'fa']) {
      const seen = { code };
      const { context, page } = await open(product, code, { answers: { ...subscription, ...mcp } });
      await page.waitForFunction(() => document.querySelector('.route-name')?.textContent.includes('Pre'));
      await page.click('.route-test');
      await page.waitForFunction(() => document.querySelector('.route-latency')?.textContent === '38 ms');
      seen.pill = await page.$eval('.route-name', keptCharacters);
      seen.pillEllipsis = await page.$eval('.route-name', ellipsisBesideCut);
      seen.pillLatency = await page.$eval('.route-latency', inOrder, [['38', ' ms']]);
      await page.click('.location-select-trigger');
      await page.waitForSelector('.location-option.is-active');
      seen.option = await page.$eval('.location-option.is-active .location-option-name', keptCharacters);
      seen.optionEllipsis = await page.$eval('.location-option.is-active .location-option-name', ellipsisBesideCut);
      seen.optionLatency = await page.$eval('.location-option.is-active .location-option-latency', inOrder, [['38', ' ms']]);
      await look(page, code, 'route-menu-mixed-name');
      await page.keyboard.press('Escape');

      await page.click('.bottom-nav button:nth-of-type(3)');
      await page.waitForSelector('.settings-status.is-action');
      seen.pending = await page.$eval('.settings-status.is-action', inOrder, [['2', ' PENDING']]);
      await page.click('.settings-toggle-row .settings-mini-button');
      await page.waitForSelector('.settings-modal .adblock-allowlist');
      seen.kickerToClose = await page.evaluate(kickerToClose);
      await page.click('.settings-modal-close');
      await page.waitForSelector('.settings-modal', { state: 'detached' });
      await page.click('.settings-action-row:has(.settings-status.is-action)');
      await page.click('.mcp-audit-disclosure summary');
      await page.waitForSelector('.mcp-audit-row');
      const rows = await page.$$('.mcp-audit-row > div:first-child');
      seen.audit = [];
      for (const [i, entry] of MCP_WITH_PENDING_AND_AUDIT.auditLog.entries()) {
        seen.audit.push(await rows[i].evaluate(partsInOrder, [`[${entry.status.toUpperCase()}]`, entry.actor, entry.tool]));
      }
      // The summary line reads as the first: the summary's words, its quoted name, then the time.
      seen.summary = await page.$eval('.mcp-audit-row > small', partsInOrder, ['创建 Agent 授权凭证', 'Claude 2', '(custom)', ' · ']);
      await context.close();

      const mini = await open(product, code, {
        viewport: { width: 222, height: 92 },
        query: '?mini=1&miniHover=1',
        answers: { get_vpn_status: { ok: { connected: true, mode: 'tun' } }, ...subscription },
      });
      // The name begins with the Arabic or Persian word for Singapore.
      await mini.page.waitForFunction(() => document.querySelector('.mini-route-name')?.textContent.startsWith('سن'));
      await mini.page.click('.mini-quick-tools .mini-icon-btn');
      await mini.page.waitForFunction(() => document.querySelector('.mini-latency-pill')?.textContent === '38 ms');
      seen.mini = await mini.page.$eval('.mini-route-name', keptCharacters);
      seen.miniEllipsis = await mini.page.$eval('.mini-route-name', ellipsisBesideCut);
      seen.miniLatency = await mini.page.$eval('.mini-latency-pill', inOrder, [['38', ' ms']]);
      await look(mini.page, code, 'mini-bar-mixed-name', [222, 92]);
      await mini.context.close();

      measures.rightToLeft.push(seen);
      const wrong = [
        ...['pill', 'option', 'mini'].filter((k) => !(seen[k].beginning && seen[k].logicalEnd && seen[k].count >= 6)).map((k) => `the ${k} shows ${JSON.stringify(seen[k])}`),
        ...['pillEllipsis', 'optionEllipsis', 'miniEllipsis'].filter((k) => !seen[k].ok).map((k) => `${k} ${JSON.stringify(seen[k])}`),
        ...['pillLatency', 'optionLatency', 'miniLatency', 'pending'].filter((k) => !seen[k].ok).map((k) => `${k} out of order ${JSON.stringify(seen[k])}`),
        !(seen.kickerToClose > 0) && `the kicker meets the close button (${seen.kickerToClose} px)`,
        !(seen.audit.length === 2 && seen.audit.every((row) => row.ok)) && `audit rows out of order ${JSON.stringify(seen.audit)}`,
        !seen.summary.ok && `the audit summary reads out of order ${JSON.stringify(seen.summary)}`,
      ].filter(Boolean);
      for (const w of wrong) findings.checks.push(`${code}: ${w}`);
    }
  });

  test('a chained route reads from its first server to its exit, on the stage and in the mini bar', async () => {
    // Names with a place word every language translates and a Latin name; names wholly in Hebrew
    // and in Arabic letters.
    const servers = [
      { id: 'direct:tokyo-alpha', name: '东京 Alpha', region: 'JP' },
      { id: 'direct:sg-bravo', name: '新加坡 Bravo', region: 'SG' },
      { id: 'direct:north', name: 'שרת צפון', region: 'IL' },
      { id: 'direct:dubai', name: 'خادم دبي', region: 'AE' },
    ];
    const chains = [
      ['direct:tokyo-alpha', 'direct:sg-bravo', 'Alpha', 'Bravo'],
      ['direct:north', 'direct:dubai', 'שרת', 'دبي'],
    ];
    // The stage shows both names; the bar at its own size cuts the row, and shows it whole when wide.
    const places = [
      ['stage', WINDOW, '?', '.route-name', true],
      ['mini bar', { width: 222, height: 92 }, '?mini=1&miniHover=1&', '.mini-route-name', false],
      ['wide mini bar', { width: 480, height: 92 }, '?mini=1&miniHover=1&', '.mini-route-name', true],
    ];
    const faults = [];
    for (const [place, viewport, query, selector, whole] of places) {
      for (const [nodeId, chainNodeId, first, exit] of chains) {
        const { context, page } = await open(product, 'en', {
          viewport,
          answers: {
            get_vpn_status: { ok: { connected: true, mode: 'tun', nodeId, chainNodeId } },
            get_subscription: { ok: { ...ANSWERS.get_subscription.ok, nodes: servers } },
          },
        });
        for (const code of ['ar', 'fa', 'zh', 'en']) {
          await page.goto(`${product.url}/${query}lang=${code}`);
          await page.waitForFunction((s) => /→|←/.test(document.querySelector(s)?.title || document.querySelector(s)?.textContent), selector);
          await settled(page);
          const chain = await page.$eval(selector, chainParts);
          const wrong = chainFaults(chain, { first, exit, whole });
          // A row that its box cuts loses its end, whatever the direction of the name the cut falls in.
          const kept = await page.$eval(selector, keptCharacters);
          if (!kept.beginning || !kept.logicalEnd) wrong.push(`it shows ${JSON.stringify(kept)} of "${chain.text}"`);
          for (const w of wrong) faults.push(`${code} ${place} ${first} → ${exit}: ${w}`);
        }
        await context.close();
      }
    }
    assert.deepEqual(faults, []);
  });

  // The window as drawn: the document's language and direction, and the frame's markup.
  const windowDrawn = (page) =>
    page.evaluate(() => `${document.documentElement.lang} ${document.documentElement.dir}\n${document.querySelector('.app-shell').outerHTML}`);

  test('a change of language draws the whole window as a start in that language draws it', async () => {
    const { context, page } = await open(product, 'en');
    await page.waitForFunction(() => document.querySelector('.route-name')?.textContent);
    for (const code of [...LANGUAGES.slice(1), 'en']) {
      await chooseLanguage(page, code);
      await settled(page);
      const fresh = await open(product, code);
      await fresh.page.waitForFunction(() => document.querySelector('.route-name')?.textContent);
      await settled(fresh.page);
      assert.equal(await windowDrawn(page), await windowDrawn(fresh.page), code);
      await fresh.context.close();
    }
    await context.close();
  });

  test('no screen in any language shows an untranslated text, a text out of its box or overlapping controls', () => {
    writeFileSync(join(ARTIFACTS, 'lang-measures.json'), `${JSON.stringify(measures, null, 1)}\n`);
    assert.deepEqual(findings, { untranslated: [], layout: [], checks: [] });
  });
});

// The plural forms a reader must see for one and five days and routes.
const PLURALS = {
  de: { 1: ['1 Tag', '1 Route importiert'], 5: ['5 Tage', '5 Routen importiert'] },
  fr: { 1: ['1 jour', '1 route importée'], 5: ['5 jours', '5 routes importées'] },
  ru: { 1: ['1 день', 'Импортирован 1 маршрут'], 5: ['5 дней', 'Импортировано 5 маршрутов'] },
  ar: { 1: ['1 يوم', 'تم استيراد خط واحد'], 5: ['5 أيام', 'تم استيراد 5 خطوط'] },
};

async function checkCounts(page, code, n) {
  const [days, routes] = PLURALS[code][n];
  await page.click('.bottom-nav button:nth-of-type(1)');
  await page.waitForSelector('.dock-plan strong');
  const shownDays = await text(page, '.dock-plan strong');
  if (shownDays !== days) findings.checks.push(`${code}: ${n} days read "${shownDays}", not "${days}"`);
  await page.click('.bottom-nav button:nth-of-type(3)');
  await page.waitForSelector('.settings-page');
  await page.locator('.settings-action-row').nth(index.subscriptionRow).click();
  await page.waitForSelector('.subscription-panel-title small');
  const shownRoutes = await text(page, '.subscription-panel-title small');
  if (shownRoutes !== routes) findings.checks.push(`${code}: ${n} routes read "${shownRoutes}", not "${routes}"`);
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent.replace(/[\u2068\u2069]/g, '').replace(/\s+/g, ' ').trim());

const nodes = (n) => Array.from({ length: n }, (_, i) => ({ id: `direct:n${i}`, name: `US Ohio ${i + 1}`, region: 'US' }));

async function accountToken(remainingDays) {
  const name = `days${remainingDays}_${Date.now().toString(36).slice(-5)}`;
  await fake.createAccount({ username: name, password: 'langpass1', remainingDays });
  const res = await fake.request('POST', '/api/auth/login', { body: { account: name, password: 'langpass1', device: device(`pc-${name}`) } });
  return (await res.json()).token;
}

// Words two labels share: the first five letters of each word of four or more letters, or, in
// scripts written without spaces, each pair of neighbouring characters.
function sharedWords(a, b) {
  const stems = (t) => {
    const out = new Set();
    for (const word of t.toLowerCase().split(/[^\p{L}]+/u)) {
      if (/\p{Script=Han}|\p{Script=Hiragana}|\p{Script=Katakana}|\p{Script=Hangul}/u.test(word)) {
        for (let i = 0; i + 1 < word.length; i += 1) out.add(word.slice(i, i + 2));
      } else if (word.length >= 4) out.add(word.slice(0, 5));
    }
    return out;
  };
  const theirs = stems(b);
  return [...stems(a)].filter((s) => theirs.has(s));
}

// The updater as the shell offers it: an update that can be installed, a download that waits for
// the test (which lets it fail with a long cause, so that the notice shows two lines of it).
const UPDATER = {
  'plugin:updater|check': { ok: { rid: 1, version: '1.0.7', currentVersion: '1.0.6', date: null, body: '', installable: true, note: null } },
  'plugin:updater|download_and_install': { defer: true },
  'plugin:resources|close': { ok: null },
};
const UPDATE_FAILURE =
  '无法从 https://downloads.example.test/tiko-api/downloads/latest.json 获取更新信息：安全连接校验失败（SSL certificate problem: unable to get local issuer certificate）。';

// The agent service with two confirmations waiting and two audit rows, one by an agent.
const MCP_WITH_PENDING_AND_AUDIT = {
  enabled: true,
  listening: true,
  port: 38410,
  endpoint: 'http://127.0.0.1:38410/mcp',
  agents: [],
  pendingConfirmations: [
    { id: 'c1', status: 'pending' },
    { id: 'c2', status: 'pending' },
  ],
  auditLog: [
    // A summary that quotes a name of mixed directions, as a credential's summary does.
    { id: 'a1', timestamp: 1700000000, actor: 'OpenAI Codex', tool: 'add_custom_rule', status: 'ok', summary: "创建 Agent 授权凭证 'وكيل Claude 2' (custom)" },
    { id: 'a2', timestamp: 1700000100, actor: 'user', tool: 'remove_custom_rule', status: 'denied', summary: 'rule_2' },
  ],
  policy: { policyVersion: 1, smartSplit: true, customRules: [], snapshots: [], lastDiffSummary: null },
  servicePresets: [],
  clientConfigs: {
    endpoint: 'http://127.0.0.1:38410/mcp',
    claudeCode: { cliCommand: '', mcpJson: '{}' },
    codex: { configToml: '', stdioConfigToml: '' },
    universalStdio: { mcpJson: '{}' },
  },
};
