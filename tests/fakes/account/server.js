#!/usr/bin/env node
// A local stand-in for the maker's account and billing service: guest accounts, sign-in and
// password recovery, the account record and its login code, devices, invitations, the account's
// server list, VPN sessions, the plan catalogue, orders and payments. Everything is in memory;
// mails with codes go to an outbox that tests (and people trying the program) read. Plain HTTP on
// 127.0.0.1, with CORS for the page's origin. Built-in node modules only.
//
//   node server.js [--port N] [--allow-origin ORIGIN]...
//
// prints one line of JSON once it listens:
//   {"port":PORT,"url":"http://127.0.0.1:PORT","pid":PID}
// and serves until it is killed. tests/fakes/README.md lists paths and the control interface.
'use strict';

const http = require('http');
const crypto = require('crypto');

const HOST = '127.0.0.1';
const PAGE_ORIGIN = 'kavro://kavro.localhost';
const MAX_LOG = 10000;
const DAY_MS = 86400000;

function argValues(name) {
  const out = [];
  for (let i = 2; i < process.argv.length - 1; i++) if (process.argv[i] === name) out.push(process.argv[i + 1]);
  return out;
}

// ---- the service's own sentences ----

const messages = {
  unauthorized: '登录状态已失效，请重新登录。',
  deviceRevoked: '该设备已被移出账户，请重新登录。',
  badRequest: '请求格式不正确。',
  notFound: '接口不存在。',
  invalidDevice: '设备信息不完整。',
  invalidUsername: '用户名需为 4～24 位字母、数字或下划线。',
  weakPassword: '密码至少需要 6 位。',
  invalidEmail: '邮箱格式不正确。',
  usernameTaken: '该用户名已被使用。',
  emailTaken: '该邮箱已绑定其他账户。',
  invalidCredentials: '账号或密码错误。',
  invalidLoginCode: '激活码无效或已失效。',
  invalidCode: '验证码错误或已过期。',
  wrongPassword: '当前密码不正确。',
  notGuest: '当前账户已绑定登录账号。',
  guestOnly: '游客账户没有登录密码。',
  deleteNeedsPassword: '请输入登录密码以确认注销。',
  deviceNotFound: '设备不存在。',
  deviceLimit: '在线设备数量已达上限，请先在其他设备断开。',
  sessionEnded: '连接会话已结束，请重新连接。',
  planNotFound: '套餐不存在。',
  planUnavailable: '该套餐暂不可购买。',
  priceChanged: '套餐价格已更新，请刷新后重试。',
  methodUnavailable: '该套餐不支持此支付方式。',
  orderNotFound: '订单不存在。',
  referralNotFound: '邀请码不存在。',
  referralOwn: '不能绑定自己的邀请码。',
  referralBound: '已绑定过邀请码。',
  codeSent: '验证码已发送，请查收邮件。',
  resetMailSent: '如果该邮箱已绑定账户，验证码已发送。',
  passwordReset: '密码已重设，请使用新密码登录。',
  referralLinked: '邀请码绑定成功。',
};

class Refusal extends Error {
  constructor(status, message, error) {
    super(message);
    this.status = status;
    this.error = error;
  }
}

const refuse = (status, message, error) => {
  throw new Refusal(status, message, error);
};

// ---- catalogue and servers ----

const DEFAULT_PLANS = [
  { id: 'v2_monthly', period: 'monthly', months: 1, amount: 3000, usdAmount: 499, label: 'KavroPlus 1 个月会员' },
  { id: 'v2_quarterly', period: 'quarterly', months: 3, amount: 8400, usdAmount: 1299, label: 'KavroPlus 3 个月会员' },
  { id: 'v2_halfyear', period: 'halfyear', months: 6, amount: 15600, usdAmount: 2399, label: 'KavroPlus 6 个月会员' },
  { id: 'v2_yearly', period: 'yearly', months: 12, amount: 28800, usdAmount: 3999, label: 'KavroPlus 12 个月会员' },
].map((p) => ({
  ...p,
  currency: 'cny',
  available: true,
  paymentProvider: 'stripe',
  paymentMethods: ['card', 'alipay', 'wechat_pay'],
}));

// Servers as the native side resolves them: engine outbounds whose hosts the stand-in engine
// simulates by their first label (fast, slow-NNN, dead).
function server(id, name, region, type, host, extra) {
  return {
    id,
    name,
    region,
    proxyTag: 'proxy',
    outbounds: [{ type, tag: 'proxy', server: host, server_port: 443, ...extra }],
  };
}

