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

  test('a desktop side that reads JSON reads a lone surrogate half as U+FFFD, as the real one does', async () => {
    const { context, page } = await openPage('');
    const answer = await page.evaluate(() =>
      window.__KAVRO_SHELL__.invoke('save_subscription', { url: 'https://a.example.com', nodes: [{ name: 'ab\ud83c' }] }).then(
        () => 'saved',
        (e) => String(e),
      ),
    );
    assert.equal(answer, 'saved');
    assert.deepEqual(await page.evaluate(() => window.__stubHost.commands('save_subscription')), [
      { url: 'https://a.example.com', nodes: [{ name: 'ab\ufffd' }] },
    ]);
    await context.close();
  });

  const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
  const a = (n) => 'a'.repeat(n);
  const link = (host, name) => `trojan://pw@${host}:443#${encodeURIComponent(name)}`;
  const PROVIDER_YAML = `x-base: &base { type: trojan, port: 443, password: shared, sni: sni.example.com }
proxies:
  - { <<: *base, name: M1, server: m1.example.com }
  - <<: *base
    name: M2
    server: m2.example.com
    port: 8443
  - { <<: *base, name: no server }
  - { <<: *base, name: empty password, server: m3.example.com, password: "" }
  - { name: unknown type, type: wireguard, server: wg.example.com, port: 51820 }
`;
  const SHARE_LIST = [link('fast.example.com', 'F'), link('slow.example.com', 'S')].join('\n');

  const imports = [
    {
      what: 'names whose 100th unit falls inside an emoji or a flag are cut before it',
      content: [link('e1.example.com', a(99) + '\u{1F680}tail'), link('e2.example.com', a(99) + '\u{1F1ED}\u{1F1F0}'), link('e3.example.com', a(98) + '\u{1F1ED}\u{1F1F0}')].join('\n'),
      names: [a(99), a(99), a(98) + '\u{1F1ED}'],
    },
    {
      what: 'a name another tool left with a lone surrogate half is mended',
      content: JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'HK \ud83c', server: 'hk.example.com', server_port: 443, password: 'p' }] }),
      names: ['HK \ufffd'],
    },
    {
      what: 'servers beside the test networks, and IPv4 carried in IPv6, follow the desktop rule',
      content: [link('203.0.5.1', 'T1'), link('192.0.5.1', 'T2'), link('198.51.7.7', 'T3'), link('[::ffff:203.0.5.1]', 'T4')].join('\n'),
      names: ['T1', 'T2', 'T3', 'T4'],
    },
    {
      what: 'YAML entries built with merge keys are read; broken entries are left out',
      content: PROVIDER_YAML,
      names: ['M1', 'M2'],
      scripts: ['index', 'js-yaml', 'subscription'],
    },
    { what: 'base64 with extra padding', content: b64(SHARE_LIST).replace(/=*$/, '===\n'), names: ['F', 'S'] },
    { what: 'base64 without padding, in lines', content: b64(SHARE_LIST).replace(/=+$/, '').replace(/(.{20})/g, '$1\r\n'), names: ['F', 'S'] },
  ];
  for (const c of imports) {
    test(`imports through the bridge: ${c.what}`, async () => {
      const { context, page, errors } = await openPage(c.content);
      assert.deepEqual(await importing(page, 'https://sub.example.com/p'), { ok: SAVED_VIEW });
      const [saved] = await page.evaluate(() => window.__stubHost.commands('save_subscription'));
      assert.deepEqual(saved.nodes.map((n) => n.name), c.names);
      if (c.scripts) assert.deepEqual(await loadedScripts(page), c.scripts);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('one server inside a test network fails the whole import with the parser sentence', async () => {
    const { context, page } = await openPage([link('203.0.5.1', 'ok'), link('[::ffff:198.51.100.7]', 'doc')].join('\n'));
    assert.deepEqual(await importing(page, 'https://sub.example.com/x'), { error: '订阅中包含缺少有效公网服务器信息的线路。' });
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
