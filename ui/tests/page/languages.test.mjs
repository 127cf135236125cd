// Every screen in all twenty languages at the window's size: no text is left untranslated (in
// English where the language has its own words, or in Chinese where it does not read Chinese), no
// text overflows or is cut off by its box, and each screen's screenshot goes to artifacts/.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, settled, WINDOW } from './lib/browser.mjs';
import { builtPages, repoRoot, uiDir } from './lib/build.mjs';
import { device, startFakeAccount } from './lib/fakeAccount.mjs';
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
const FIXED = [/· KAVRO ·/, /^KAVRO/, /@/, /https?:|sub\.test/, /^v?[\d.]+$/, /Alipay|WeChat/, /Pixel 8/, /Ohio|Paris|Tokyo/, /^KAVR-/];

function allowedAsEnglish(code, text, own) {
  if (!/[A-Za-z]{3,}/.test(text)) return true;
  if (own.has(text) || own.has(text.replace(/^\d+ /, '')) || SHARED.has(text) || text.includes(username)) return true;
  if (referralCode && text.includes(referralCode)) return true;
  if (FIXED.some((p) => p.test(text))) return true;
  return TEMPLATE_PATTERNS.some((p) => p.test(text)) || [...own].some((v) => worded(v) && asPattern(v).test(text));
}

// Runs in the page: the visible texts (and labels, titles, placeholders) and every text element
// whose box cuts its text or that reaches past the window's edge.
function inspect() {
  const strip = (s) => s.replace(/[\u2068\u2069]/g, '').replace(/\s+/g, ' ').trim();
  const shown = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === 'none' || s.visibility === 'hidden' || s.opacity === '0') return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const name = (e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} "${strip(e.textContent).slice(0, 60)}"`;
  const texts = [];
  const owners = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = strip(n.textContent);
    const el = n.parentElement;
    if (!t || !el || el.closest('script, style, svg, .settings-kicker') || !shown(el)) continue;
    texts.push(t);
    owners.add(el);
  }
  for (const el of document.querySelectorAll('[aria-label], [title], [placeholder]')) {
    if (!shown(el) || el.closest('.settings-kicker')) continue;
    for (const a of ['aria-label', 'title', 'placeholder']) if (el.getAttribute(a)) texts.push(strip(el.getAttribute(a)));
  }
  const cut = [];
  const width = document.documentElement.clientWidth;
  // Below the window's bottom is fine inside a scrolling area, not in a fixed one (the mini bar).
  const scrolls = (el) => {
    for (let e = el.parentElement; e; e = e.parentElement) {
      const o = getComputedStyle(e).overflowY;
      if (o === 'auto' || o === 'scroll') return true;
    }
    return false;
  };
  for (const el of owners) {
    for (let e = el, depth = 0; e && depth < 2; e = e.parentElement, depth += 1) {
      const s = getComputedStyle(e);
      if (s.overflowX === 'auto' || s.overflowX === 'scroll') break;
      const clipsX = s.overflowX !== 'visible' || s.textOverflow === 'ellipsis';
      const clipsY = s.overflowY === 'hidden' || s.overflowY === 'clip';
      if ((clipsX && e.scrollWidth > e.clientWidth + 1) || (clipsY && e.scrollHeight > e.clientHeight + 1)) {
        cut.push(`cut: ${name(e)}`);
        break;
      }
    }
    const r = el.getBoundingClientRect();
    if (r.right > width + 1 || r.left < -1 || (r.bottom > innerHeight + 1 && !scrolls(el))) cut.push(`past the edge: ${name(el)}`);
  }
  return { texts: [...new Set(texts)], cut: [...new Set(cut)] };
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
};

async function open(site, code, { viewport = WINDOW, query = '', answers = {} } = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-US', reducedMotion: 'reduce' });
  await context.addInitScript(installStubHost, { answers: { ...ANSWERS, ...answers } });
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
  ['subscription-signin', async (page, index) => {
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
const findings = { untranslated: [], cut: [] };

function judge(code, screen, { texts, cut }) {
  for (const c of cut) findings.cut.push(`${code} ${screen}: ${c}`);
  if (code === 'en' || code === 'zh') return;
  const own = ownValues(code);
  const base = english.get(screen) ?? new Set();
  for (const t of texts) {
    if (!READS_CHINESE.has(code) && /[\u4e00-\u9fff]/.test(t)) findings.untranslated.push(`${code} ${screen}: Chinese "${t}"`);
    else if (base.has(t) && !allowedAsEnglish(code, t, own)) findings.untranslated.push(`${code} ${screen}: English "${t}"`);
  }
}

async function look(page, code, screen, size = [380, 690]) {
  const seen = await page.evaluate(inspect);
  if (code === 'en') english.set(screen, new Set(seen.texts));
  judge(code, screen, seen);
  assert.deepEqual(await capture(page, code, screen), size);
}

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
      }
    }
    await context.close();
  });

  test('the mini bar, plain and expanded, with a long route name', async () => {
    const long = { ...NODES[1], name: '🇺🇸 美国 洛杉矶 高速 01' };
    for (const [screen, query, height] of [['mini-bar', '?mini=1', 56], ['mini-bar-expanded', '?mini=1&miniHover=1', 92]]) {
      const { context, page } = await open(product, 'en', {
        viewport: { width: 222, height },
        query,
        answers: {
          get_vpn_status: { ok: { connected: true, mode: 'tun' } },
          get_subscription: { ok: { ...ANSWERS.get_subscription.ok, nodes: [long, ...NODES] } },
        },
      });
      for (const code of LANGUAGES) {
        await page.goto(`${product.url}/${query}&lang=${code}`);
        await page.waitForSelector('.mini-window-shell.is-connected');
        await page.waitForFunction(() => document.querySelector('.mini-route-name')?.textContent);
        await look(page, code, screen, [222, height]);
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

  test('no screen in any language shows an untranslated text or a cut one', () => {
    assert.deepEqual(findings.untranslated, []);
    assert.deepEqual(findings.cut, []);
  });
});