const SERVERS = [
  server('hk-01', '🇭🇰 香港 01 | vless', 'HK', 'vless', 'fast.kavro.test', {
    uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001',
    tls: { enabled: true, server_name: 'fast.kavro.test' },
  }),
  server('us-3', '美国3-俄亥俄', 'US', 'trojan', 'slow-300.kavro.test', {
    password: 'fake-trojan-password',
    tls: { enabled: true, server_name: 'slow-300.kavro.test' },
  }),
  server('jp-02', '🇯🇵 日本 02 | trojan', 'JP', 'trojan', 'fast.kavro.test', {
    password: 'fake-trojan-password',
    tls: { enabled: true, server_name: 'fast.kavro.test' },
  }),
  server('sg-07', '新加坡-原生-家宽 节点 007', 'SG', 'vless', 'dead.kavro.test', {
    uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0007',
    tls: { enabled: true, server_name: 'dead.kavro.test' },
  }),
];

// The demo subscription (GET /subscription/demo): share links, base64 as providers send them, of
// servers whose hosts only the stand-in engine knows (fast connects at once, slow-300 after 300 ms,
// dead is refused). A development build admits its loopback address; a release build refuses it.
const DEMO_SUBSCRIPTION_LINKS = [
  'vless://6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0011@fast.kavro.test:443?encryption=none&security=tls&sni=fast.kavro.test&type=tcp#' +
    encodeURIComponent('演示 香港 01'),
  'trojan://demo-trojan-password@slow-300.kavro.test:443?security=tls&sni=slow-300.kavro.test#' +
    encodeURIComponent('演示 日本 02'),
  `ss://${Buffer.from('aes-128-gcm:demo-ss-password').toString('base64')}@fast.kavro.test:8388#` +
    encodeURIComponent('演示 新加坡 03'),
  'trojan://demo-trojan-password@dead.kavro.test:443?security=tls&sni=dead.kavro.test#' +
    encodeURIComponent('演示 不可用 04'),
];
const DEMO_SUBSCRIPTION_PATH = '/subscription/demo';

function sendDemoSubscription(req, res) {
  const body = Buffer.from(DEMO_SUBSCRIPTION_LINKS.join('\n')).toString('base64');
  const expire = Math.floor(Date.now() / 1000) + 30 * 86400;
  send(req, res, 200, body, {
    'content-type': 'text/plain; charset=utf-8',
    'subscription-userinfo': `upload=1073741824; download=3221225472; total=107374182400; expire=${expire}`,
  });
}

// ---- state ----

let state;
let plans;
// Members every QR answer carries besides its own (a real service may send the image itself).
let qrAnswerExtras = {};
const requestLog = [];
let faults = [];
const allowedOrigins = new Set([PAGE_ORIGIN, ...argValues('--allow-origin')]);

const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

function randomCode(groups) {
  const bytes = crypto.randomBytes(groups * 4);
  const chars = Array.from(bytes, (b) => CODE_ALPHABET[b % CODE_ALPHABET.length]);
  const parts = [];
  for (let i = 0; i < groups; i++) parts.push(chars.slice(i * 4, i * 4 + 4).join(''));
  return parts.join('-');
}

const newLoginCode = () => `KAVR-${randomCode(3)}`;
const newId = (prefix) => `${prefix}_${crypto.randomBytes(8).toString('hex')}`;
const sixDigits = () => String(crypto.randomInt(0, 1000000)).padStart(6, '0');

function hashPassword(password, salt = crypto.randomBytes(12).toString('hex')) {
  return { salt, hash: crypto.createHash('sha256').update(`${salt}:${password}`).digest('hex') };
}

function passwordMatches(account, password) {
  if (!account.password || typeof password !== 'string') return false;
  const { hash } = hashPassword(password, account.password.salt);
  return crypto.timingSafeEqual(Buffer.from(hash), Buffer.from(account.password.hash));
}

function createAccount(fields = {}) {
  const account = {
    id: newId('acct'),
    isGuest: fields.isGuest ?? false,
    username: fields.username,
    email: fields.email,
    emailVerified: fields.emailVerified ?? false,
    password: fields.password ? hashPassword(fields.password) : null,
    activationCode: newLoginCode(),
    serviceEndsAt: fields.remainingDays ? Date.now() + fields.remainingDays * DAY_MS : 0,
    referralCode: randomCode(2).replace('-', ''),
    referredBy: null,
    rewards: [],
    devices: new Map(),
    createdAt: new Date().toISOString(),
  };
  state.accounts.set(account.id, account);
  return account;
}

function resetState() {
  state = { accounts: new Map(), tokens: new Map(), orders: new Map(), outbox: [], emailCodes: [] };
  plans = DEFAULT_PLANS.map((p) => ({ ...p, paymentMethods: [...p.paymentMethods] }));
  qrAnswerExtras = {};
  // An account with service time, so that the whole program can be tried without a real service.
  const demo = createAccount({ username: 'kavro_demo', password: 'demo123456', remainingDays: 30 });
  demo.activationCode = 'KAVR-DEMO-2025-TEST';
}

