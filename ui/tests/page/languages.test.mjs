// Every screen in all twenty languages at the window's size, measured as laid out (element and text
// rectangles, computed styles): no text is left untranslated (in English where the language has
// its own words, or in Chinese where it does not read Chinese); no text lies outside the box that
// clips it, outside its control or past the window's edge, except where the design cuts a name or
// a label with an ellipsis on one line (or a message after its lines); no two texts or controls
// overlap; counts read in the language's plural forms; the membership and the subscription link
// are named apart. The update notice, offered, downloading and failed, signed out and in, meets
// neither the dock nor the navigation and its title never meets its action; the dock's link is
// whole and apart from the plan text; the mini bar keeps six characters of a long route name
// beside the latency pill. Right-to-left pages keep left-to-right runs in their own order and cut
// a mixed name at its logical end. Each screen's screenshot goes to artifacts/, the figures of
// these checks to artifacts/lang-measures.json.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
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

// Where the design cuts a text with an ellipsis on one line: the route name in the pill, the menu
// and the mini bar, the dock's cell texts (never its action), the mini bar's status words (never
// its connected time), the navigation labels, the account's name and the update notice's title.
// Where it cuts after a number of lines: the update notice's message. Anywhere else a text that
// its box cuts is a fault.
const CUT_PLACES = [
  '.route-name',
  '.location-option-name',
  '.mini-route-name',
  '.mini-drawer-status',
  '.dock-copy small',
  '.dock-copy strong',
  '.bottom-nav button span',
  '.account-user-text strong',
  '.app-update-copy strong',
].join(', ');
const CLAMP_PLACES = '.app-update-copy small';

