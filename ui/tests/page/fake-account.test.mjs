// The fake account service itself, over plain HTTP: its start protocol, CORS for the page's
// origin, the account, device, session, billing and invitation flows, faults and the request log.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { device, startFakeAccount } from './lib/fakeAccount.mjs';

const PAGE_ORIGIN = 'kavro://kavro.localhost';

let fake;

before(async () => {
  fake = await startFakeAccount(['--allow-origin', 'http://127.0.0.1:1']);
});

after(() => fake?.stop());

beforeEach(async () => {
  await fake.reset();
  await fake.clearFaults();
  await fake.clearLog();
});

async function call(method, path, options) {
  const res = await fake.request(method, path, options);
  const text = await res.text();
  return { status: res.status, headers: res.headers, body: text ? JSON.parse(text) : null };
}

async function signIn(path, body) {
  const answer = await call('POST', path, { body });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body;
}

describe('start and CORS', () => {
  test('reports its port and serves on 127.0.0.1', () => {
    assert.match(fake.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.ok(fake.port > 0);
  });

  test('answers the page\'s preflight and requests, and no other origin', async () => {
    const preflight = await fake.request('OPTIONS', '/api/account', {
      origin: PAGE_ORIGIN,
      headers: { 'access-control-request-method': 'GET', 'access-control-request-headers': 'authorization,content-type' },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('access-control-allow-origin'), PAGE_ORIGIN);
    assert.match(preflight.headers.get('access-control-allow-headers'), /Authorization/);
    assert.match(preflight.headers.get('access-control-allow-methods'), /DELETE/);

    const refused = await fake.request('GET', '/api/account', { origin: PAGE_ORIGIN });
    assert.equal(refused.status, 401);
    assert.equal(refused.headers.get('access-control-allow-origin'), PAGE_ORIGIN);

    const extra = await fake.request('GET', '/api/billing/plans', { origin: 'http://127.0.0.1:1' });
    assert.equal(extra.headers.get('access-control-allow-origin'), 'http://127.0.0.1:1');
    const stranger = await fake.request('GET', '/api/billing/plans', { origin: 'https://evil.example' });
    assert.equal(stranger.headers.get('access-control-allow-origin'), null);
  });
});

describe('accounts', () => {
  test('a guest per installation, with its login code', async () => {
    const first = await signIn('/api/auth/guest', { device: device('install-1') });
    const again = await signIn('/api/auth/guest', { device: device('install-1') });
    const other = await signIn('/api/auth/guest', { device: device('install-2') });
    assert.equal(first.account.isGuest, true);
    assert.equal(again.account.id, first.account.id);
    assert.notEqual(first.token, again.token);
    assert.notEqual(other.account.id, first.account.id);
    assert.match(first.account.activationCode, /^KAVR-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    assert.deepEqual(
      [first.account.hasPassword, first.account.remainingDays, first.account.referralBound],
      [false, 0, false],
    );
    assert.equal((await call('POST', '/api/auth/guest', { body: {} })).status, 400);
  });

  test('registration, e-mail verification through the outbox, sign-in by password and by code', async () => {
    const registered = await signIn('/api/auth/register', {
      username: 'new_user', password: 'secret1', email: 'new@user.test', device: device(),
    });
    assert.deepEqual([registered.account.username, registered.account.emailVerified], ['new_user', false]);
    const [mail] = await fake.outbox('new@user.test');
    assert.match(mail.code, /^\d{6}$/);
    assert.equal((await call('POST', '/api/auth/verify-email', { body: { email: 'new@user.test', code: '000000x', device: device() } })).status, 400);
    const verified = await signIn('/api/auth/verify-email', { email: 'new@user.test', code: mail.code, device: device() });
    assert.equal(verified.account.emailVerified, true);

    const duplicate = await call('POST', '/api/auth/register', { body: { username: 'NEW_USER', password: 'secret1', device: device() } });
    assert.deepEqual([duplicate.status, duplicate.body.error], [409, 'username_taken']);
    const badName = await call('POST', '/api/auth/register', { body: { username: 'a b', password: 'secret1', device: device() } });
    assert.deepEqual([badName.status, badName.body.error], [400, 'invalid_username']);

    const wrong = await call('POST', '/api/auth/login', { body: { account: 'new_user', password: 'nope', device: device() } });
    assert.deepEqual([wrong.status, wrong.body.message], [401, '账号或密码错误。']);
    const byEmail = await signIn('/api/auth/login', { account: 'NEW@user.test', password: 'secret1', device: device() });
    assert.equal(byEmail.account.id, registered.account.id);
    const byCode = await signIn('/api/auth/code-login', { code: registered.account.activationCode.toLowerCase(), device: device() });
    assert.equal(byCode.account.id, registered.account.id);

    // The account record masks the code of an account with a password; revealing asks for it.
    const { body } = await call('GET', '/api/account', { token: byCode.token });
    assert.equal(body.account.activationCodeMasked, true);
    assert.match(body.account.activationCode, /^KAVR-••••-••••-[A-Z0-9]{4}$/);
    assert.equal((await call('POST', '/api/account/activation-code/reveal', { token: byCode.token, body: {} })).status, 403);
    const revealed = await call('POST', '/api/account/activation-code/reveal', { token: byCode.token, body: { currentPassword: 'secret1' } });
    assert.equal(revealed.body.activationCode, registered.account.activationCode);
  });

  test('password recovery by e-mail and by login code', async () => {
    const { account } = await signIn('/api/auth/register', { username: 'forgetful', password: 'secret1', email: 'f@user.test', device: device() });
    const [verification] = await fake.outbox('f@user.test');
    await signIn('/api/auth/verify-email', { email: 'f@user.test', code: verification.code, device: device() });

    const unknown = await call('POST', '/api/auth/forgot-password', { body: { email: 'nobody@user.test', locale: 'en' } });
    const known = await call('POST', '/api/auth/forgot-password', { body: { email: 'f@user.test', locale: 'de' } });
    assert.deepEqual(unknown.body, known.body);
    const reset = (await fake.outbox('f@user.test')).find((m) => m.kind === 'reset-password');
    assert.equal(reset.locale, 'de');
    assert.equal((await call('POST', '/api/auth/reset-password', { body: { email: 'f@user.test', code: reset.code, password: 'secret2' } })).status, 200);
    await signIn('/api/auth/login', { account: 'forgetful', password: 'secret2', device: device() });

    const byCode = await signIn('/api/auth/reset-password-by-code', { code: account.activationCode, password: 'secret3', device: device() });
    assert.equal(byCode.account.id, account.id);
    await signIn('/api/auth/login', { account: 'forgetful', password: 'secret3', device: device() });
  });

  test('a guest binds a sign-in account; deletion asks for the password', async () => {
    const guest = await signIn('/api/auth/guest', { device: device() });
    const boundNow = await call('POST', '/api/account/bind', {
      token: guest.token,
      body: { username: 'was_guest2', password: 'secret1', device: device() },
    });
    assert.equal(boundNow.status, 200);
    assert.deepEqual([boundNow.body.account.isGuest, boundNow.body.account.id], [false, guest.account.id]);
    const token = boundNow.body.token;
    assert.equal((await call('DELETE', '/api/account', { token, body: { confirmDelete: true } })).status, 400);
    assert.equal((await call('DELETE', '/api/account', { token, body: { password: 'wrong1' } })).status, 403);
    assert.equal((await call('DELETE', '/api/account', { token, body: { password: 'secret1' } })).status, 204);
    assert.equal((await call('GET', '/api/account', { token })).status, 401);
  });
});

describe('devices and sessions', () => {
  test('lists, revokes by a percent-encoded id and limits devices online', async () => {
    const first = await signIn('/api/auth/guest', { device: device('laptop/1 a') });
    const { token } = first;
    const second = await signIn('/api/auth/code-login', { code: first.account.activationCode, device: device('phone-2', 'android') });
    const third = await signIn('/api/auth/code-login', { code: first.account.activationCode, device: device('tablet-3', 'tablet') });

    const list = (await call('GET', '/api/account/devices', { token })).body;
    assert.deepEqual(list.devices.map((d) => [d.id, d.isCurrent]), [['laptop/1 a', true], ['phone-2', false], ['tablet-3', false]]);
    assert.deepEqual([list.maxDevices, list.onlineCount], [2, 0]);

    assert.deepEqual((await call('POST', '/api/client/session/start', { token, body: {} })).body, { maxDevices: 2, onlineDevices: 1 });
    assert.equal((await call('POST', '/api/client/session/start', { token: second.token, body: {} })).status, 200);
    const limited = await call('POST', '/api/client/session/start', { token: third.token, body: {} });
    assert.deepEqual([limited.status, limited.body.error], [429, 'device_limit']);
    assert.equal((await call('POST', '/api/client/session/heartbeat', { token, body: { elapsedSeconds: 30 } })).status, 200);
    assert.equal((await call('POST', '/api/client/session/heartbeat', { token: third.token, body: { elapsedSeconds: 30 } })).status, 403);
    assert.equal((await call('POST', '/api/client/session/stop', { token: second.token, body: {} })).status, 200);
    assert.equal((await call('POST', '/api/client/session/start', { token: third.token, body: {} })).status, 200);

    // Revoking a device ends its sign-in.
    assert.equal((await call('DELETE', `/api/account/devices/${encodeURIComponent('laptop/1 a')}`, { token: second.token })).status, 204);
    assert.equal((await call('POST', '/api/client/session/heartbeat', { token, body: {} })).status, 401);
    assert.equal((await call('DELETE', '/api/account/devices/nope', { token: second.token })).status, 404);
    assert.equal((await call('POST', '/api/account/devices/logout', { token: third.token, body: {} })).status, 204);
    assert.equal((await call('GET', '/api/account', { token: third.token })).status, 401);
  });

  test('the server list: one free server without service time, all of them with it', async () => {
    const guest = await signIn('/api/auth/guest', { device: device() });
    const free = (await call('GET', '/api/client/nodes', { token: guest.token })).body;
    assert.equal(free.nodes.length, 1);
    const member = await signIn('/api/auth/login', { account: 'kavro_demo', password: 'demo123456', device: device() });
    const all = (await call('GET', '/api/client/nodes', { token: member.token })).body;
    assert.ok(all.nodes.length >= 3);
    assert.equal(all.defaultNodeId, all.nodes[0].id);
    for (const node of all.nodes) {
      assert.equal(typeof node.id, 'string');
      assert.equal(typeof node.name, 'string');
      assert.equal(typeof node.region, 'string');
      assert.equal(node.proxyTag, 'proxy');
      assert.equal(typeof node.outbounds[0].type, 'string');
      assert.match(node.outbounds[0].server, /\.kavro\.test$/);
    }
    assert.equal((await call('GET', '/api/client/nodes')).status, 401);
  });
});

describe('billing and invitations', () => {
  test('checkout checks the shown price; a paid order adds service time and rewards the inviter', async () => {
    const inviter = await signIn('/api/auth/login', { account: 'kavro_demo', password: 'demo123456', device: device() });
    const invitee = await signIn('/api/auth/guest', { device: device('invitee') });
    const token = invitee.token;
    const own = await call('POST', '/api/referrals/bind', { token: inviter.token, body: { code: inviter.account.referralCode } });
    assert.equal(own.status, 400);
    assert.equal((await call('POST', '/api/referrals/bind', { token, body: { code: inviter.account.referralCode.toLowerCase() } })).status, 200);
    assert.equal((await call('POST', '/api/referrals/bind', { token, body: { code: inviter.account.referralCode } })).status, 409);

    const plans = (await call('GET', '/api/billing/plans?catalog=v2')).body.plans;
    const yearly = plans.find((p) => p.id === 'v2_yearly');
    assert.deepEqual([yearly.currency, yearly.available, yearly.paymentProvider], ['cny', true, 'stripe']);

    const stale = await call('POST', '/api/billing/checkout', {
      token,
      body: { planId: 'v2_yearly', expectedAmount: yearly.usdAmount + 1, expectedCurrency: 'usd', paymentMethod: 'card', locale: 'en' },
    });
    assert.deepEqual([stale.status, stale.body.error], [409, 'price_changed']);
    const checkout = await call('POST', '/api/billing/checkout', {
      token,
      body: { planId: 'v2_yearly', expectedAmount: yearly.usdAmount, expectedCurrency: 'usd', paymentMethod: 'card', locale: 'en' },
    });
    assert.match(checkout.body.checkoutUrl, /^https:\/\/checkout\.stripe\.com\//);

    const qr = await call('POST', '/api/billing/qr', {
      token,
      body: { planId: 'v2_monthly', expectedAmount: 3000, expectedCurrency: 'cny', paymentMethod: 'wechat_pay', locale: 'zh' },
    });
    assert.match(qr.body.qrPayload, /^weixin:\/\//);
    const { orderId } = qr.body;
    assert.equal((await call('GET', `/api/billing/orders/${orderId}`, { token })).body.order.status, 'pending');
    await fake.settleOrder(orderId, 'paid');
    assert.equal((await call('GET', `/api/billing/orders/${orderId}`, { token })).body.order.status, 'paid');
    assert.equal((await call('GET', '/api/billing/orders', { token })).body.orders.length, 2);
    assert.equal((await call('GET', '/api/account', { token })).body.account.remainingDays, 30);
    assert.equal((await call('GET', `/api/billing/orders/${orderId}`, { token: inviter.token })).status, 404);

    const referrals = (await call('GET', '/api/referrals', { token: inviter.token })).body;
    assert.deepEqual([referrals.invitedCount, referrals.rewardedCount, referrals.totalBonusDays], [1, 1, 7]);
  });

  test('QR answers carry the members the control interface adds, until it ends them', async () => {
    const { token } = await signIn('/api/auth/guest', { device: device() });
    const body = { planId: 'v2_monthly', expectedAmount: 3000, expectedCurrency: 'cny', paymentMethod: 'alipay', locale: 'zh' };
    await fake.setQrAnswer({ qrImageUrl: 'https://pay.example.com/qr.png' });
    const withImage = (await call('POST', '/api/billing/qr', { token, body })).body;
    assert.equal(withImage.qrImageUrl, 'https://pay.example.com/qr.png');
    assert.equal((await call('GET', `/api/billing/orders/${withImage.orderId}`, { token })).body.order.status, 'pending');
    await fake.setQrAnswer({});
    assert.equal('qrImageUrl' in (await call('POST', '/api/billing/qr', { token, body })).body, false);
  });

  test('a changed price list is what the next checkout compares with', async () => {
    const { token } = await signIn('/api/auth/guest', { device: device() });
    await fake.setPlans([{ id: 'v2_monthly', currency: 'cny', amount: 2500, usdAmount: 399, available: true, paymentProvider: 'stripe', paymentMethods: ['card'] }]);
    const old = await call('POST', '/api/billing/checkout', { token, body: { planId: 'v2_monthly', expectedAmount: 3000, expectedCurrency: 'cny', locale: 'zh' } });
    assert.equal(old.status, 409);
    const alipay = await call('POST', '/api/billing/qr', { token, body: { planId: 'v2_monthly', expectedAmount: 2500, expectedCurrency: 'cny', paymentMethod: 'alipay', locale: 'zh' } });
    assert.equal(alipay.status, 400);
  });
});

describe('faults and the request log', () => {
  test('status, body, delay and count per path, and a log of what was sent', async () => {
    await fake.fault({ path: '/api/billing/plans', times: 1, status: 503, body: '<html>down</html>', headers: { 'content-type': 'text/html' } });
    const down = await fake.request('GET', '/api/billing/plans?catalog=v2', { origin: PAGE_ORIGIN });
    assert.deepEqual([down.status, await down.text()], [503, '<html>down</html>']);
    assert.equal(down.headers.get('access-control-allow-origin'), PAGE_ORIGIN);
    assert.equal((await fake.request('GET', '/api/billing/plans')).status, 200);

    await fake.fault({ path: '/api/auth/guest', method: 'POST', delayMs: 200, times: 1 });
    const slow = await call('POST', '/api/auth/guest', { body: { device: device() } });
    assert.equal(slow.status, 200);

    const log = await fake.log('/api/auth/guest');
    assert.equal(log.length, 1);
    assert.deepEqual(log[0].json, { device: device() });
    assert.equal((await fake.log()).length, 3);

    assert.equal((await call('GET', '/api/no/such/path')).status, 404);
    assert.equal((await call('PUT', '/api/account')).status, 405);
    const broken = await fetch(`${fake.url}/api/auth/guest`, { method: 'POST', body: '{"device":' });
    assert.deepEqual([broken.status, (await broken.json()).error], [400, 'bad_request']);
  });
});