resetState();

const remainingDays = (account) => Math.max(0, Math.ceil((account.serviceEndsAt - Date.now()) / DAY_MS));
const maxDevices = (account) => (remainingDays(account) > 0 ? 5 : 2);
const hasPassword = (account) => account.password !== null;
// "KAVR-••••-••••-WXYZ": the prefix and the last group stay readable.
const maskCode = (code) =>
  code
    .split('-')
    .map((group, i, all) => (i === 0 || i === all.length - 1 ? group : '•'.repeat(group.length)))
    .join('-');

function accountView(account, { revealCode = false } = {}) {
  const masked = !revealCode && hasPassword(account);
  const view = {
    id: account.id,
    isGuest: account.isGuest,
    emailVerified: account.emailVerified,
    hasPassword: hasPassword(account),
    activationCode: masked ? maskCode(account.activationCode) : account.activationCode,
    activationCodeMasked: masked,
    remainingDays: remainingDays(account),
    referralCode: account.referralCode,
    referralBound: account.referredBy !== null,
    maxDevices: maxDevices(account),
  };
  if (account.username) view.username = account.username;
  if (account.email) view.email = account.email;
  if (account.serviceEndsAt > Date.now()) view.subscriptionEndsAt = new Date(account.serviceEndsAt).toISOString();
  return view;
}

// ---- requests ----

const PLATFORMS = new Set(['windows', 'macos', 'linux', 'android', 'tablet', 'ios', 'ipad', 'other']);
const USERNAME = /^[A-Za-z0-9_]{4,24}$/;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function deviceFrom(body) {
  const d = body.device;
  if (!d || typeof d !== 'object' || typeof d.id !== 'string' || d.id === '' || d.id.length > 128) {
    refuse(400, messages.invalidDevice, 'invalid_device');
  }
  return {
    id: d.id,
    name: typeof d.name === 'string' && d.name ? d.name.slice(0, 120) : 'Device',
    platform: PLATFORMS.has(d.platform) ? d.platform : 'other',
  };
}

const text = (value) => (typeof value === 'string' ? value : '');

function checkUsername(username) {
  if (!USERNAME.test(username)) refuse(400, messages.invalidUsername, 'invalid_username');
  const taken = [...state.accounts.values()].some((a) => a.username && a.username.toLowerCase() === username.toLowerCase());
  if (taken) refuse(409, messages.usernameTaken, 'username_taken');
}

function checkPassword(password) {
  if (typeof password !== 'string' || password.length < 6) refuse(400, messages.weakPassword, 'weak_password');
}

function checkEmail(email, account) {
  if (!EMAIL.test(email)) refuse(400, messages.invalidEmail, 'invalid_email');
  const owner = findByEmail(email);
  if (owner && owner !== account) refuse(409, messages.emailTaken, 'email_taken');
}

const findByEmail = (email) =>
  [...state.accounts.values()].find((a) => a.email && a.email.toLowerCase() === String(email).toLowerCase());

function registerDevice(account, device) {
  const known = account.devices.get(device.id);
  account.devices.set(device.id, {
    ...device,
    online: known ? known.online : false,
    lastSeenAt: new Date().toISOString(),
  });
}

// Signs the device in: a new token for it, the device registered.
function signIn(account, device) {
  registerDevice(account, device);
  const token = crypto.randomBytes(24).toString('base64url');
  state.tokens.set(token, { accountId: account.id, deviceId: device.id });
  return { token, account: accountView(account, { revealCode: true }) };
}

function dropTokens(predicate) {
  for (const [token, session] of state.tokens) if (predicate(session)) state.tokens.delete(token);
}

function sendMail(to, kind, locale) {
  const code = sixDigits();
  state.emailCodes = state.emailCodes.filter((c) => !(c.email === to.toLowerCase() && c.kind === kind));
  state.emailCodes.push({ email: to.toLowerCase(), kind, code, expires: Date.now() + 10 * 60000 });
  state.outbox.push({ to, kind, code, locale: text(locale), time: new Date().toISOString() });
}

function takeEmailCode(email, kind, code) {
  const i = state.emailCodes.findIndex(
    (c) => c.email === String(email).toLowerCase() && c.kind === kind && c.code === code && c.expires > Date.now(),
  );
  if (i < 0) refuse(400, messages.invalidCode, 'invalid_code');
  state.emailCodes.splice(i, 1);
}

// The signed-in account and device of a bearer token.
function authenticate(req) {
  const header = req.headers.authorization || '';
  const m = /^Bearer (.+)$/.exec(header);
  const session = m && state.tokens.get(m[1]);
  if (!session) refuse(401, messages.unauthorized, 'unauthorized');
  const account = state.accounts.get(session.accountId);
  if (!account) refuse(401, messages.unauthorized, 'unauthorized');
  const device = account.devices.get(session.deviceId);
  if (!device) refuse(401, messages.deviceRevoked, 'device_revoked');
  device.lastSeenAt = new Date().toISOString();
  return { account, device, token: m[1] };
}

