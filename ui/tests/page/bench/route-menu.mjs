// Benchmark: the route menu with many servers, in Chromium with the stub desktop shell.
//   - opening the menu with 500 servers beside opening it with 3 (targets: at most twice as long);
//   - a speed test over 500 servers that reports 500 progress events, as the native batch test
//     does while its results come in: the page's main-thread time per event (target: at most 2 ms).
// Main-thread time is Chromium's own account of the renderer's tasks (script, style, layout).
//   node tests/page/bench/route-menu.mjs [--spacing MS] [--opens N]
// KAVRO_PAGE_TEST_BUILD names a folder built earlier (see ../lib/build.mjs); without it the page is
// built from the sources first.
import { parseArgs } from 'node:util';
import { launchBrowser, WINDOW } from '../lib/browser.mjs';
import { builtPages } from '../lib/build.mjs';
import { serveDirectory } from '../lib/static.mjs';
import { installStubHost } from '../lib/stubHost.mjs';

const { values: options } = parseArgs({
  options: {
    // Between two progress events; the batch test answers a few hundred servers a second.
    spacing: { type: 'string', default: '2' },
    opens: { type: 'string', default: '15' },
  },
});
const SPACING_MS = Number(options.spacing);
const OPENS = Number(options.opens);
const EVENTS = 500;

const servers = (count) =>
  Array.from({ length: count }, (_, i) => ({ id: `direct:s${i}`, name: `Server ${String(i).padStart(3, '0')}`, region: 'SG' }));

const answers = (count) => ({
  get_api_base_url: { ok: 'https://svc.test/tiko-api' },
  get_subscription: {
    ok: { configured: true, url: 'https://sub.test/link', host: 'sub.test', updatedAt: new Date().toISOString(), nodes: servers(count) },
  },
  get_vpn_status: { ok: { connected: false, mode: null } },
  get_startup_enabled: { ok: false },
  get_tunnel_mode: { ok: { platform: 'linux', preferredMode: 'proxy', activeMode: null, tunHelperInstalled: false } },
  get_adblock_settings: { ok: { enabled: false, allowlist: [], ruleCount: 0 } },
  get_session: { ok: null },
  ping_nodes: { defer: true },
});

async function openPage(browser, siteUrl, count) {
  const context = await browser.newContext({ viewport: WINDOW, locale: 'en-US' });
  await context.addInitScript(installStubHost, { answers: answers(count) });
  const page = await context.newPage();
  await page.goto(`${siteUrl}/`);
  await page.waitForFunction(() => document.querySelector('.route-name')?.textContent?.startsWith('Server'));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  return { context, page, cdp };
}

// Milliseconds from the click on the route pill until the menu is laid out, and the same for
// closing it; the median of `times` openings.
async function openingTime(page, times) {
  return page.evaluate(async (n) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const trigger = document.querySelector('.location-select-trigger');
    const spans = [];
    for (let i = 0; i < n; i++) {
      await frame();
      const start = performance.now();
      trigger.click();
      // React draws a click's update in a microtask after the event.
      let menu = null;
      for (let turn = 0; turn < 1000 && !menu; turn++) {
        await Promise.resolve();
        menu = document.querySelector('.location-options');
      }
      if (!menu) throw new Error('the menu did not open');
      menu.getBoundingClientRect();
      spans.push(performance.now() - start);
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      await frame();
    }
    spans.sort((a, b) => a - b);
    return spans[Math.floor(n / 2)];
  }, times);
}

async function mainThreadSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value;
}

// A speed test with the menu open: 500 progress events `spacing` ms apart, then the answer.
async function progressRun(page, cdp) {
  await page.click('.location-select-trigger');
  await page.click('.location-ping-button');
  const runId = await page.evaluate(() => window.__stubHost.commands('ping_nodes')[0].runId);
  const before = await mainThreadSeconds(cdp);
  const wall = await page.evaluate(
    async ({ runId, events, spacing }) => {
      const start = performance.now();
      for (let i = 0; i < events; i++) {
        window.__stubHost.emit('node-ping-progress', { runId, nodeId: `direct:s${i}`, latencyMs: 40 + (i % 300) });
        if (spacing > 0) await new Promise((r) => setTimeout(r, spacing));
      }
      // Every event shown: the count reaches the total.
      while (!document.querySelector('.location-ping-button')?.textContent?.includes(`${events}/${events}`))
        await new Promise((r) => requestAnimationFrame(r));
      return performance.now() - start;
    },
    { runId, events: EVENTS, spacing: SPACING_MS },
  );
  const after = await mainThreadSeconds(cdp);
  return { perEvent: ((after - before) * 1000) / EVENTS, wall };
}

const pages = await builtPages();
const site = await serveDirectory(pages.product);
const browser = await launchBrowser();
try {
  const small = await openPage(browser, site.url, 3);
  const large = await openPage(browser, site.url, 500);
  // In turn, so that both see the same machine.
  const smallOpens = [];
  const largeOpens = [];
  for (let round = 0; round < 3; round++) {
    smallOpens.push(await openingTime(small.page, OPENS));
    largeOpens.push(await openingTime(large.page, OPENS));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const ratios = smallOpens.map((s, i) => largeOpens[i] / s);
  const run = await progressRun(large.page, large.cdp);

  const f = (ms) => `${ms.toFixed(2)} ms`;
  console.log(`Route menu, Chromium ${browser.version()}`);
  console.log(`  opening with 3 servers: ${f(median(smallOpens))}; with 500: ${f(median(largeOpens))}`);
  console.log(`  ratio 500/3 (median of ${ratios.length} rounds of ${OPENS}): ${median(ratios).toFixed(2)} (target at most 2)`);
  console.log(`  ${EVENTS} progress events ${SPACING_MS} ms apart over 500 servers: ${f(run.perEvent)} main-thread time per event (target at most 2 ms), all shown after ${f(run.wall)}`);
  await small.context.close();
  await large.context.close();
} finally {
  await browser.close();
  await site.close();
}
