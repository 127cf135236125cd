// The account screens in Chromium against the fake account service: start-up guest, sign-in by
// login code and password, registration, password reset by e-mail, the login code, account
// deletion, devices, invitations and payments; screenshots at the window's size.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, settled, WINDOW } from './lib/browser.mjs';
import { builtPages, repoRoot } from './lib/build.mjs';
import { device, startFakeAccount } from './lib/fakeAccount.mjs';
import { serveDirectory } from './lib/static.mjs';
import { installStubHost } from './lib/stubHost.mjs';

let site;
let fake;
let browser;

before(async () => {
  site = await serveDirectory((await builtPages()).harness);
  fake = await startFakeAccount();
  await fake.allowOrigin(site.origin);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.close();
  fake?.stop();
});

const nativeAnswers = (stored = null) => ({
  get_api_base_url: { ok: fake.url },
  get_session: { ok: stored },
  set_session: { ok: null },
  clear_session: { ok: null },
  disconnect: { ok: { ok: true } },
  open_checkout: { ok: null },
});

// The harness with the account screens; waits until the start-up bootstrap has settled.
async function openAccount({ language = 'zh', page: pageId = 'account-details', stored = null, theme = '', answers = {} } = {}) {
  const context = await browser.newContext({ viewport: WINDOW });
  await context.addInitScript(installStubHost, { answers: { ...nativeAnswers(stored), ...answers } });
  await context.addInitScript((code) => localStorage.setItem('tiko.language', code), language);
  const page = await context.newPage();
  const requested = [];
  page.on('request', (r) => requested.push(r.url()));
  await page.goto(`${site.url}/?view=account&page=${pageId}${theme ? `&theme=${theme}` : ''}`);
  await page.waitForFunction(() => !!window.account);
  await page.evaluate(() => window.account.flows.bootstrapCompletion());
  return { context, page, requested };
}

const accountState = (page) => page.evaluate(() => window.account.flows.store.getState());
const rootState = (page) => page.evaluate(() => window.account.root.getState());
const native = (page, name) => page.evaluate((n) => window.__stubHost.commands(n), name);
const sent = async (path) => (await fake.log(path)).filter((e) => e.method !== 'OPTIONS');
const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });

async function screenshot(page, name) {
  await settled(page);
  mkdirSync(join(repoRoot, 'artifacts'), { recursive: true });
  const png = await page.screenshot({ path: join(repoRoot, 'artifacts', `account-${name}-380x690.png`) });
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [380, 690]);
}

// A token of a fresh sign-in of the account on another device.
async function signInElsewhere(account, password, id) {
  const res = await fake.request('POST', '/api/auth/login', { body: { account, password, device: device(id) } });
  return (await res.json()).token;
}

let counter = 0;
const unique = (prefix) => `${prefix}${Date.now().toString(36).slice(-5)}${counter++}`;