const onlineCount = (account) => [...account.devices.values()].filter((d) => d.online).length;

function sessionInfo(account) {
  return { maxDevices: maxDevices(account), onlineDevices: onlineCount(account) };
}

function findPlan(planId) {
  const plan = plans.find((p) => p.id === planId);
  if (!plan) refuse(404, messages.planNotFound, 'plan_not_found');
  if (!plan.available) refuse(400, messages.planUnavailable, 'plan_unavailable');
  return plan;
}

// The price the user was shown must still be the plan's price.
function checkedPrice(plan, body) {
  const currency = text(body.expectedCurrency).toLowerCase();
  const amount = body.expectedAmount;
  const price = currency === 'usd' ? plan.usdAmount : currency === 'cny' ? plan.amount : undefined;
  if (price === undefined || amount !== price) refuse(409, messages.priceChanged, 'price_changed');
  return { amount: price, currency };
}

function createOrder(account, plan, price, method, channel) {
  const order = {
    id: newId('ord'),
    accountId: account.id,
    planId: plan.id,
    amount: price.amount,
    currency: price.currency,
    paymentMethod: method || null,
    channel,
    status: 'pending',
    createdAt: new Date().toISOString(),
  };
  state.orders.set(order.id, order);
  return order;
}

const orderView = (o) => ({
  id: o.id,
  planId: o.planId,
  amount: o.amount,
  currency: o.currency,
  paymentMethod: o.paymentMethod,
  status: o.status,
  createdAt: o.createdAt,
});

// A paid order adds its months to the service time; the first payment of an invited account
// also rewards the inviting one.
function settleOrder(order, status) {
  if (order.status !== 'pending') return;
  order.status = status;
  if (status !== 'paid') return;
  const account = state.accounts.get(order.accountId);
  const plan = plans.find((p) => p.id === order.planId);
  if (!account || !plan) return;
  account.serviceEndsAt = Math.max(account.serviceEndsAt, Date.now()) + plan.months * 30 * DAY_MS;
  const paidBefore = [...state.orders.values()].some((o) => o !== order && o.accountId === account.id && o.status === 'paid');
  const inviter = account.referredBy && state.accounts.get(account.referredBy);
  if (inviter && !paidBefore) {
    inviter.serviceEndsAt = Math.max(inviter.serviceEndsAt, Date.now()) + 7 * DAY_MS;
    inviter.rewards.push({ id: newId('rwd'), label: '好友首次开通会员', createdAt: new Date().toISOString(), bonusDays: 7 });
  }
}

// ---- the service's paths ----

const routes = [];
const route = (method, pattern, handler) => routes.push({ method, pattern, handler });

route('POST', /^\/api\/auth\/guest$/, (req, body) => {
  const device = deviceFrom(body);
  // The same installation gets its guest account back.
  const existing = [...state.accounts.values()].find((a) => a.isGuest && a.devices.has(device.id));
  return signIn(existing || createAccount({ isGuest: true }), device);
});

route('POST', /^\/api\/auth\/register$/, (req, body) => {
  const device = deviceFrom(body);
  const username = text(body.username);
  checkUsername(username);
  checkPassword(body.password);
  if (body.email !== undefined) checkEmail(text(body.email));
  const account = createAccount({ username, password: body.password, email: body.email });
  if (account.email) sendMail(account.email, 'verify-email', '');
  return signIn(account, device);
});

route('POST', /^\/api\/auth\/verify-email$/, (req, body) => {
  const device = deviceFrom(body);
  const account = findByEmail(text(body.email));
  takeEmailCode(text(body.email), 'verify-email', text(body.code));
  if (!account) refuse(400, messages.invalidCode, 'invalid_code');
  account.emailVerified = true;
  return signIn(account, device);
});

route('POST', /^\/api\/auth\/login$/, (req, body) => {
  const device = deviceFrom(body);
  const name = text(body.account).trim().toLowerCase();
  const account = [...state.accounts.values()].find(
    (a) => (a.username && a.username.toLowerCase() === name) || (a.email && a.email.toLowerCase() === name),
  );
  if (!account || !passwordMatches(account, body.password)) refuse(401, messages.invalidCredentials, 'invalid_credentials');
  return signIn(account, device);
});

function byLoginCode(code) {
  const wanted = text(code).trim().toUpperCase();
  const account = [...state.accounts.values()].find((a) => a.activationCode === wanted);
  if (!account) refuse(401, messages.invalidLoginCode, 'invalid_activation_code');
  return account;
}

