// The account service client in Chromium, against the fake account service: the base address
// from the bridge, the headers, the paths and bodies of every operation, refusals, time-outs.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './lib/browser.mjs';
import { builtPages } from './lib/build.mjs';
import { device, startFakeAccount } from './lib/fakeAccount.mjs';
import { serveDirectory } from './lib/static.mjs';
import { installStubHost } from './lib/stubHost.mjs';

const REQUEST_FAILED = '请求失败，请稍后重试。';
const TIMED_OUT = '网络响应超时，请检查网络连接后重试。';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let pages;
let harness;
let fake;
let browser;
let token;

async function signIn(deviceId) {
  const login = await fake.request('POST', '/api/auth/login', {
    body: { account: 'kavro_demo', password: 'demo123456', device: device(deviceId) },
  });
  const { token: t } = await login.json();
  assert.ok(t);
  return t;
}

before(async () => {
  pages = await builtPages();
  harness = await serveDirectory(pages.harness);
  fake = await startFakeAccount();
  await fake.allowOrigin(harness.origin);
  browser = await launchBrowser();
  token = await signIn('test-runner');
});

after(async () => {
  await browser?.close();
  await harness?.close();
  fake?.stop();
});

// The harness page with a stub host whose answers the test scripts.
async function openHarness(answers, site = harness) {
  const context = await browser.newContext();
  await context.addInitScript(installStubHost, { answers });
  const page = await context.newPage();
  await page.goto(`${site.url}/`);
  await page.waitForFunction(() => !!window.harness);
  return { context, page };
}

const hostAnswering = (base = fake.url) => ({ get_api_base_url: { ok: base } });

// Runs an expression of the client in the page and reports its answer or its error.
function settle(page, expression) {
  return page.evaluate(`(async () => {
    const h = window.harness;
    try {
      return { ok: await (${expression}) };
    } catch (e) {
      return { error: { name: e && e.name, status: e && e.status, message: e && e.message, code: e && e.code,
        apiError: e instanceof h.ApiError } };
    }
  })()`);
}

// The requests the page sent, without the preflights.
const sent = async (path) => (await fake.log(path)).filter((e) => e.method !== 'OPTIONS');

describe('base address', () => {
  test('requests wait for the bridge and use its address without trailing slashes', async () => {
    const { context, page } = await openHarness({ get_api_base_url: { defer: true } });
    await fake.clearLog();
    await page.evaluate((t) => {
      window.pending = window.harness.apiClient.account(t).then((a) => a.account.username);
    }, token);
    // Nothing may leave before the native answer.
    await sleep(400);
    assert.deepEqual(await fake.log(), []);
    await page.evaluate((base) => window.__stubHost.release('get_api_base_url', base), `${fake.url}///`);
    assert.equal(await page.evaluate(() => window.pending), 'kavro_demo');

    const [request] = await sent('/api/account');
    assert.equal(request.path, '/api/account');
    assert.equal(request.method, 'GET');
    assert.equal(request.origin, harness.origin);
    assert.equal(request.headers.authorization, `Bearer ${token}`);
    assert.equal(request.headers['content-type'], 'application/json');
    assert.equal(request.body, '');
    assert.deepEqual(
      await page.evaluate(() => [window.tiko.apiBaseUrl, window.harness.getApiBaseUrl()]),
      [`${fake.url}///`, fake.url],
    );
    assert.deepEqual(await page.evaluate(() => window.__stubHost.commands('get_api_base_url')), [{}]);
    await context.close();
  });

  test('a release page whose native answer failed goes to the maker\'s service over https', async () => {
    const { context, page } = await openHarness({ get_api_base_url: { error: 'Command get_api_base_url failed' } });
    const seen = [];
    // Nothing leaves the machine: the route answers in place of the real service.
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(harness.url)) return route.continue();
      seen.push(`${route.request().method()} ${url}`);
      return route.fulfill({
        status: 200,
        headers: {
          'access-control-allow-origin': harness.origin,
          'access-control-allow-headers': 'Content-Type, Authorization',
          'content-type': 'application/json',
        },
        body: '{"account":{"id":"acct_remote"}}',
      });
    });
    assert.deepEqual(await settle(page, "h.apiClient.account('t').then((a) => a.account.id)"), { ok: 'acct_remote' });
    assert.ok(seen.includes('GET https://api.dorvane.com/tiko-api/api/account'), seen.join('\n'));
    assert.equal(await page.evaluate(() => window.tiko.apiBaseUrl), '');
    await context.close();
  });

  test('the release build holds no plain-HTTP development address', () => {
    for (const dir of [pages.product, pages.harness]) {
      for (const file of readdirSync(join(dir, 'assets')).filter((f) => f.endsWith('.js'))) {
        assert.doesNotMatch(readFileSync(join(dir, 'assets', file), 'utf8'), /4310/, file);
      }
    }
  });
});

