// The style sheet in Chromium, on the harness's token page: the colour tokens of both themes as
// the browser computes them, reduced motion, a width step, and screenshots at the window's size.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, settled, WINDOW } from './lib/browser.mjs';
import { builtPages, repoRoot } from './lib/build.mjs';
import { serveDirectory } from './lib/static.mjs';
import { installStubHost } from './lib/stubHost.mjs';

// The tokens as the design gives them: light value, dark value (null: the light one stays).
const TOKENS = {
  '--aurora-a': ['#2ee6b0', null],
  '--aurora-b': ['#27b7ff', null],
  '--aurora-c': ['#7b6cff', null],
  '--danger': ['#ff453a', null],
  '--bg': ['#f5f5f7', '#0a0a0c'],
  '--surface': ['#ffffff', '#161618'],
  '--glass': ['rgba(255, 255, 255, .72)', 'rgba(30, 30, 34, .66)'],
  '--glass-strong': ['rgba(255, 255, 255, .9)', 'rgba(36, 36, 40, .92)'],
  '--fill': ['rgba(118, 118, 128, .1)', 'rgba(120, 120, 128, .18)'],
  '--fill-strong': ['rgba(118, 118, 128, .2)', 'rgba(120, 120, 128, .3)'],
  '--hairline': ['rgba(0, 0, 0, .07)', 'rgba(255, 255, 255, .08)'],
  '--hairline-strong': ['rgba(0, 0, 0, .12)', 'rgba(255, 255, 255, .14)'],
  '--text': ['#1d1d1f', '#f5f5f7'],
  '--text-2': ['#6e6e73', '#a1a1a6'],
  '--text-3': ['#a1a1a6', '#6e6e73'],
  '--ink': ['#1d1d1f', '#f5f5f7'],
  '--ink-text': ['#ffffff', '#0a0a0c'],
  '--accent': ['#0aa57f', '#34e0b0'],
  '--accent-tint': ['rgba(10, 165, 127, .1)', 'rgba(52, 224, 176, .13)'],
  '--idle-wave': ['rgba(24, 36, 58, .19)', 'rgba(255, 255, 255, .22)'],
};

// "#0aa57f" → "rgb(10, 165, 127)"; "rgba(…, .1)" → "rgba(…, 0.1)", as getComputedStyle writes colours.
function computedForm(colour) {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  if (hex) return `rgb(${hex.slice(1).map((h) => parseInt(h, 16)).join(', ')})`;
  return colour.replace(/, \.(\d+)\)$/, ', 0.$1)');
}

let site;
let browser;

before(async () => {
  site = await serveDirectory((await builtPages()).harness);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.close();
});

async function openTokens({ theme = '', language = 'en', reducedMotion = 'no-preference', viewport = WINDOW } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion });
  await context.addInitScript(installStubHost, { answers: { get_api_base_url: { ok: 'https://svc.test' } } });
  await context.addInitScript((code) => localStorage.setItem('tiko.language', code), language);
  const page = await context.newPage();
  await page.goto(`${site.url}/?view=tokens${theme ? `&theme=${theme}` : ''}`);
  await page.waitForSelector('[data-token]');
  await page.waitForFunction((code) => document.documentElement.getAttribute('data-lang') === code, language);
  return { context, page };
}

const swatches = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-token]')].map((el) => [el.dataset.token, getComputedStyle(el).backgroundColor]),
    ),
  );

describe('tokens', () => {
  test('light and dark values, switched by data-theme alone', async () => {
    const { context, page } = await openTokens();
    const light = await swatches(page);
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    const dark = await swatches(page);
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
    const again = await swatches(page);
    for (const [token, [lightValue, darkValue]] of Object.entries(TOKENS)) {
      assert.equal(light[token], computedForm(lightValue), `${token} light`);
      assert.equal(dark[token], computedForm(darkValue ?? lightValue), `${token} dark`);
    }
    assert.deepEqual(again, light);
    await context.close();
  });

  test('the elements use the tokens of the theme', async () => {
    const look = async (page) =>
      page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          page: style('body').backgroundColor,
          text: style('.brand').color,
          primary: [style('.primary-button').backgroundColor, style('.primary-button').color],
          error: style('.notice-error').color,
          toggleOn: style('.toggle.on').backgroundColor,
          pinned: style('.pin-control.is-pinned').color,
          easing: style(':root').getPropertyValue('--spring').trim(),
        };
      });
    const { context, page } = await openTokens();
    await settled(page);
    assert.deepEqual(await look(page), {
      page: 'rgb(245, 245, 247)',
      text: 'rgb(29, 29, 31)',
      primary: ['rgb(29, 29, 31)', 'rgb(255, 255, 255)'],
      error: 'rgb(255, 69, 58)',
      toggleOn: 'rgb(10, 165, 127)',
      pinned: 'rgb(10, 165, 127)',
      easing: 'cubic-bezier(.34, 1.56, .64, 1)',
    });
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    // The controls' colour transitions run to their end first.
    await settled(page);
    assert.deepEqual(await look(page), {
      page: 'rgb(10, 10, 12)',
      text: 'rgb(245, 245, 247)',
      primary: ['rgb(245, 245, 247)', 'rgb(10, 10, 12)'],
      error: 'rgb(255, 69, 58)',
      toggleOn: 'rgb(52, 224, 176)',
      pinned: 'rgb(52, 224, 176)',
      easing: 'cubic-bezier(.34, 1.56, .64, 1)',
    });
    await context.close();
  });
});

describe('motion and widths', () => {
  const timing = (page) =>
    page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('.main-area > .notice'));
      return [s.animationName, s.animationDuration, s.animationIterationCount];
    });

  test('reduced motion ends every animation at once', async () => {
    const normal = await openTokens();
    assert.deepEqual(await timing(normal.page), ['toast-in', '0.5s', '1']);
    await normal.context.close();
    const reduced = await openTokens({ reducedMotion: 'reduce' });
    assert.deepEqual(await timing(reduced.page), ['toast-in', '1e-05s', '1']);
    const icon = await reduced.page.evaluate(() => getComputedStyle(document.querySelector('.toggle')).transitionDuration);
    assert.equal(icon, '1e-05s');
    await reduced.context.close();
  });

  test('the narrow page padding applies at the window\'s width', async () => {
    const padding = async (viewport) => {
      const { context, page } = await openTokens({ viewport });
      const value = await page.evaluate(() => getComputedStyle(document.querySelector('.page-content')).paddingLeft);
      await context.close();
      return value;
    };
    assert.deepEqual([await padding(WINDOW), await padding({ width: 700, height: 690 })], ['15px', '18px']);
  });
});

describe('screenshots', () => {
  for (const [name, options] of [
    ['light', {}],
    ['dark', { theme: 'dark' }],
    ['ar', { language: 'ar' }],
  ]) {
    test(`the token page, ${name}, at 380 × 690`, async () => {
      const { context, page } = await openTokens(options);
      await settled(page);
      mkdirSync(join(repoRoot, 'artifacts'), { recursive: true });
      const file = join(repoRoot, 'artifacts', `page-tokens-${name}-380x690.png`);
      const png = await page.screenshot({ path: file });
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [380, 690]);
      await context.close();
    });
  }
});