route('POST', /^\/api\/auth\/code-login$/, (req, body) => {
  const device = deviceFrom(body);
  return signIn(byLoginCode(body.code), device);
});

route('POST', /^\/api\/auth\/forgot-password$/, (req, body) => {
  const email = text(body.email);
  if (!EMAIL.test(email)) refuse(400, messages.invalidEmail, 'invalid_email');
  const account = findByEmail(email);
  // The same answer whether or not the address belongs to an account.
  if (account && account.emailVerified) sendMail(account.email, 'reset-password', body.locale);
  return { message: messages.resetMailSent };
});

route('POST', /^\/api\/auth\/reset-password$/, (req, body) => {
  checkPassword(body.password);
  takeEmailCode(text(body.email), 'reset-password', text(body.code));
  const account = findByEmail(text(body.email));
  if (!account) refuse(400, messages.invalidCode, 'invalid_code');
  account.password = hashPassword(body.password);
  dropTokens((s) => s.accountId === account.id);
  return { message: messages.passwordReset };
});

route('POST', /^\/api\/auth\/reset-password-by-code$/, (req, body) => {
  const device = deviceFrom(body);
  checkPassword(body.password);
  const account = byLoginCode(body.code);
  account.password = hashPassword(body.password);
  dropTokens((s) => s.accountId === account.id);
  return signIn(account, device);
});

route('GET', /^\/api\/account$/, (req) => ({ account: accountView(authenticate(req).account) }));

// Accounts with a password confirm it before the login code is shown or replaced.
function confirmPassword(account, body) {
  if (hasPassword(account) && !passwordMatches(account, body.currentPassword)) {
    refuse(403, messages.wrongPassword, 'invalid_password');
  }
}

route('POST', /^\/api\/account\/activation-code\/reveal$/, (req, body) => {
  const { account } = authenticate(req);
  confirmPassword(account, body);
  return { activationCode: account.activationCode };
});

route('POST', /^\/api\/account\/activation-code\/rotate$/, (req, body) => {
  const { account } = authenticate(req);
  confirmPassword(account, body);
  account.activationCode = newLoginCode();
  return { activationCode: account.activationCode };
});

route('POST', /^\/api\/account\/password$/, (req, body) => {
  const { account, token } = authenticate(req);
  const device = deviceFrom(body);
  if (!hasPassword(account)) refuse(400, messages.guestOnly, 'no_password');
  if (!passwordMatches(account, body.currentPassword)) refuse(403, messages.wrongPassword, 'invalid_password');
  checkPassword(body.newPassword);
  account.password = hashPassword(body.newPassword);
  // Other devices sign in again; this one gets a new token.
  dropTokens((s) => s.accountId === account.id);
  state.tokens.delete(token);
  return signIn(account, device);
});

route('POST', /^\/api\/account\/bind$/, (req, body) => {
  const { account } = authenticate(req);
  const device = deviceFrom(body);
  if (!account.isGuest) refuse(409, messages.notGuest, 'not_guest');
  const username = text(body.username);
  checkUsername(username);
  checkPassword(body.password);
  if (body.email !== undefined) checkEmail(text(body.email), account);
  account.isGuest = false;
  account.username = username;
  account.password = hashPassword(body.password);
  if (body.email !== undefined) {
    account.email = body.email;
    account.emailVerified = false;
    sendMail(account.email, 'recovery-email', '');
  }
  return signIn(account, device);
});

route('DELETE', /^\/api\/account$/, (req, body) => {
  const { account } = authenticate(req);
  if (hasPassword(account)) {
    if (typeof body.password !== 'string') refuse(400, messages.deleteNeedsPassword, 'password_required');
    if (!passwordMatches(account, body.password)) refuse(403, messages.wrongPassword, 'invalid_password');
  } else if (body.confirmDelete !== true) {
    refuse(400, messages.badRequest, 'confirmation_required');
  }
  state.accounts.delete(account.id);
  dropTokens((s) => s.accountId === account.id);
  return null;
});

route('POST', /^\/api\/account\/devices\/register$/, (req, body) => {
  const { account, token } = authenticate(req);
  const device = deviceFrom(body);
  registerDevice(account, device);
  state.tokens.set(token, { accountId: account.id, deviceId: device.id });
  return null;
});

route('GET', /^\/api\/account\/devices$/, (req) => {
  const { account, device: current } = authenticate(req);
  const devices = [...account.devices.values()].map((d) => ({
    id: d.id,
    name: d.name,
    platform: d.platform,
    isOnline: d.online,
    isCurrent: d.id === current.id,
    lastSeenAt: d.lastSeenAt,
  }));
  return { devices, maxDevices: maxDevices(account), onlineCount: onlineCount(account) };
});