describe('answers and refusals', () => {
  let context;
  let page;
  before(async () => ({ context, page } = await openHarness(hostAnswering())));
  after(() => context.close());

  test('a 403 with a JSON body rejects with the service\'s message and code', async () => {
    await fake.fault({ path: '/api/account', method: 'GET', times: 1, status: 403, body: { message: '账户已被停用。', error: 'account_disabled' } });
    assert.deepEqual(await settle(page, `h.apiClient.account(${JSON.stringify(token)})`), {
      error: { name: 'ApiError', status: 403, message: '账户已被停用。', code: 'account_disabled', apiError: true },
    });
  });

  test('a 500 with an HTML body rejects with the client\'s own message and no code', async () => {
    await fake.fault({
      path: '/api/account',
      method: 'GET',
      times: 1,
      status: 500,
      headers: { 'content-type': 'text/html' },
      body: '<html><body><h1>502 Bad Gateway</h1><script>window.injected = true</script></body></html>',
    });
    assert.deepEqual(await settle(page, `h.apiClient.account(${JSON.stringify(token)})`), {
      error: { name: 'ApiError', status: 500, message: REQUEST_FAILED, code: undefined, apiError: true },
    });
    assert.equal(await page.evaluate(() => window.injected), undefined);
  });

  test('the service\'s own refusals come through', async () => {
    assert.deepEqual(await settle(page, "h.apiClient.account('not-a-token')"), {
      error: { name: 'ApiError', status: 401, message: '登录状态已失效，请重新登录。', code: 'unauthorized', apiError: true },
    });
  });

  test('an answer later than the time-out gives 408', async () => {
    await fake.fault({ path: '/api/account', method: 'GET', times: 1, delayMs: 5000 });
    assert.deepEqual(await settle(page, `h.apiRequest('/api/account', ${JSON.stringify(token)}, undefined, undefined, 300)`), {
      error: { name: 'ApiError', status: 408, message: TIMED_OUT, code: 'timeout', apiError: true },
    });
  });

  test('a 2xx answer that is not JSON is the empty object', async () => {
    await fake.fault({ path: '/api/referrals', method: 'GET', times: 1, status: 200, headers: { 'content-type': 'text/html' }, body: '<p>ok</p>' });
    assert.deepEqual(await settle(page, `h.apiClient.referrals(${JSON.stringify(token)})`), { ok: {} });
  });

  test('ids go percent-encoded inside the last path segment', async () => {
    await fake.clearLog();
    const revoked = await settle(page, `h.apiClient.revokeDevice(${JSON.stringify(token)}, 'a/b c')`);
    assert.equal(revoked.error.status, 404);
    await settle(page, `h.apiClient.order(${JSON.stringify(token)}, 'ord/1 2?x')`);
    assert.deepEqual(
      (await sent()).map((e) => `${e.method} ${e.path}`),
      ['DELETE /api/account/devices/a%2Fb%20c', 'GET /api/billing/orders/ord%2F1%202%3Fx'],
    );
  });

  test('plans send the bearer header only with a token', async () => {
    await fake.clearLog();
    const ids = await settle(page, 'h.plans().then((a) => a.plans.map((p) => p.id))');
    assert.deepEqual(ids.ok, ['v2_monthly', 'v2_quarterly', 'v2_halfyear', 'v2_yearly']);
    await settle(page, "h.plans('')");
    await settle(page, `h.plans(${JSON.stringify(token)})`);
    const log = await sent();
    assert.deepEqual(log.map((e) => e.path), Array(3).fill('/api/billing/plans?catalog=v2'));
    assert.deepEqual(log.map((e) => e.headers.authorization), [undefined, undefined, `Bearer ${token}`]);
  });

  // The browser engine's own text for it ("Failed to fetch", "Load failed") means nothing to a user.
  test('a service that cannot be reached is said so, not in the browser engine\'s words', async () => {
    const closed = await serveDirectory(pages.harness);
    await closed.close();
    const { context: other, page: otherPage } = await openHarness(hostAnswering(closed.url));
    const result = await settle(otherPage, "h.apiClient.account('t')");
    assert.deepEqual(result.error, { name: 'ApiError', status: 0, message: '无法连接账户服务。', code: 'unreachable', apiError: true });
    await other.close();
  });

  test('a page of another origin cannot read the service\'s answers', async () => {
    const elsewhere = await serveDirectory(pages.harness);
    const { context: other, page: otherPage } = await openHarness(hostAnswering(), elsewhere);
    const result = await settle(otherPage, 'h.plans()');
    // The browser refuses the answer as it refuses an unreachable service.
    assert.equal(result.error?.code, 'unreachable');
    assert.equal(result.error?.status, 0);
    await other.close();
    await elsewhere.close();
  });
});

