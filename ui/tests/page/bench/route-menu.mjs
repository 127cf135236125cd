// Benchmark: the route menu with many servers, in Chromium with the stub desktop shell.
//   - opening the menu with 500 servers beside opening it with 3 (targets: at most twice as long);
//   - a speed test over 500 servers that reports 500 progress events, as the native batch test
//     does while its results come in: the page's main-thread time per event (target: at most 2 ms),
//     beside the same 500 events over a list of 3 servers, beside 500 events of another run (which
//     the page drops at once: what delivering an event and this script's own loop cost) and beside
//     the page doing nothing for as long (its own frames), each speed test repeated `runs` times.
// Main-thread time is Chromium's own account of the renderer's tasks (script, style, layout), as
// time passed while they ran; beside it the CPU time of that thread, which a busy machine (other
// processes taking turns on the cores) does not stretch.
//   node tests/page/bench/route-menu.mjs [--spacing MS] [--opens N] [--runs N]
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
    runs: { type: 'string', default: '5' },
  },
});
const SPACING_MS = Number(options.spacing);
const OPENS = Number(options.opens);
const RUNS = Number(options.runs);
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

// Seconds of the renderer's main thread so far: its tasks' time and its CPU time.
async function mainThreadSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const value = (name) => metrics.find((m) => m.name === name).value;
  return { task: value('TaskDuration'), cpu: value('ThreadTime') };
}

// Milliseconds per event between two readings.
const perEvent = (before, after) => ({
  task: ((after.task - before.task) * 1000) / EVENTS,
  cpu: ((after.cpu - before.cpu) * 1000) / EVENTS,
});

// 500 progress events `spacing` ms apart with the menu open. The events name the servers in turn
// (a short list hears of each server many times); `round` varies the latencies from one test to
// the next. Answers main-thread milliseconds per event and the time until every event was drawn.
async function emitRun(page, cdp, { runId, count, round, shown }) {
  const before = await mainThreadSeconds(cdp);
  const wall = await page.evaluate(
    async ({ runId, events, spacing, count, round, shown }) => {
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const start = performance.now();
      for (let i = 0; i < events; i++) {
        const latencyMs = 40 + ((i + 37 * round) % 300);
        window.__stubHost.emit('node-ping-progress', { runId, nodeId: `direct:s${i % count}`, latencyMs });
        if (spacing > 0) await new Promise((r) => setTimeout(r, spacing));
      }
      // Every server answered: the count shows it; two frames later the last event is drawn.
      while (shown && !document.querySelector('.location-ping-button')?.textContent?.includes(shown)) await frame();
      await frame();
      await frame();
      return performance.now() - start;
    },
    { runId, events: EVENTS, spacing: SPACING_MS, count, round, shown },
  );
  return { ...perEvent(before, await mainThreadSeconds(cdp)), wall };
}

// A speed test: its progress events, then the batch's answer, which frees the button again.
async function progressRun(page, cdp, count, round) {
  if (!(await page.$('.location-options'))) await page.click('.location-select-trigger');
  await page.click('.location-ping-button');
  const runId = await page.evaluate(() => window.__stubHost.commands('ping_nodes').at(-1).runId);
  const shown = `${Math.min(EVENTS, count)}/${count}`;
  const run = await emitRun(page, cdp, { runId, count, round, shown });
  await page.evaluate(() => window.__stubHost.release('ping_nodes', { results: {} }));
  await page.waitForFunction(() => !document.querySelector('.location-ping-button')?.disabled);
  return run;
}

// Main-thread time of the page left alone with the menu open for `ms`, per event of a run.
async function idleRun(page, cdp, ms) {
  if (!(await page.$('.location-options'))) await page.click('.location-select-trigger');
  const before = await mainThreadSeconds(cdp);
  await page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), ms);
  return perEvent(before, await mainThreadSeconds(cdp));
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
  // Speed tests in turn on both pages, each followed by as long a time without events.
  const large500 = [];
  const small3 = [];
  const dropped = [];
  const idle = [];
  for (let round = 0; round < RUNS; round++) {
    const run = await progressRun(large.page, large.cdp, 500, round);
    large500.push(run);
    small3.push(await progressRun(small.page, small.cdp, 3, round));
    dropped.push(await emitRun(large.page, large.cdp, { runId: 'another-run', count: 500, round, shown: null }));
    idle.push(await idleRun(large.page, large.cdp, run.wall));
  }

  const f = (ms) => `${ms.toFixed(2)} ms`;
  const spread = (xs) => `median ${f(median(xs))} (${f(Math.min(...xs))}–${f(Math.max(...xs))})`;
  const both = (runs) => `tasks ${spread(runs.map((r) => r.task))}; CPU ${spread(runs.map((r) => r.cpu))}`;
  console.log(`Route menu, Chromium ${browser.version()}`);
  console.log(`  opening with 3 servers: ${f(median(smallOpens))}; with 500: ${f(median(largeOpens))}`);
  console.log(`  ratio 500/3 (median of ${ratios.length} rounds of ${OPENS}): ${median(ratios).toFixed(2)} (target at most 2)`);
  console.log(`  ${EVENTS} progress events ${SPACING_MS} ms apart, main-thread time per event, ${RUNS} speed tests (target at most 2 ms over 500 servers):`);
  console.log(`    over 500 servers: ${both(large500)}`);
  console.log(`    over 3 servers:   ${both(small3)}`);
  console.log(`    events of another run, dropped at once: ${both(dropped)}`);
  console.log(`    no events, as long, 500 servers listed: ${both(idle)}`);
  console.log(`    all shown after ${spread(large500.map((r) => r.wall))} (500 servers)`);
  await small.context.close();
  await large.context.close();
} finally {
  await browser.close();
  await site.close();
}