route('POST', /^\/api\/account\/devices\/logout$/, (req) => {
  const { account, device } = authenticate(req);
  account.devices.delete(device.id);
  dropTokens((s) => s.accountId === account.id && s.deviceId === device.id);
  return null;
});

route('DELETE', /^\/api\/account\/devices\/([^/]+)$/, (req, body, m) => {
  const { account } = authenticate(req);
  let id;
  try {
    id = decodeURIComponent(m[1]);
  } catch {
    refuse(400, messages.badRequest, 'bad_request');
  }
  if (!account.devices.delete(id)) refuse(404, messages.deviceNotFound, 'device_not_found');
  dropTokens((s) => s.accountId === account.id && s.deviceId === id);
  return null;
});

route('POST', /^\/api\/account\/recovery-email$/, (req, body) => {
  const { account } = authenticate(req);
  const email = text(body.email);
  checkEmail(email, account);
  account.email = email;
  account.emailVerified = false;
  sendMail(email, 'recovery-email', body.locale);
  return { message: messages.codeSent };
});

route('POST', /^\/api\/account\/recovery-email\/verify$/, (req, body) => {
  const { account } = authenticate(req);
  if (!account.email || account.email.toLowerCase() !== text(body.email).toLowerCase()) {
    refuse(400, messages.invalidCode, 'invalid_code');
  }
  takeEmailCode(text(body.email), 'recovery-email', text(body.code));
  account.emailVerified = true;
  return { account: accountView(account) };
});

route('GET', /^\/api\/billing\/orders$/, (req) => {
  const { account } = authenticate(req);
  const orders = [...state.orders.values()].filter((o) => o.accountId === account.id).reverse().map(orderView);
  return { orders };
});

route('GET', /^\/api\/billing\/orders\/([^/]+)$/, (req, body, m) => {
  const { account } = authenticate(req);
  let id;
  try {
    id = decodeURIComponent(m[1]);
  } catch {
    refuse(400, messages.badRequest, 'bad_request');
  }
  const order = state.orders.get(id);
  if (!order || order.accountId !== account.id) refuse(404, messages.orderNotFound, 'order_not_found');
  return { order: orderView(order) };
});

route('GET', /^\/api\/billing\/plans$/, () => ({
  plans: plans.map(({ period, months, ...plan }) => plan),
}));

route('POST', /^\/api\/billing\/checkout$/, (req, body) => {
  const { account } = authenticate(req);
  const plan = findPlan(body.planId);
  const price = checkedPrice(plan, body);
  const method = body.paymentMethod;
  if (method !== undefined && !(plan.paymentMethods || []).includes(method)) {
    refuse(400, messages.methodUnavailable, 'payment_method_unavailable');
  }
  const order = createOrder(account, plan, price, method, 'checkout');
  return { checkoutUrl: `https://checkout.stripe.com/c/pay/${order.id}`, orderId: order.id };
});

route('POST', /^\/api\/billing\/qr$/, (req, body) => {
  const { account } = authenticate(req);
  const plan = findPlan(body.planId);
  const price = checkedPrice(plan, body);
  const method = body.paymentMethod;
  if ((method !== 'alipay' && method !== 'wechat_pay') || !(plan.paymentMethods || []).includes(method)) {
    refuse(400, messages.methodUnavailable, 'payment_method_unavailable');
  }
  const order = createOrder(account, plan, price, method, 'qr');
  const answer = {
    orderId: order.id,
    qrPayload:
      method === 'alipay'
        ? `https://openapi.alipay.com/gateway.do?out_trade_no=${order.id}`
        : `weixin://wxpay/bizpayurl?pr=${order.id}`,
    amount: plan.amount,
    currency: 'cny',
  };
  if (price.currency === 'usd') answer.displayAmount = price.amount;
  return { ...answer, ...qrAnswerExtras };
});

route('GET', /^\/api\/referrals$/, (req) => {
  const { account } = authenticate(req);
  const invited = [...state.accounts.values()].filter((a) => a.referredBy === account.id);
  return {
    invitedCount: invited.length,
    rewardedCount: account.rewards.length,
    totalBonusDays: account.rewards.reduce((sum, r) => sum + r.bonusDays, 0),
    rewards: account.rewards,
  };
});

route('POST', /^\/api\/referrals\/bind$/, (req, body) => {
  const { account } = authenticate(req);
  const code = text(body.code).trim().toUpperCase();
  const inviter = [...state.accounts.values()].find((a) => a.referralCode === code);
  if (!inviter) refuse(404, messages.referralNotFound, 'referral_not_found');
  if (inviter === account) refuse(400, messages.referralOwn, 'referral_own');
  if (account.referredBy) refuse(409, messages.referralBound, 'referral_bound');
  account.referredBy = inviter.id;
  return { message: messages.referralLinked };
});