// Runs in the page: the visible texts (and labels, titles, placeholders), and what is wrong with
// their layout. Every text is measured by its own rectangles (a range over the text), against each
// box that clips it up to the nearest one that scrolls on that axis: a text beyond a box whose
// overflow is hidden is cut, unless the box is one of the design's cut places showing an
// ellipsis. What remains visible must lie inside the window (beyond it only inside a scrolling
// area) and inside the control that holds it; and no visible text or control may overlap another
// one, unless one holds the other, something drawn above covers it (a menu, a dialog), or one
// scrolls under the other.
function inspect([cutPlaces, clampPlaces]) {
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
  const problems = new Set();
  const cutSeen = new Set();
  const texts = [];
  const width = document.documentElement.clientWidth;
  const height = innerHeight;
  const clips = (o) => o === 'hidden' || o === 'clip';
  const scrolls = (o) => o === 'auto' || o === 'scroll';
  const paddingBox = (e) => {
    const r = e.getBoundingClientRect();
    const left = r.left + e.clientLeft;
    const top = r.top + e.clientTop;
    return { left, top, right: left + e.clientWidth, bottom: top + e.clientHeight };
  };
  // The boxes that clip an element, nearest first, per axis up to the first one that scrolls on it.
  const clippers = (el) => {
    const out = [];
    let scrollerX = null;
    let scrollerY = null;
    for (let e = el; e && e !== document.documentElement && !(scrollerX && scrollerY); e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === 'inline' || s.display === 'contents') continue;
      const x = !scrollerX && clips(s.overflowX);
      const y = !scrollerY && clips(s.overflowY);
      if (x || y) out.push({ e, x, y, s });
      if (!scrollerX && scrolls(s.overflowX)) scrollerX = e;
      if (!scrollerY && scrolls(s.overflowY)) scrollerY = e;
    }
    return { boxes: out, scrollerX, scrollerY };
  };
  const visibleRect = (rect, el, { cutCheck }) => {
    const v = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
    const { boxes, scrollerX, scrollerY } = clippers(el);
    for (const { e, x, y, s } of boxes) {
      const b = paddingBox(e);
      const outX = x && (v.left < b.left - 1 || v.right > b.right + 1);
      const outY = y && (v.top < b.top - 1 || v.bottom > b.bottom + 1);
      if (cutCheck && (outX || outY)) {
        const ellipsis = !outY && e.matches(cutPlaces) && s.textOverflow === 'ellipsis' && s.whiteSpace === 'nowrap';
        const clamped = !outX && e.matches(clampPlaces) && s.webkitLineClamp !== 'none';
        if (ellipsis || clamped) cutSeen.add(name(e));
        else problems.add(`cut by ${name(e)}: ${name(el)}`);
      }
      if (x) {
        v.left = Math.max(v.left, b.left);
        v.right = Math.min(v.right, b.right);
      }
      if (y) {
        v.top = Math.max(v.top, b.top);
        v.bottom = Math.min(v.bottom, b.bottom);
      }
    }
    Object.assign(v, { scrollerX, scrollerY });
    return v.right - v.left > 0.5 && v.bottom - v.top > 0.5 ? v : null;
  };
  // A point of the rectangle is drawn by this element (or one it holds), not by something above it.
  const onTop = (el, v) => {
    const hit = document.elementFromPoint((v.left + v.right) / 2, (v.top + v.bottom) / 2);
    return !!hit && (el.contains(hit) || hit.contains(el));
  };

  const items = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = strip(n.textContent);
    const el = n.parentElement;
    if (!t || !el || el.closest('script, style, svg') || !shown(el)) continue;
    // A kicker ("KAVRO / DNS PROTECTION") reads the same in every language, but is laid out as
    // every other text.
    if (!el.closest('.settings-kicker')) texts.push(t);
    const range = document.createRange();
    range.selectNodeContents(n);
    const control = el.closest('button, a, select, label, input, textarea, [role="option"], [role="switch"]');
    for (const rect of range.getClientRects()) {
      if (rect.width < 0.5 || rect.height < 0.5) continue;
      const v = visibleRect(rect, el, { cutCheck: true });
      if (!v) continue;
      // Beyond the window is out of reach, unless a scrolling area can bring it in.
      const past = [
        !v.scrollerX && v.left < -1 && 'left',
        !v.scrollerX && v.right > width + 1 && 'right',
        !v.scrollerY && v.top < -1 && 'top',
        !v.scrollerY && v.bottom > height + 1 && 'bottom',
      ].filter(Boolean);
      if (past.length) problems.add(`past the ${past.join(' and ')} edge: ${name(el)}`);
      // A control's text stays between its sides, and each of its lines within its height (a
      // glyph's font box may be taller than a small button).
      if (control && shown(control)) {
        const c = control.getBoundingClientRect();
        const middle = (v.top + v.bottom) / 2;
        if (v.left < c.left - 1 || v.right > c.right + 1 || middle < c.top || middle > c.bottom) {
          problems.add(`outside its control ${name(control)}: ${name(el)}`);
        }
      }
      items.push({ el, v });
    }
  }
  for (const el of document.querySelectorAll('button, a[href], select, input, textarea, [role="option"], [role="switch"]')) {
    if (!shown(el) || el.closest('.settings-kicker')) continue;
    const v = visibleRect(el.getBoundingClientRect(), el, { cutCheck: false });
    if (v) items.push({ el, v });
  }
  const drawn = items.filter(({ el, v }) => onTop(el, v));
  for (let i = 0; i < drawn.length; i += 1) {
    for (let j = i + 1; j < drawn.length; j += 1) {
      const a = drawn[i];
      const b = drawn[j];
      if (a.el === b.el || a.el.contains(b.el) || b.el.contains(a.el)) continue;
      // Content that scrolls under a floating control (the navigation) comes out by scrolling.
      if (a.v.scrollerY !== b.v.scrollerY || a.v.scrollerX !== b.v.scrollerX) continue;
      const w = Math.min(a.v.right, b.v.right) - Math.max(a.v.left, b.v.left);
      const h = Math.min(a.v.bottom, b.v.bottom) - Math.max(a.v.top, b.v.top);
      if (w > 2 && h > 2) problems.add(`overlap: ${name(a.el)} and ${name(b.el)}`);
    }
  }
  // The design's cut places cut with an ellipsis on one line, whether or not this text needs it.
  for (const el of document.querySelectorAll(cutPlaces)) {
    if (!shown(el)) continue;
    const s = getComputedStyle(el);
    if (s.textOverflow !== 'ellipsis' || s.whiteSpace !== 'nowrap' || !clips(s.overflowX)) problems.add(`no ellipsis: ${name(el)}`);
  }
  for (const el of document.querySelectorAll('[aria-label], [title], [placeholder]')) {
    if (!shown(el) || el.closest('.settings-kicker')) continue;
    for (const a of ['aria-label', 'title', 'placeholder']) if (el.getAttribute(a)) texts.push(strip(el.getAttribute(a)));
  }
  return { texts: [...new Set(texts)], problems: [...problems], cut: [...cutSeen] };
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
const measures = { notice: [], miniName: [], rightToLeft: [] };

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
        if (screen === 'route-menu') {
          const alpha = await page.$eval('.location-options', (e) => backgroundAlpha(getComputedStyle(e).backgroundColor));
          if (alpha < 0.97) findings.checks.push(`${code}: the route menu lets the stage show through (alpha ${alpha})`);
        }
      }
    }
    await context.close();
  });

  test('the mini bar, plain and expanded with the latency pill, with a long route name', async () => {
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
        if (screen === 'mini-bar-expanded') {
          // The quick test shows the latency pill beside the name.
          await page.click('.mini-quick-tools .mini-icon-btn');
          await page.waitForFunction(() => document.querySelector('.mini-latency-pill')?.textContent === '38 ms');
        }
        await look(page, code, screen, [222, height]);
        if (screen === 'mini-bar-expanded') {
          const kept = await page.$eval('.mini-route-name', keptCharacters);
          measures.miniName.push({ code, ...kept });
          if (!kept.beginning || !kept.logicalEnd || kept.count < 6) findings.checks.push(`${code}: the mini bar keeps ${JSON.stringify(kept)} of the route name beside the latency`);
        }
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
          const wrong = [
            layout.dockToNotice <= 0 && `it meets the dock (${layout.dockToNotice} px)`,
            layout.noticeToNav <= 0 && `it meets the navigation (${layout.noticeToNav} px)`,
            !layout.dockInView && 'the dock is cut by the page',
            layout.titleToAction <= 0 && `its title meets its action (${layout.titleToAction} px)`,
            !layout.linkWhole && `the dock's link is cut ("${layout.link}")`,
            layout.linkToPlan < 4 && `the dock's link is ${layout.linkToPlan} px from the plan text`,
            !layout.latencyInOrder && `the latency reads "${layout.latency}" out of order`,
          ].filter(Boolean);
          if (wrong.length) findings.checks.push(`${code} ${screen}: ${wrong.join('; ')}`);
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

// Runs in the page: a text that its box cuts keeps its beginning in view and loses its end.
function cutAtLogicalEnd(el) {
  const node = el.firstChild;
  const box = el.getBoundingClientRect();
  const at = (i) => {
    const r = document.createRange();
    r.setStart(node, i);
    r.setEnd(node, i + 1);
    return r.getBoundingClientRect();
  };
  const first = at(0);
  const last = at(node.textContent.length - 1);
  const inside = (r) => r.left >= box.left - 1 && r.right <= box.right + 1;
  return { ok: inside(first) && !inside(last), text: node.textContent, first: [first.left, first.right], last: [last.left, last.right], box: [box.left, box.right] };
}

// Runs in the page: each pair of neighbouring parts ("FATAL" then "[0000]") stands left to right
// on one line, the second right after the first, as written.
function inOrder(el, pairs) {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  const found = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    for (const [first, second] of pairs) {
      const at = n.textContent.indexOf(first + second);
      if (at < 0) continue;
      const rect = (from, length) => {
        const r = document.createRange();
        r.setStart(n, from);
        r.setEnd(n, from + length);
        return r.getBoundingClientRect();
      };
      const a = rect(at, first.length);
      const b = rect(at + first.length, second.length);
      found.push({ pair: first + second, ok: b.left >= a.right - 1 && Math.abs(a.top - b.top) < 2, a: [a.left, a.right], b: [b.left, b.right] });
    }
  }
  return { ok: found.length === pairs.length && found.every((f) => f.ok), found };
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

// Runs in the page: the update notice against the dock, the navigation and its own action; the
// dock's link against its plan text; the route pill's latency. Distances in pixels, rounded to a
// tenth; a distance of 0 or less means the two meet.
function noticeLayout() {
  // The rectangles of an element's text, each cut to what the element shows.
  const shownTextRects = (el) => {
    const box = el.getBoundingClientRect();
    const out = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        const cut = { left: Math.max(r.left, box.left), right: Math.min(r.right, box.right), top: Math.max(r.top, box.top), bottom: Math.min(r.bottom, box.bottom) };
        if (cut.right - cut.left > 0.5 && cut.bottom - cut.top > 0.5) out.push(cut);
      }
    }
    return out;
  };
  const q = (s) => document.querySelector(s);
  const box = (s) => q(s).getBoundingClientRect();
  const round = (x) => Math.round(x * 10) / 10;
  // How far apart two rectangles are: the larger of their gaps on the two axes (negative: overlap).
  const apart = (a, b) => Math.max(Math.max(a.left, b.left) - Math.min(a.right, b.right), Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom));
  const union = (rects) => ({
    left: Math.min(...rects.map((r) => r.left)),
    right: Math.max(...rects.map((r) => r.right)),
    top: Math.min(...rects.map((r) => r.top)),
    bottom: Math.max(...rects.map((r) => r.bottom)),
  });
  const notice = box('.app-update-toast');
  const dock = box('.stage-dock');
  const main = box('.main-area');
  const title = union(shownTextRects(q('.app-update-copy strong')));
  const link = q('.dock-action-label');
  const linkText = union(shownTextRects(link));
  const cell = box('.dock-plan');
  const plan = union([...shownTextRects(q('.dock-plan .dock-copy small')), ...shownTextRects(q('.dock-plan .dock-copy strong'))]);
  const latency = q('.route-latency');
  const digits = document.createRange();
  digits.setStart(latency.firstChild, 0);
  digits.setEnd(latency.firstChild, 2);
  const unit = document.createRange();
  unit.setStart(latency.firstChild, latency.firstChild.length - 2);
  unit.setEnd(latency.firstChild, latency.firstChild.length);
  return {
    dockToNotice: round(notice.top - dock.bottom),
    noticeToNav: round(box('.bottom-nav').top - notice.bottom),
    dockInView: dock.top >= main.top - 0.5 && dock.bottom <= main.bottom + 0.5,
    titleToAction: round(apart(title, box('.app-update-action'))),
    link: link.textContent,
    linkWhole: link.scrollWidth <= link.clientWidth + 0.5 && linkText.left >= cell.left && linkText.right <= cell.right,
    linkToPlan: round(apart(plan, linkText)),
    latency: latency.textContent,
    latencyInOrder: digits.getBoundingClientRect().right <= unit.getBoundingClientRect().left + 0.5,
  };
}