describe('start-up and sign-in', () => {
  test('a first start creates one guest and shows the sign-in form with the guest switch', async () => {
    await fake.clearLog();
    const { context, page } = await openAccount();
    assert.equal((await sent('/api/auth/guest')).length, 1);
    const state = await accountState(page);
    assert.equal(state.account.isGuest, true);
    // Stored when the guest is created and again when its session is applied.
    const stores = await native(page, 'set_session');
    assert.ok(stores.length >= 1 && stores.every((c) => c.token === state.token), JSON.stringify(stores));
    assert.equal((await rootState(page)).notice, '已为你分配游客 ID。');
    await page.getByRole('tab', { name: '激活码 / 账号登录' }).waitFor();
    await page.getByRole('button', { name: '使用激活码立即登录' }).waitFor();
    await screenshot(page, 'signin');

    await page.getByRole('tab', { name: '当前游客与绑定' }).click();
    await page.getByText('游客账户').waitFor();
    assert.match(await page.locator('.account-user-text small').innerText(), /^游客 ID：acct_[0-9a-f]{7} · 可绑定登录信息$/);
    await context.close();
  });

  test('a login code typed in lower case with blanks is formatted and signs in', async () => {
    const { context, page } = await openAccount();
    const field = page.getByLabel('专属 KAVR 激活码');
    await field.pressSequentially('kavr demo-2025 test extra');
    assert.equal(await field.inputValue(), 'KAVR-DEMO-2025-TEST');
    await fake.clearLog();
    await page.getByRole('button', { name: '使用激活码立即登录' }).click();
    await page.getByText('kavro_demo').waitFor();
    const [request] = await sent('/api/auth/code-login');
    assert.equal(request.json.code, 'KAVR-DEMO-2025-TEST');
    assert.equal(request.json.device.platform, 'linux');
    const state = await accountState(page);
    assert.equal(state.fields.loginCode, '');
    assert.equal(state.account.isGuest, false);
    assert.equal((await rootState(page)).notice, '激活码登录成功，会员与节点权益已同步。');
    await context.close();
  });

  test('a password sign-in while connected ends the connection before the request goes out', async () => {
    const { context, page } = await openAccount({ language: 'en' });
    await page.evaluate(() => window.account.root.update({ connected: true, phase: 'connected', wanted: true }));
    await page.getByRole('tab', { name: '👤 Password' }).click();
    await page.getByLabel('Username or email').fill('kavro_demo');
    await page.getByLabel('Password').fill('demo123456');
    await fake.clearLog();
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByText('kavro_demo').waitFor();
    const log = await sent();
    const stop = log.findIndex((e) => e.pathname === '/api/client/session/stop');
    const login = log.findIndex((e) => e.pathname === '/api/auth/login');
    assert.ok(stop >= 0 && stop < login, log.map((e) => e.pathname).join(' '));
    assert.equal((await native(page, 'disconnect')).length, 1);
    assert.deepEqual(
      await page.evaluate(() => {
        const s = window.account.root.getState();
        return [s.connected, s.phase, s.notice];
      }),
      [false, 'idle', 'Signed in.'],
    );
    assert.equal((await accountState(page)).fields.password, '');
    await context.close();
  });

  test('registration: the browser refuses a 3-character user name; an empty e-mail is left out', async () => {
    const { context, page } = await openAccount();
    await page.getByRole('button', { name: '免费注册账号' }).click();
    await page.getByLabel('用户名').fill('abc');
    await page.getByLabel('登录密码').fill('secret12');
    await fake.clearLog();
    await page.getByRole('button', { name: '创建账户' }).click();
    await page.waitForTimeout(300);
    assert.equal((await sent('/api/auth/register')).length, 0);
    await page.getByLabel('用户名').fill('ab-cd');
    await page.getByRole('button', { name: '创建账户' }).click();
    await page.waitForTimeout(300);
    assert.equal((await sent('/api/auth/register')).length, 0);

    const name = unique('reg_');
    await page.getByLabel('用户名').fill(name);
    await page.getByRole('button', { name: '创建账户' }).click();
    await page.getByText(name).waitFor();
    const [request] = await sent('/api/auth/register');
    assert.deepEqual(Object.keys(request.json).sort(), ['device', 'password', 'username']);
    const state = await accountState(page);
    assert.equal(state.loginCodeShown, true);
    assert.match(await page.locator('.activation-code-value').innerText(), /^KAVR-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    await screenshot(page, 'details');
    await context.close();
  });

  test('a password reset by e-mail while signed in ends in password mode with the e-mail as user name', async () => {
    const name = unique('rst_');
    const email = `${name}@example.test`;
    await fake.createAccount({ username: name, password: 'oldpass1', email, emailVerified: true });
    const { context, page } = await openAccount();
    await page.getByRole('tab', { name: '👤 密码登录' }).click();
    await page.getByLabel('用户名或邮箱').fill(name);
    await page.getByLabel('登录密码').fill('oldpass1');
    await page.getByRole('button', { name: '登录账户' }).click();
    await page.getByText('找回邮箱已验证').waitFor();
    assert.equal(await page.locator('.recovery-email-row strong').innerText(), email);

    await page.locator('.password-panel summary').click();
    await page.getByRole('button', { name: '忘记密码？' }).click();
    assert.equal(await page.getByLabel('邮箱地址').inputValue(), email);
    await page.getByRole('button', { name: '发送重置验证码' }).click();
    await page.getByRole('button', { name: '更新密码' }).waitFor();
    const [mail] = await fake.outbox(email);
    await page.getByLabel('邮箱验证码').fill(mail.code);
    await page.getByLabel('新密码').fill('newpass1');
    await page.getByRole('button', { name: '更新密码' }).click();
    await page.getByRole('button', { name: '登录账户' }).waitFor();
    const state = await accountState(page);
    assert.deepEqual([state.token, state.account, state.loginMode, state.authView, state.fields.username], [null, null, 'password', 'login', email]);
    assert.equal((await native(page, 'clear_session')).length, 1);

    await page.getByLabel('登录密码').fill('newpass1');
    await page.getByRole('button', { name: '登录账户' }).click();
    await page.getByText(name, { exact: true }).waitFor();
    await context.close();
  });
});

describe('account view', () => {
  test('a restored account asks for its password before showing its code; wrong passwords are reported', async () => {
    const token = await signInElsewhere('kavro_demo', 'demo123456', unique('restore-'));
    const { context, page } = await openAccount({ language: 'en', stored: token });
    await page.getByText('kavro_demo').waitFor();
    assert.equal(await page.locator('.activation-code-value').innerText(), 'KAVR-••••-••••-TEST');
    await page.evaluate(() => window.account.scripted.promptAnswers.push('wrong-password'));
    await page.getByRole('button', { name: 'Show' }).click();
    await waitFor(page, () => window.account.root.getState().error === '当前密码不正确。');
    await page.evaluate(() => window.account.scripted.promptAnswers.push('demo123456'));
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.getByRole('button', { name: 'Copied ✓' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.account.scripted.clipboard), ['KAVR-DEMO-2025-TEST']);
    assert.deepEqual(await page.evaluate(() => window.account.scripted.prompts), [
      'Enter your current password to view or copy your activation code:',
      'Enter your current password to view or copy your activation code:',
    ]);
    await page.getByRole('button', { name: 'Show' }).click();
    assert.equal(await page.locator('.activation-code-value').innerText(), 'KAVR-DEMO-2025-TEST');
    await context.close();
  });

  test('deleting an account with a password: disabled until typed, refused in the dialog, then signed out', async () => {
    const name = unique('del_');
    await fake.createAccount({ username: name, password: 'delpass1' });
    const { context, page } = await openAccount();
    await page.getByRole('tab', { name: '👤 密码登录' }).click();
    await page.getByLabel('用户名或邮箱').fill(name);
    await page.getByLabel('登录密码').fill('delpass1');
    await page.getByRole('button', { name: '登录账户' }).click();
    await page.getByText(name).waitFor();
    await page.getByRole('button', { name: '注销账户' }).click();
    const dialog = page.getByRole('dialog', { name: '确认永久注销账户？' });
    const submit = dialog.getByRole('button', { name: '永久删除账户' });
    assert.equal(await submit.isDisabled(), true);
    await dialog.getByLabel('输入当前登录密码确认').fill('wrong123');
    await submit.click();
    await dialog.getByRole('alert').filter({ hasText: '当前密码不正确。' }).waitFor();
    await dialog.getByLabel('输入当前登录密码确认').fill('delpass1');
    await fake.clearLog();
    await submit.click();
    // The form is on "login" again, in the mode last used.
    await page.getByRole('button', { name: '登录账户' }).waitFor();
    const state = await accountState(page);
    assert.deepEqual([state.token, state.account, state.deletionOpen], [null, null, false]);
    assert.equal((await rootState(page)).currentPage, 'account-details');
    assert.equal((await sent('/api/auth/guest')).length, 0);
    assert.equal((await fake.state()).accounts.some((a) => a.username === name), false);
    await context.close();
  });

  test('a guest links sign-in details and keeps its account', async () => {
    const { context, page } = await openAccount({ language: 'en' });
    const before = (await accountState(page)).account.id;
    await page.getByRole('tab', { name: 'Current guest & bind' }).click();
    const name = unique('bind_');
    const card = page.locator('.guest-bind-card');
    await card.getByLabel('Username').fill(name);
    await card.getByLabel('Password').fill('bindpass1');
    await card.getByRole('button', { name: 'Link account' }).click();
    await page.getByText(name).waitFor();
    // The form forgets the password once the new session is in place.
    await page.waitForFunction(() => window.account.flows.store.getState().fields.password === '');
    const state = await accountState(page);
    assert.deepEqual([state.account.id, state.account.isGuest, state.fields.password], [before, false, '']);
    assert.equal((await rootState(page)).notice, 'Sign-in account linked. Membership and orders are preserved.');
    await context.close();
  });
});

describe('devices and invitations', () => {
  test('lists the devices, removes another one and recounts the online devices', async () => {
    const name = unique('dev_');
    await fake.createAccount({ username: name, password: 'devpass1', remainingDays: 10 });
    const other = await signInElsewhere(name, 'devpass1', 'phone-1');
    await fake.request('POST', '/api/account/devices/register', { token: other, body: { device: { id: 'phone-1', name: 'Pixel 8', platform: 'android' } } });
    await fake.request('POST', '/api/client/session/start', { token: other, body: {} });
    const mine = await signInElsewhere(name, 'devpass1', 'pc-1');
    const { context, page } = await openAccount({ stored: mine, page: 'account-details' });
    await page.getByText(name).waitFor();
    await page.evaluate(() => window.account.flows.openDeviceList());
    await page.getByText('Pixel 8').waitFor();
    assert.match(await page.locator('.devices-summary strong').innerText(), /^已登录 3\/5 · VPN 在线 1\/5$/);
    await screenshot(page, 'devices');

    const card = page.locator('.device-card', { hasText: 'Pixel 8' });
    assert.match(await card.innerText(), /VPN 在线/);
    assert.match(await card.innerText(), /Android 手机 · 其他设备/);
    await card.getByRole('button', { name: '下线' }).click();
    const dialog = page.getByRole('dialog', { name: '下线这台设备？' });
    assert.match(await dialog.innerText(), /Pixel 8 的登录会话将立即失效/);
    await dialog.getByRole('button', { name: '确认下线' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.match(await page.locator('.devices-summary strong').innerText(), /^已登录 2\/5 · VPN 在线 0\/5$/);
    assert.equal(await page.locator('.device-card.is-current').getByRole('button').count(), 0);
    const revoked = await fake.request('GET', '/api/account', { token: other });
    assert.equal(revoked.status, 401);
    await context.close();
  });

  test('the invite code links at exactly 10 characters and is then disabled', async () => {
    const inviter = (await fake.createAccount({ username: unique('inv_'), password: 'invpass1' })).account;
    const { context, page } = await openAccount({ language: 'en', page: 'referrals' });
    await page.getByText(/^[A-Z0-9]{8}$/).waitFor();
    const input = page.getByLabel('Friend invite code');
    const button = page.getByRole('button', { name: 'Link code' });
    await input.fill(inviter.referralCode.toLowerCase().slice(0, 7) + 'ab');
    assert.equal(await input.inputValue(), (inviter.referralCode.slice(0, 7) + 'ab').toUpperCase());
    assert.equal(await button.isDisabled(), true);
    // The fake's codes have eight characters; a ten-character code of its own is linked instead.
    await input.fill(`${inviter.referralCode}x1`);
    assert.equal(await button.isDisabled(), false);
    await button.click();
    await waitFor(page, () => window.account.root.getState().error !== '');
    assert.equal((await rootState(page)).error, '邀请码不存在。');
    assert.equal(await input.inputValue(), `${inviter.referralCode}X1`);

    await fake.fault({ path: '/api/referrals/bind', method: 'POST', times: 1, status: 200, body: { message: '邀请码绑定成功。' } });
    await button.click();
    await page.getByRole('button', { name: 'Linked' }).waitFor();
    assert.equal(await input.isDisabled(), true);
    assert.equal(await input.inputValue(), '');
    assert.equal((await rootState(page)).notice, '邀请码绑定成功。');
    await screenshot(page, 'referrals');
    await context.close();
  });
});

describe('membership', () => {
  test('a WeChat Pay QR code is drawn in the page and the paid order is confirmed by polling', async () => {
    const { context, page, requested } = await openAccount({ page: 'recharge' });
    await page.getByRole('button', { name: /^1 个月/ }).click();
    await page.getByRole('button', { name: '微信支付' }).click();
    await screenshot(page, 'membership');
    await page.getByRole('button', { name: /^前往支付 · ¥30\.00$/ }).click();
    const dialog = page.getByRole('dialog', { name: '微信扫码支付' });
    await dialog.waitFor();
    const image = dialog.getByRole('img', { name: '支付二维码' });
    assert.match(await image.getAttribute('src'), /^data:image\/png;base64,/);
    assert.equal(await image.evaluate((img) => img.naturalWidth), 280);
    await screenshot(page, 'qr-payment');
    assert.ok(requested.some((u) => /\/assets\/browser-[\w-]{8}\.js$/.test(u)), requested.join('\n'));
    const { orderId } = (await accountState(page)).payment;
    await dialog.getByRole('button', { name: '稍后返回' }).click();
    await dialog.waitFor({ state: 'detached' });
    await fake.settleOrder(orderId, 'paid');
    await waitFor(page, () => window.account.root.getState().notice === '支付成功，KAVRO 会员已自动开通。');
    assert.equal((await accountState(page)).payment.status, 'paid');
    assert.ok((await accountState(page)).account.remainingDays >= 30);
    await context.close();
  });

  test('in English the card opens the hosted checkout with the dollar price', async () => {
    const { context, page } = await openAccount({ language: 'en', page: 'recharge' });
    await page.getByRole('button', { name: /^12 months/ }).click();
    await page.getByRole('button', { name: /^Continue to payment · \$39\.99$/ }).click();
    await waitFor(page, () => window.account.flows.store.getState().checkoutOpened);
    const [open] = await native(page, 'open_checkout');
    assert.match(open.url, /^https:\/\/checkout\.stripe\.com\/c\/pay\/ord_/);
    const [request] = await sent('/api/billing/checkout').then((l) => l.slice(-1));
    assert.deepEqual(
      [request.json.expectedAmount, request.json.expectedCurrency, request.json.paymentMethod, request.json.locale],
      [3999, 'usd', 'card', 'en'],
    );
    await page.getByRole('button', { name: 'Check payment now' }).waitFor();
    await context.close();
  });

  // A member with 30 days of service time, signed in on the page.
  async function openAsMember(language) {
    const username = unique('member_');
    await fake.createAccount({ username, password: 'memberpass1', remainingDays: 30 });
    const token = await signInElsewhere(username, 'memberpass1', unique('member-device-'));
    const opened = await openAccount({ language, page: 'recharge', stored: token });
    await waitFor(opened.page, () => window.account.flows.store.getState().account?.remainingDays === 30);
    return opened;
  }

  test('a member who opens the checkout without paying is not told the payment is confirmed', async () => {
    const { context, page } = await openAsMember('en');
    await page.getByRole('button', { name: /^Renew now · \$4\.99$/ }).click();
    await waitFor(page, () => window.account.flows.store.getState().checkoutOpened);
    const [open] = await native(page, 'open_checkout');
    const orderId = open.url.split('/').pop();

    const check = page.getByRole('button', { name: 'Check payment now' });
    await check.click();
    await waitFor(page, () => !window.account.flows.store.getState().checkingPayment);
    assert.equal((await rootState(page)).notice, 'Account refreshed. Recent payments usually confirm within a few seconds.');
    assert.equal((await accountState(page)).checkoutOpened, true);

    await fake.settleOrder(orderId, 'paid');
    await check.click();
    await waitFor(page, () => window.account.root.getState().notice.startsWith('Payment confirmed!'));
    assert.equal((await rootState(page)).notice, 'Payment confirmed! 60 days remaining.');
    await check.waitFor({ state: 'detached' });
    await context.close();
  });

  test('an unpaid QR order stays pending on a manual check; the settlement line names the chosen method', async () => {
    for (const [button, title, note] of [
      ['Alipay', 'Pay with Alipay', 'Alipay settles equivalent ¥30.00 CNY'],
      ['WeChat Pay', 'Pay with WeChat Pay', 'WeChat Pay settles equivalent ¥30.00 CNY'],
    ]) {
      const { context, page } = await openAsMember('en');
      await page.getByRole('button', { name: button, exact: true }).click();
      await page.getByRole('button', { name: /^Renew now · \$4\.99$/ }).click();
      const dialog = page.getByRole('dialog', { name: title });
      await dialog.waitFor();
      assert.equal(await dialog.locator('.qr-payment-amount').innerText(), '$4.99');
      assert.equal(await dialog.locator('.qr-payment-settlement').innerText(), note);
      await dialog.getByRole('button', { name: 'I have paid · Check now' }).click();
      await waitFor(page, () => window.account.root.getState().notice.startsWith('Account refreshed.'));
      assert.equal((await accountState(page)).payment.status, 'pending');
      await dialog.getByText('Waiting for payment confirmation').waitFor();
      await context.close();
    }
  });

  test('an image the service sends is shown only from an https address or as an inline image', async () => {
    const cases = [
      ['https://pay.example.com/qr/1.png', 'https://pay.example.com/qr/1.png'],
      ['data:image/gif;base64,R0lGODlhAQABAAAAACw=', 'data:image/gif;base64,R0lGODlhAQABAAAAACw='],
      ['http://pay.example.com/qr/1.png', null],
      ['javascript:alert(1)', null],
      ['data:text/html,<p>x</p>', null],
    ];
    try {
      for (const [qrImageUrl, shown] of cases) {
        await fake.setQrAnswer({ qrImageUrl });
        const { context, page } = await openAccount({ page: 'recharge' });
        await page.getByRole('button', { name: '微信支付' }).click();
        await page.getByRole('button', { name: /^前往支付 · ¥30\.00$/ }).click();
        const image = page.getByRole('dialog', { name: '微信扫码支付' }).getByRole('img', { name: '支付二维码' });
        const src = await image.getAttribute('src');
        if (shown) assert.equal(src, shown, qrImageUrl);
        else assert.match(src, /^data:image\/png;base64,/, qrImageUrl);
        await context.close();
      }
    } finally {
      await fake.setQrAnswer({});
    }
  });

  test('dark theme screenshots of the account screens', async () => {
    const { context, page } = await openAccount({ page: 'recharge', theme: 'dark' });
    await screenshot(page, 'membership-dark');
    await page.evaluate(() => window.account.root.update({ currentPage: 'account-details' }));
    await screenshot(page, 'signin-dark');
    await context.close();
  });
});