route('GET', /^\/api\/client\/nodes$/, (req) => {
  const { account } = authenticate(req);
  // Without service time the account gets the one free server.
  const nodes = remainingDays(account) > 0 ? SERVERS : SERVERS.slice(0, 1);
  return { nodes, defaultNodeId: nodes[0].id, maxDevices: maxDevices(account) };
});

route('POST', /^\/api\/client\/session\/start$/, (req) => {
  const { account, device } = authenticate(req);
  if (!device.online && onlineCount(account) >= maxDevices(account)) refuse(429, messages.deviceLimit, 'device_limit');
  device.online = true;
  return sessionInfo(account);
});

route('POST', /^\/api\/client\/session\/heartbeat$/, (req) => {
  const { account, device } = authenticate(req);
  if (!device.online) refuse(403, messages.sessionEnded, 'session_ended');
  return sessionInfo(account);
});

route('POST', /^\/api\/client\/session\/stop$/, (req) => {
  const { account, device } = authenticate(req);
  device.online = false;
  return sessionInfo(account);
});

// ---- HTTP plumbing ----

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.alloc(0)));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms | 0)));

function corsHeaders(req) {
  const origin = req.headers.origin;
  if (!origin || !allowedOrigins.has(origin)) return {};
  return {
    'access-control-allow-origin': origin,
    'access-control-allow-methods': 'GET, POST, DELETE, OPTIONS',
    'access-control-allow-headers': 'Content-Type, Authorization',
    'access-control-max-age': '600',
    vary: 'Origin',
  };
}

function send(req, res, status, body, headers = {}) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body ?? '', 'utf8');
  res.writeHead(status, { ...corsHeaders(req), 'content-length': String(buf.length), ...headers });
  res.end(buf);
}

function sendJson(req, res, status, value) {
  send(req, res, status, JSON.stringify(value), { 'content-type': 'application/json; charset=utf-8' });
}

function takeFault(method, pathname) {
  const i = faults.findIndex(
    (f) => f.path === pathname && (f.method ? f.method.toUpperCase() === method : method !== 'OPTIONS'),
  );
  if (i < 0) return null;
  const f = faults[i];
  if (typeof f.times === 'number') {
    f.times -= 1;
    if (f.times <= 0) faults.splice(i, 1);
  }
  return f;
}

async function serveApi(req, res, url, raw) {
  if (req.method === 'OPTIONS') return send(req, res, 204, '');
  if (url.pathname === DEMO_SUBSCRIPTION_PATH && req.method === 'GET') return sendDemoSubscription(req, res);
  const match = routes
    .map((r) => ({ r, m: r.method === req.method && r.pattern.exec(url.pathname) }))
    .find((x) => x.m);
  if (!match) {
    const known = routes.some((r) => r.pattern.test(url.pathname));
    return sendJson(req, res, known ? 405 : 404, { message: messages.notFound, error: known ? 'method_not_allowed' : 'not_found' });
  }
  let body = {};
  if (raw.length > 0) {
    try {
      body = JSON.parse(raw.toString('utf8'));
    } catch {
      return sendJson(req, res, 400, { message: messages.badRequest, error: 'bad_request' });
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      return sendJson(req, res, 400, { message: messages.badRequest, error: 'bad_request' });
    }
  }
  try {
    const answer = match.r.handler(req, body, match.m);
    if (answer === null) return send(req, res, 204, '');
    return sendJson(req, res, 200, answer);
  } catch (e) {
    if (e instanceof Refusal) return sendJson(req, res, e.status, { message: e.message, error: e.error });
    throw e;
  }
}

async function applyFault(f, req, res, url, raw) {
  if (f.close) return req.socket.destroy();
  if (f.hang) return; // never answers; the client's own time-out ends it
  if (f.delayMs) await sleep(f.delayMs);
  if (f.status === undefined && f.body === undefined) return serveApi(req, res, url, raw);
  const headers = { ...(f.headers || {}) };
  if (f.body !== undefined && typeof f.body !== 'string') {
    headers['content-type'] = headers['content-type'] || 'application/json';
    return send(req, res, f.status ?? 200, JSON.stringify(f.body), headers);
  }
  return send(req, res, f.status ?? 200, f.body ?? '', headers);
}

// ---- control interface ----

function publicState() {
  return {
    accounts: [...state.accounts.values()].map((a) => ({
      ...accountView(a, { revealCode: true }),
      devices: [...a.devices.values()],
      referredBy: a.referredBy,
    })),
    orders: [...state.orders.values()],
    sessions: state.tokens.size,
    allowedOrigins: [...allowedOrigins],
  };
}