// Runs in the page: how many characters of a name its box shows from the name's beginning, whether
// it shows the beginning, and whether it is cut at its logical end (nothing shown after the first
// character it leaves out). A name cut as text shows a beginning of the whole name (its title) with
// an ellipsis; one cut by the style sheet shows the characters whose boxes lie inside its own, short
// of the ellipsis at the end of its line.
function keptCharacters(el) {
  const controls = /[\u200e\u200f\u2066-\u2069]/g;
  const control = /^[\u200e\u200f\u2066-\u2069]+$/;
  const characters = (t) => [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(t)];
  const full = el.title || el.textContent;
  if (el.textContent !== full) {
    const kept = el.textContent.replace(controls, '').replace(/\u2026$/, '');
    const prefix = full.replace(controls, '').startsWith(kept) && el.scrollWidth <= el.clientWidth + 1;
    const count = characters(kept).length;
    return { cut: 'text', beginning: prefix && count > 0, logicalEnd: prefix, count, shown: kept };
  }
  const box = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  const context = document.createElement('canvas').getContext('2d');
  context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  const whole = el.scrollWidth <= el.clientWidth + 1;
  const ellipsis = whole ? 0 : context.measureText('\u2026').width;
  const rtl = style.direction === 'rtl';
  const node = el.firstChild;
  let count = 0;
  let shown = '';
  let left = false;
  let logicalEnd = true;
  for (const { segment, index } of characters(node.textContent)) {
    if (control.test(segment)) continue;
    const range = document.createRange();
    range.setStart(node, index);
    range.setEnd(node, index + segment.length);
    const r = range.getBoundingClientRect();
    const inside = rtl ? r.left >= box.left + ellipsis - 0.5 && r.right <= box.right + 0.5 : r.left >= box.left - 0.5 && r.right <= box.right - ellipsis + 0.5;
    if (inside && left && segment.trim()) logicalEnd = false;
    if (!inside) left = true;
    if (inside && !left) {
      count += 1;
      shown += segment;
    }
  }
  return { cut: whole ? 'none' : 'style', beginning: count > 0, logicalEnd, count, shown };
}

