// Importing a subscription in the built page under Chromium, with a stub desktop shell: the parser
// and the YAML reader arrive as documents of their own, only when needed; the download's final
// address and figures go to the save; a document the parser cannot read saves nothing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, WINDOW } from './lib/browser.mjs';
import { builtPages } from './lib/build.mjs';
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

const SHARE_LINKS = [
  'vless://6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001@fast.example.com:443?security=tls#%E9%A6%99%E6%B8%AF%2001',
  'trojan://secret@slow.example.com:443#%E6%97%A5%E6%9C%AC%2002',
].join('\n');
const YAML = 'proxies:\n  - { name: Y, type: trojan, server: y.example.com, port: 443, password: p }\n';
const TRAFFIC = { downloadBytes: 2048, totalBytes: 1073741824, uploadBytes: 1024 };
const SAVED_VIEW = { configured: true, url: 'https://sub.example.com/final', host: 'sub.example.com', nodes: [] };

async function openPage(content, extra = {}) {
  const context = await browser.newContext({ viewport: WINDOW, locale: 'en-US' });
  const answers = {
    get_api_base_url: { ok: 'https://svc.test/tiko-api/' },
    fetch_subscription: { ok: { content, expireAt: 4102444800, traffic: TRAFFIC, url: 'https://sub.example.com/final' } },
    save_subscription: { ok: SAVED_VIEW },
    ...extra,
  };
  await context.addInitScript(installStubHost, { answers });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${site.url}/`);
  await page.waitForSelector('.app-shell');
  return { context, page, errors };
}

// The script documents the page has loaded, by their names without hash.
const loadedScripts = (page) =>
  page.evaluate(() =>
    performance
      .getEntriesByType('resource')
      .map((e) => new URL(e.name).pathname)
      .filter((p) => p.endsWith('.js'))
      .map((p) => p.replace(/^\/assets\/([a-z-]+?)-[A-Za-z0-9_-]{8}\.js$/, '$1'))
      .sort(),
  );

const importing = (page, url) =>
  page.evaluate((u) => window.tiko.importSubscription(u).then((ok) => ({ ok }), (e) => ({ error: e?.message ?? String(e) })), url);

describe('importSubscription', () => {
  test('loads the parser only on import and saves the parsed servers with the final address', async () => {
    const { context, page, errors } = await openPage(SHARE_LINKS);
    assert.deepEqual(await loadedScripts(page), ['index']);
    assert.deepEqual(await importing(page, '  https://sub.example.com/start  '), { ok: SAVED_VIEW });
    assert.deepEqual(await loadedScripts(page), ['index', 'subscription']);

    assert.deepEqual(await page.evaluate(() => window.__stubHost.commands('fetch_subscription')), [
      { url: '  https://sub.example.com/start  ' },
    ]);
    const [saved] = await page.evaluate(() => window.__stubHost.commands('save_subscription'));
    assert.equal(saved.url, 'https://sub.example.com/final');
    assert.deepEqual(saved.traffic, TRAFFIC);
    assert.equal(saved.expireAt, 4102444800);
    assert.deepEqual(saved.nodes.map((n) => [n.name, n.region, n.proxyTag, n.outbounds[0].type, n.outbounds[0].server]), [
      ['香港 01', '', 'proxy', 'vless', 'fast.example.com'],
      ['日本 02', '', 'proxy', 'trojan', 'slow.example.com'],
    ]);
    for (const node of saved.nodes) assert.match(node.id, /^[0-9a-f]{18}$/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('loads the YAML reader only for a proxy list', async () => {
    const { context, page } = await openPage(YAML);
    assert.deepEqual(await importing(page, 'https://sub.example.com/yaml'), { ok: SAVED_VIEW });
    assert.deepEqual(await loadedScripts(page), ['index', 'js-yaml', 'subscription']);
    const [saved] = await page.evaluate(() => window.__stubHost.commands('save_subscription'));
    assert.deepEqual(saved.nodes.map((n) => n.name), ['Y']);
    await context.close();
  });

  test('a document it cannot read answers the parser sentence and saves nothing', async () => {
    const { context, page } = await openPage('<html>not a subscription</html>');
    assert.deepEqual(await importing(page, 'https://sub.example.com/x'), {
      error: '无法识别订阅内容。请使用 Clash YAML、sing-box JSON，或 VLESS、VMess、Trojan、AnyTLS、Shadowsocks、Hysteria2、TUIC 节点订阅。',
    });
    assert.deepEqual(await page.evaluate(() => window.__stubHost.commands('save_subscription')), []);
    await context.close();
  });

  test('a failed download answers its own text and saves nothing', async () => {
    const { context, page } = await openPage('', { fetch_subscription: { error: '订阅链接必须指向公网服务器。' } });
    assert.deepEqual(await importing(page, 'http://10.0.0.1/sub'), { error: '订阅链接必须指向公网服务器。' });
    assert.deepEqual(await page.evaluate(() => window.__stubHost.commands('save_subscription')), []);
    await context.close();
  });
});