async function control(req, res, url) {
  const p = url.pathname;
  const json = (status, value) => send(req, res, status, JSON.stringify(value), { 'content-type': 'application/json' });
  const readJson = async () => {
    const raw = (await readBody(req)).toString('utf8');
    return raw === '' ? {} : JSON.parse(raw);
  };
  try {
    if (p === '/__control/ping') return send(req, res, 200, 'ok\n');
    if (p === '/__control/faults') {
      if (req.method === 'DELETE') {
        faults = [];
        return json(200, { ok: true });
      }
      if (req.method === 'GET') return json(200, faults);
      if (req.method === 'POST') {
        const value = await readJson();
        const list = Array.isArray(value) ? value : [value];
        if (list.some((f) => !f || typeof f.path !== 'string' || !f.path.startsWith('/'))) {
          return json(400, { error: 'each fault needs a "path" beginning with "/"' });
        }
        // A newer fault for the same path comes first.
        faults = [...list, ...faults];
        return json(200, { ok: true });
      }
    }
    if (p === '/__control/log') {
      if (req.method === 'DELETE') {
        requestLog.length = 0;
        return json(200, { ok: true });
      }
      const only = url.searchParams.get('path');
      return json(200, only ? requestLog.filter((e) => e.pathname === only) : requestLog);
    }
    if (p === '/__control/outbox') {
      const to = url.searchParams.get('to');
      return json(200, to ? state.outbox.filter((m) => m.to.toLowerCase() === to.toLowerCase()) : state.outbox);
    }
    if (p === '/__control/state') {
      if (req.method === 'DELETE') {
        resetState();
        return json(200, { ok: true });
      }
      return json(200, publicState());
    }
    if (p === '/__control/accounts' && req.method === 'POST') {
      const fields = await readJson();
      const account = createAccount(fields);
      return json(200, { account: accountView(account, { revealCode: true }) });
    }
    const order = /^\/__control\/orders\/([^/]+)$/.exec(p);
    if (order && req.method === 'POST') {
      const found = state.orders.get(decodeURIComponent(order[1]));
      if (!found) return json(404, { error: 'no such order' });
      const { status } = await readJson();
      if (status !== 'paid' && status !== 'failed') return json(400, { error: 'status is "paid" or "failed"' });
      settleOrder(found, status);
      return json(200, { order: orderView(found) });
    }
    if (p === '/__control/qr-answer' && req.method === 'PUT') {
      const extras = await readJson();
      if (!extras || typeof extras !== 'object' || Array.isArray(extras)) return json(400, { error: 'an object of members' });
      qrAnswerExtras = extras;
      return json(200, { ok: true });
    }
    if (p === '/__control/plans' && req.method === 'PUT') {
      const list = await readJson();
      if (!Array.isArray(list)) return json(400, { error: 'a list of plans' });
      plans = list.map((plan) => ({ months: 1, ...plan }));
      return json(200, { ok: true });
    }
    if (p === '/__control/origins' && req.method === 'POST') {
      const { origin } = await readJson();
      if (typeof origin !== 'string' || origin === '') return json(400, { error: 'an "origin"' });
      allowedOrigins.add(origin);
      return json(200, { ok: true, allowedOrigins: [...allowedOrigins] });
    }
  } catch (e) {
    return json(400, { error: `bad control request: ${e.message}` });
  }
  return send(req, res, 404, 'unknown control path\n');
}

function handler(req, res) {
  let url;
  try {
    url = new URL(req.url, `http://${HOST}`);
  } catch {
    return send(req, res, 400, 'bad request\n');
  }
  const run = async () => {
    if (url.pathname.startsWith('/__control/')) return control(req, res, url);
    const raw = await readBody(req);
    let parsed = null;
    try {
      parsed = raw.length ? JSON.parse(raw.toString('utf8')) : null;
    } catch {
      parsed = null;
    }
    requestLog.push({
      method: req.method,
      path: req.url,
      pathname: url.pathname,
      origin: req.headers.origin || null,
      headers: req.headers,
      body: raw.toString('utf8'),
      json: parsed,
      time: Date.now(),
    });
    if (requestLog.length > MAX_LOG) requestLog.shift();
    const f = takeFault(req.method, url.pathname);
    if (f) return applyFault(f, req, res, url, raw);
    return serveApi(req, res, url, raw);
  };
  run().catch((e) => {
    if (!res.headersSent) send(req, res, 500, String((e && e.stack) || e));
    else req.socket.destroy();
  });
}

async function main() {
  const portArg = argValues('--port').pop();
  const port = portArg === undefined ? 0 : Number(portArg);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`--port ${portArg}: not a port number`);
  const server = http.createServer(handler);
  server.keepAliveTimeout = 2000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, HOST, resolve);
  });
  const bound = server.address().port;
  process.stdout.write(JSON.stringify({ port: bound, url: `http://${HOST}:${bound}`, pid: process.pid }) + '\n');
  const stop = () => process.exit(0);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  process.stderr.write(`fake account service: ${(e && e.stack) || e}\n`);
  process.exit(1);
});
