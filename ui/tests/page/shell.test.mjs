// The built page in Chromium with a stub desktop shell: the load sequence, the language at
// start-up and its change of the document, the preview bridge, the frame.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, settled, WINDOW } from './lib/browser.mjs';
import { builtPages, repoRoot } from './lib/build.mjs';
import { serveDirectory } from './lib/static.mjs';
import { installStubHost } from './lib/stubHost.mjs';

let site;
let browser;

before(async () => {
  site = await serveDirectory((await builtPages()).product);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.close();
});

// Opens the product page; `storage` is put into local storage before the page's scripts run.
async function openPage({ answers = {}, storage = {}, shell = true, locale = 'en-US', colorScheme } = {}) {
  const context = await browser.newContext({ viewport: WINDOW, locale, colorScheme });
  if (shell) await context.addInitScript(installStubHost, { answers: { get_api_base_url: { ok: 'https://svc.test/tiko-api/' }, ...answers } });
  await context.addInitScript((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${site.url}/`);
  await page.waitForSelector('.app-shell');
  return { context, page, errors };
}

const root = (page) =>
  page.evaluate(() => {
    const html = document.documentElement;
    return {
      classes: [...html.classList],
      lang: html.getAttribute('lang'),
      dir: html.getAttribute('dir'),
      dataLang: html.getAttribute('data-lang'),
      title: document.title,
      stored: [localStorage.getItem('tiko.language'), localStorage.getItem('kavro.language')],
    };
  });

describe('start-up in the desktop shell', () => {
  test('marks the document, asks for the service address once and applies the language', async () => {
    const { context, page, errors } = await openPage();
    await page.waitForFunction(() => window.__stubHost.commands('set_tray_language').length > 0);
    assert.deepEqual(await root(page), {
      classes: ['ui-v2', 'platform-linux'],
      lang: 'en',
      dir: 'ltr',
      dataLang: 'en',
      title: 'KAVRO',
      stored: ['en', 'en'],
    });
    const calls = await page.evaluate(() => window.__stubHost.calls.map((c) => [c.name, c.args]));
    assert.deepEqual(calls.filter(([name]) => name === 'get_api_base_url'), [['get_api_base_url', {}]]);
    assert.deepEqual(await page.evaluate(() => window.__stubHost.commands('set_tray_language')), [{ lang: 'en' }]);
    assert.equal(await page.evaluate(() => window.tiko.apiBaseUrl), 'https://svc.test/tiko-api/');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('shows the version the shell reports', async () => {
    const { context, page } = await openPage({ answers: { 'plugin:app|version': { ok: '1.2.3' } } });
    await page.click('.bottom-nav button:nth-of-type(3)');
    await page.click('.settings-action-row:has-text("About KAVRO")');
    await page.waitForFunction(() => document.querySelector('.settings-about-version strong')?.textContent === 'v1.2.3');
    await context.close();
  });

  test('keeps going when the tray refuses the language', async () => {
    const { context, page, errors } = await openPage({
      answers: { set_tray_language: { error: 'Command set_tray_language not found' } },
      storage: { 'tiko.language': 'de' },
    });
    await page.waitForFunction(() => window.__stubHost.commands('set_tray_language').length > 0);
    assert.equal((await root(page)).lang, 'de');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('language at start-up', () => {
  const cases = [
    // storage, browser locale, code, lang, dir, brand text
    [{ 'tiko.language': 'ar' }, 'en-US', 'ar', 'ar', 'rtl', 'KAVRO'],
    [{ 'tiko.language': ' ZH-TW' }, 'en-US', 'zh-tw', 'zh-Hant', 'ltr', '凯沃'],
    [{ 'tiko.language': 'xx', 'kavro.language': 'de' }, 'fr-FR', 'fr', 'fr', 'ltr', 'KAVRO'],
    [{ 'kavro.language': 'no' }, 'en-US', 'no', 'nb', 'ltr', 'KAVRO'],
    [{}, 'zh-CN', 'zh', 'zh-CN', 'ltr', '凯沃'],
    [{}, 'fa-IR', 'fa', 'fa', 'rtl', 'KAVRO'],
    [{}, 'fil', 'en', 'en', 'ltr', 'KAVRO'],
  ];
  for (const [storage, locale, code, lang, dir, brand] of cases) {
    test(`${JSON.stringify(storage)} with browser ${locale} starts in ${code}`, async () => {
      const { context, page } = await openPage({ storage, locale });
      await page.waitForFunction((c) => document.documentElement.getAttribute('data-lang') === c, code);
      const state = await root(page);
      assert.deepEqual([state.lang, state.dir, state.stored], [lang, dir, [code, code]]);
      assert.equal(await page.textContent('.brand-name'), brand);
      assert.deepEqual(await page.evaluate(() => window.__stubHost.commands('set_tray_language')), [{ lang: code }]);
      await context.close();
    });
  }

  test('right to left mirrors the body but not the title bar', async () => {
    const { context, page } = await openPage({ storage: { 'tiko.language': 'ar' } });
    await page.waitForFunction(() => document.documentElement.dir === 'rtl');
    const directions = await page.evaluate(() => ({
      body: getComputedStyle(document.body).direction,
      titlebar: getComputedStyle(document.querySelector('.titlebar')).direction,
      main: getComputedStyle(document.querySelector('.main-area')).direction,
    }));
    assert.deepEqual(directions, { body: 'rtl', titlebar: 'ltr', main: 'rtl' });
    await context.close();
  });
});

describe('in an ordinary browser', () => {
  test('installs the preview bridge and sends nothing to a tray', async () => {
    const { context, page, errors } = await openPage({ shell: false });
    await page.waitForFunction(() => document.documentElement.getAttribute('data-lang') === 'en');
    const view = await page.evaluate(async () => ({
      shell: '__KAVRO_SHELL__' in window,
      apiBaseUrl: window.tiko.apiBaseUrl,
      connect: await window.tiko.connect('n', true),
      classes: [...document.documentElement.classList],
    }));
    assert.deepEqual(view, {
      shell: false,
      apiBaseUrl: 'https://api.dorvane.com/tiko-api',
      connect: { ok: false, message: 'Web 预览模式不支持启动本地内核隧道' },
      classes: ['ui-v2'],
    });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('the frame', () => {
  test('is 380 × 690 with the style sheet applied, and a screenshot of it is kept', async () => {
    const { context, page } = await openPage();
    await settled(page);
    const look = await page.evaluate(() => ({
      size: [innerWidth, innerHeight],
      background: getComputedStyle(document.body).backgroundColor,
      brandColour: getComputedStyle(document.querySelector('.brand')).color,
      markSize: [document.querySelector('.brand-mark').clientWidth, document.querySelector('.brand-mark').naturalWidth > 0],
      dragRegion: document.querySelector('.titlebar').hasAttribute('data-kavro-drag-region'),
    }));
    assert.deepEqual(look, {
      size: [380, 690],
      background: 'rgb(245, 245, 247)',
      brandColour: 'rgb(29, 29, 31)',
      markSize: [30, true],
      dragRegion: true,
    });
    mkdirSync(join(repoRoot, 'artifacts'), { recursive: true });
    await page.screenshot({ path: join(repoRoot, 'artifacts', 'page-shell-380x690.png') });
    await context.close();
  });
});