// Runs in the page: in a name cut as text, the ellipsis stands right beside the last character
// kept (on the side where that character's run goes on), not at the other end of the line.
function ellipsisBesideCut(el) {
  const node = el.firstChild;
  const text = node.textContent;
  const at = text.lastIndexOf('\u2026');
  if (at < 1) return { ok: false, text };
  let last = at - 1;
  while (last > 0 && /[\u200e\u200f\u2066-\u2069]/.test(text[last])) last -= 1;
  const rect = (i) => {
    const range = document.createRange();
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    return range.getBoundingClientRect();
  };
  const ellipsis = rect(at);
  const kept = rect(last);
  const gap = Math.min(Math.abs(ellipsis.left - kept.right), Math.abs(kept.left - ellipsis.right));
  return { ok: gap <= 1.5 && Math.abs(ellipsis.top - kept.top) < 2, gap: Math.round(gap * 10) / 10, last: text[last] };
}

// Runs in the page: the parts of an element's text stand left to right on one line, in the order
// given, each after the one before it (parts may lie in different text nodes).
function partsInOrder(el, parts) {
  const nodes = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
  const text = nodes.map((n) => n.textContent).join('');
  const rectAt = (from, length) => {
    const range = document.createRange();
    let offset = 0;
    for (const n of nodes) {
      const end = offset + n.textContent.length;
      if (from >= offset && from < end) range.setStart(n, from - offset);
      if (from + length > offset && from + length <= end) range.setEnd(n, from + length - offset);
      offset = end;
    }
    return range.getBoundingClientRect();
  };
  const rects = [];
  let from = 0;
  for (const part of parts) {
    const at = text.indexOf(part, from);
    if (at < 0) return { ok: false, text, missing: part };
    rects.push(rectAt(at, part.length));
    from = at + part.length;
  }
  const ok = rects.every((r, i) => i === 0 || (r.left >= rects[i - 1].right - 0.5 && Math.abs(r.top - rects[i - 1].top) < 2));
  return { ok, text, at: rects.map((r) => [Math.round(r.left), Math.round(r.right)]) };
}

// Runs in the page: how far the sheet's kicker text stands from its close button (0 or less: they meet).
function kickerToClose() {
  const kicker = document.createRange();
  kicker.selectNodeContents(document.querySelector('.settings-modal .settings-kicker'));
  const a = kicker.getBoundingClientRect();
  const b = document.querySelector('.settings-modal-close').getBoundingClientRect();
  return Math.round(Math.max(Math.max(a.left, b.left) - Math.min(a.right, b.right), Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom)) * 10) / 10;
}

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