describe('operations', () => {
  test('every operation sends its method, path and body', async () => {
    const { context, page } = await openHarness(hostAnswering());
    // A session of its own: the last operation signs its device out.
    const own = await signIn('operations');
    const T = JSON.stringify(own);
    const D = JSON.stringify(device('device-9'));
    // expression, method, path, body (null: none)
    const cases = [
      [`h.apiClient.createGuest(${D})`, 'POST', '/api/auth/guest', { device: device('device-9') }],
      [`h.apiClient.register('new_user1', 'secret1', undefined, ${D})`, 'POST', '/api/auth/register', { username: 'new_user1', password: 'secret1', device: device('device-9') }],
      [`h.apiClient.register('new_user2', 'secret1', 'a@b.test', ${D})`, 'POST', '/api/auth/register', { username: 'new_user2', password: 'secret1', email: 'a@b.test', device: device('device-9') }],
      [`h.apiClient.verifyEmail('a@b.test', '123456', ${D})`, 'POST', '/api/auth/verify-email', { email: 'a@b.test', code: '123456', device: device('device-9') }],
      [`h.apiClient.login('kavro_demo', 'x', ${D})`, 'POST', '/api/auth/login', { account: 'kavro_demo', password: 'x', device: device('device-9') }],
      [`h.apiClient.codeLogin('KAVR-DEMO-2025-TEST', ${D})`, 'POST', '/api/auth/code-login', { code: 'KAVR-DEMO-2025-TEST', device: device('device-9') }],
      ["h.apiClient.forgotPassword('a@b.test', 'zh-tw')", 'POST', '/api/auth/forgot-password', { email: 'a@b.test', locale: 'zh-tw' }],
      ["h.apiClient.resetPassword('a@b.test', '000000', 'secret2')", 'POST', '/api/auth/reset-password', { email: 'a@b.test', code: '000000', password: 'secret2' }],
      [`h.apiClient.resetPasswordByCode('KAVR-XXXX-XXXX-XXXX', 'secret2', ${D})`, 'POST', '/api/auth/reset-password-by-code', { code: 'KAVR-XXXX-XXXX-XXXX', password: 'secret2', device: device('device-9') }],
      [`h.apiClient.account(${T})`, 'GET', '/api/account', null],
      [`h.apiClient.revealActivationCode(${T})`, 'POST', '/api/account/activation-code/reveal', {}],
      [`h.apiClient.revealActivationCode(${T}, 'pw')`, 'POST', '/api/account/activation-code/reveal', { currentPassword: 'pw' }],
      [`h.apiClient.rotateActivationCode(${T}, 'pw')`, 'POST', '/api/account/activation-code/rotate', { currentPassword: 'pw' }],
      [`h.apiClient.changePassword(${T}, 'old', 'newpass', ${D})`, 'POST', '/api/account/password', { currentPassword: 'old', newPassword: 'newpass', device: device('device-9') }],
      [`h.apiClient.bindGuest(${T}, 'user_x', 'pw1234', undefined, ${D})`, 'POST', '/api/account/bind', { username: 'user_x', password: 'pw1234', device: device('device-9') }],
      [`h.apiClient.deleteAccount(${T}, { password: 'wrong' })`, 'DELETE', '/api/account', { password: 'wrong' }],
      [`h.apiClient.deleteAccount(${T}, { confirmDelete: true })`, 'DELETE', '/api/account', { confirmDelete: true }],
      [`h.apiClient.registerDevice(${T}, ${D})`, 'POST', '/api/account/devices/register', { device: device('device-9') }],
      [`h.apiClient.devices(${T})`, 'GET', '/api/account/devices', null],
      [`h.apiClient.setRecoveryEmail(${T}, 'x@y.test', 'de')`, 'POST', '/api/account/recovery-email', { email: 'x@y.test', locale: 'de' }],
      [`h.apiClient.verifyRecoveryEmail(${T}, 'x@y.test', '111111')`, 'POST', '/api/account/recovery-email/verify', { email: 'x@y.test', code: '111111' }],
      [`h.apiClient.orders(${T})`, 'GET', '/api/billing/orders', null],
      [`h.apiClient.referrals(${T})`, 'GET', '/api/referrals', null],
      [`h.apiClient.bindReferralCode(${T}, 'ABCD1234')`, 'POST', '/api/referrals/bind', { code: 'ABCD1234' }],
      [`h.apiClient.nodes(${T})`, 'GET', '/api/client/nodes', null],
      [`h.apiClient.startVpnSession(${T})`, 'POST', '/api/client/session/start', {}],
      [`h.apiClient.heartbeatVpnSession(${T})`, 'POST', '/api/client/session/heartbeat', { elapsedSeconds: 30 }],
      [`h.apiClient.stopVpnSession(${T})`, 'POST', '/api/client/session/stop', {}],
      [`h.createCheckout(${T}, 'v2_yearly', 3999, 'usd', 'card', 'en')`, 'POST', '/api/billing/checkout', { planId: 'v2_yearly', expectedAmount: 3999, expectedCurrency: 'usd', paymentMethod: 'card', locale: 'en' }],
      [`h.createCheckout(${T}, 'v2_monthly', 3000, 'cny', undefined, 'zh')`, 'POST', '/api/billing/checkout', { planId: 'v2_monthly', expectedAmount: 3000, expectedCurrency: 'cny', locale: 'zh' }],
      [`h.createQrPayment(${T}, 'v2_monthly', 3000, 'cny', 'alipay', 'zh-TW')`, 'POST', '/api/billing/qr', { planId: 'v2_monthly', expectedAmount: 3000, expectedCurrency: 'cny', paymentMethod: 'alipay', locale: 'zh-TW' }],
      [`h.apiClient.logoutDevice(${T})`, 'POST', '/api/account/devices/logout', {}],
    ];
    for (const [expression, method, path, body] of cases) {
      await fake.clearLog();
      await settle(page, expression);
      const [entry, ...rest] = await sent();
      assert.equal(rest.length, 0, expression);
      assert.deepEqual([entry.method, entry.path], [method, path], expression);
      assert.equal(entry.headers['content-type'], 'application/json', expression);
      assert.deepEqual(entry.json, body, expression);
      if (expression.includes(T)) assert.equal(entry.headers.authorization, `Bearer ${own}`, expression);
      else assert.equal(entry.headers.authorization, undefined, expression);
    }
    await context.close();
  });
});
