// The account flows over a scripted service and bridge, with fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, type Account, type AuthResult, type BillingPlan, type NodeList } from '../../api/client';
import type { TikoBridge } from '../../bridge/tiko';
import type { LanguageCode } from '../../i18n/languages';
import { createRootStore, type RootStore } from '../../state/rootStore';
import type { AccountApi, AccountDeps } from './context';
import { accountLinkOf } from './accountLink';
import { createAccountFlows, type AccountFlows } from './flows';

const account = (fields: Partial<Account> = {}): Account => ({
  id: 'acct_0123456789abcdef',
  isGuest: false,
  username: 'kavro_demo',
  emailVerified: false,
  hasPassword: true,
  remainingDays: 0,
  referralBound: false,
  ...fields,
});

const guest = (token = 'guest-token'): AuthResult => ({ token, account: account({ isGuest: true, username: undefined, hasPassword: false }) });
const server = (id: string) => ({ id, name: id });

const stripePlan = (period: string, fields: Partial<BillingPlan> = {}): BillingPlan => ({
  id: `v2_${period}`,
  currency: 'cny',
  amount: 3000,
  usdAmount: 499,
  available: true,
  paymentProvider: 'stripe',
  paymentMethods: ['card', 'alipay', 'wechat_pay'],
  label: 'KavroPlus 1 个月会员',
  ...fields,
});

type Fn = ReturnType<typeof vi.fn>;

interface Harness {
  root: RootStore;
  flows: AccountFlows;
  api: Record<keyof AccountApi, Fn>;
  bridge: { stored: string | null; getSession: Fn; setSession: Fn; clearSession: Fn; disconnect: Fn; openCheckout: Fn };
  deps: AccountDeps & { prompt: Fn; confirm: Fn; writeClipboard: Fn; drawQr: Fn };
  focus(): void;
}

let current: Harness | null = null;

function setUp(options: { language?: LanguageCode; stored?: string | null } = {}): Harness {
  const root = createRootStore({ language: options.language ?? 'zh' });
  const bridge = {
    stored: options.stored ?? null,
    getSession: vi.fn(async () => bridge.stored),
    setSession: vi.fn(async (token: string) => {
      bridge.stored = token;
    }),
    clearSession: vi.fn(async () => {
      bridge.stored = null;
    }),
    disconnect: vi.fn(async () => ({ ok: true })),
    openCheckout: vi.fn(async () => null),
  };
  const api = {
    createGuest: vi.fn(async () => guest()),
    account: vi.fn(async () => ({ account: account() })),
    registerDevice: vi.fn(async () => null),
    plans: vi.fn(async () => ({ plans: [] as BillingPlan[] })),
    orders: vi.fn(async () => ({ orders: [] })),
    nodes: vi.fn(async (): Promise<NodeList> => ({ nodes: [server('hk'), server('jp')], defaultNodeId: 'hk' })),
    heartbeatVpnSession: vi.fn(async () => ({ maxDevices: 5, onlineDevices: 1 })),
    stopVpnSession: vi.fn(async () => null),
    logoutDevice: vi.fn(async () => null),
    revealActivationCode: vi.fn(async () => ({ activationCode: 'KAVR-AAAA-BBBB-CCCC' })),
    deleteAccount: vi.fn(async () => null),
    devices: vi.fn(async () => ({ devices: [], maxDevices: 5, onlineCount: 0 })),
    revokeDevice: vi.fn(async () => null),
    referrals: vi.fn(async () => ({ invitedCount: 0, rewardedCount: 0, totalBonusDays: 0, rewards: [] })),
    createCheckout: vi.fn(async () => ({ checkoutUrl: 'https://checkout.stripe.com/c/pay/x' })),
    createQrPayment: vi.fn(async () => ({ orderId: 'ord_1', qrPayload: 'weixin://pay/1', amount: 3000, currency: 'cny' })),
    order: vi.fn(async () => ({ order: { status: 'pending' } })),
    login: vi.fn(async () => ({ token: 'user-token', account: account() })),
    startVpnSession: vi.fn(async () => ({ maxDevices: 8, onlineDevices: 2 })),
  } as unknown as Record<keyof AccountApi, Fn>;
  const focusListeners = new Set<() => void>();
  const deps = {
    bridge: () => bridge as unknown as TikoBridge,
    api: api as unknown as AccountApi,
    device: { userAgent: 'X11; Linux x86_64', maxTouchPoints: 0, randomUUID: () => '00000000-0000-4000-8000-000000000000' },
    timers: { set: (cb: () => void, ms: number) => setTimeout(cb, ms), clear: (h: unknown) => clearTimeout(h as never) },
    prompt: vi.fn(() => null),
    confirm: vi.fn(() => true),
    writeClipboard: vi.fn(async () => {}),
    drawQr: vi.fn(async (payload: string) => `data:image/png;base64,${payload.length}`),
    events: {
      onFocus(listener: () => void) {
        focusListeners.add(listener);
        return () => void focusListeners.delete(listener);
      },
      onVisibility: () => () => {},
    },
  };
  const flows = createAccountFlows(root, deps as unknown as AccountDeps);
  current = { root, flows, api, bridge: bridge as unknown as Harness["bridge"], deps: deps as Harness['deps'], focus: () => focusListeners.forEach((l) => l()) };
  return current;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  current?.flows.dispose();
  current?.root.dispose();
  current = null;
  vi.useRealTimers();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('start-up and guests', () => {
  it('start-up, connect and payment asking for a guest at once create one guest', async () => {
    const h = setUp();
    const boot = h.flows.bootstrapAccount();
    const a = h.flows.tokenForFlow();
    const b = h.flows.ensureGuestSession();
    await boot;
    expect(await a).toBe('guest-token');
    expect((await b).token).toBe('guest-token');
    expect(h.api.createGuest).toHaveBeenCalledTimes(1);
    expect(h.root.getState().notice).toBe('已为你分配游客 ID。');
  });

  it('a stored token refused with 401 is cleared and a guest created with the notice', async () => {
    const h = setUp({ stored: 'old', language: 'en' });
    h.api.account.mockRejectedValueOnce(new ApiError(401, '登录状态已失效，请重新登录。'));
    await h.flows.bootstrapAccount();
    expect(h.bridge.clearSession).toHaveBeenCalledTimes(1);
    expect(h.flows.store.getState().token).toBe('guest-token');
    expect(h.bridge.stored).toBe('guest-token');
    expect(h.root.getState().notice).toBe('Guest ID assigned.');
  });

  it('a stored token and no network: the network text, no guest, the token stays for the next flow', async () => {
    const h = setUp({ stored: 'kept' });
    h.api.account.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await h.flows.bootstrapAccount();
    expect(h.root.getState().error).toBe('Failed to fetch');
    expect(h.api.createGuest).not.toHaveBeenCalled();
    expect(h.bridge.clearSession).not.toHaveBeenCalled();
    expect(await h.flows.tokenForFlow()).toBe('kept');
  });

  it('a restored session registers the device and re-reads the account, without a notice', async () => {
    const h = setUp({ stored: 'kept' });
    h.api.account.mockResolvedValueOnce({ account: account() }).mockResolvedValueOnce({ account: account({ remainingDays: 9 }) });
    await h.flows.bootstrapAccount();
    expect(h.api.registerDevice).toHaveBeenCalledWith('kept', expect.objectContaining({ platform: 'linux' }));
    expect(h.flows.store.getState().account?.remainingDays).toBe(9);
    expect(h.root.getState().notice).toBe('');
  });
});

describe('server list', () => {
  it('keeps an imported or automatic selection, else moves to the default or to automatic', async () => {
    const h = setUp();
    const cases: [string, NodeList, string][] = [
      ['direct:abc', { nodes: [server('hk')], defaultNodeId: 'hk' }, 'direct:abc'],
      ['', { nodes: [server('hk')], defaultNodeId: 'hk' }, ''],
      ['jp', { nodes: [server('jp')], defaultNodeId: 'hk' }, 'jp'],
      ['gone', { nodes: [server('hk')], defaultNodeId: 'hk' }, 'hk'],
      ['gone', { nodes: [server('hk')] }, ''],
    ];
    for (const [selected, list, after] of cases) {
      h.root.update({ selectedRoute: selected });
      h.flows.applyNodeList(list);
      expect(h.root.getState().selectedRoute).toBe(after);
    }
  });

  it('an empty first list is fetched again at 2200 ms and, while still empty, at 6500 ms', async () => {
    const h = setUp();
    h.api.nodes.mockResolvedValue({ nodes: [] });
    await h.flows.applySession({ token: 't', account: account({ remainingDays: 30 }) });
    const calls = () => h.api.nodes.mock.calls.length;
    const first = calls();
    await vi.advanceTimersByTimeAsync(2199);
    expect(calls()).toBe(first);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls()).toBe(first + 1);
    await vi.advanceTimersByTimeAsync(4300);
    expect(calls()).toBe(first + 2);
  });

  it('a one-server first list schedules the re-fetches, which then do nothing', async () => {
    const h = setUp();
    h.api.nodes.mockResolvedValue({ nodes: [server('hk')] });
    await h.flows.applySession({ token: 't', account: account({ remainingDays: 30 }) });
    const first = h.api.nodes.mock.calls.length;
    await vi.advanceTimersByTimeAsync(7000);
    expect(h.api.nodes.mock.calls.length).toBe(first);
  });

  it('shares one request per token', async () => {
    const h = setUp();
    h.flows.store.update({ token: 't' });
    const [a, b] = await Promise.all([h.flows.refreshAccountNodes('t'), h.flows.refreshAccountNodes()]);
    expect(a).toBe(b);
    expect(h.api.nodes).toHaveBeenCalledTimes(1);
  });
});

describe('heartbeat', () => {
  async function connected(h: Harness, route: string) {
    await h.flows.applySession({ token: 't', account: account() }, '');
    h.root.update({ connected: true, phase: 'connected', wanted: true, selectedRoute: route });
  }

  it('beats every 30 s on the automatic choice and none through an imported server', async () => {
    const h = setUp();
    await connected(h, '');
    await vi.advanceTimersByTimeAsync(29999);
    expect(h.api.heartbeatVpnSession).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(h.api.heartbeatVpnSession).toHaveBeenCalledWith('t', 30);
    await vi.advanceTimersByTimeAsync(30000);
    expect(h.api.heartbeatVpnSession).toHaveBeenCalledTimes(2);
    h.root.update({ selectedRoute: 'direct:x' });
    await vi.advanceTimersByTimeAsync(90000);
    expect(h.api.heartbeatVpnSession).toHaveBeenCalledTimes(2);
  });

  it('429 ends the connection with the service\'s sentence and keeps the account', async () => {
    const h = setUp();
    await connected(h, 'hk');
    h.api.heartbeatVpnSession.mockRejectedValueOnce(new ApiError(429, '在线设备数量已达上限，请先在其他设备断开。'));
    await vi.advanceTimersByTimeAsync(30000);
    expect(h.bridge.disconnect).toHaveBeenCalled();
    expect(h.root.getState()).toMatchObject({ connected: false, wanted: false, phase: 'idle', error: '在线设备数量已达上限，请先在其他设备断开。' });
    expect(h.flows.store.getState().token).toBe('t');
    expect(h.bridge.clearSession).not.toHaveBeenCalled();
  });

  it('401 also signs the page out without creating a guest', async () => {
    const h = setUp();
    await connected(h, 'hk');
    h.api.heartbeatVpnSession.mockRejectedValueOnce(new ApiError(401, 'x'));
    await vi.advanceTimersByTimeAsync(30000);
    expect(h.flows.store.getState()).toMatchObject({ token: null, account: null });
    expect(h.bridge.clearSession).toHaveBeenCalled();
    expect(h.api.createGuest).not.toHaveBeenCalled();
  });

  it('other failures are ignored and the next beat follows', async () => {
    const h = setUp();
    await connected(h, 'hk');
    h.api.heartbeatVpnSession.mockRejectedValueOnce(new ApiError(500, 'x'));
    await vi.advanceTimersByTimeAsync(60000);
    expect(h.api.heartbeatVpnSession).toHaveBeenCalledTimes(2);
    expect(h.root.getState().connected).toBe(true);
  });
});

describe('login code and deletion', () => {
  it.each([
    ['a guest', account({ isGuest: true, activationCode: 'KAVR-••••-••••-CCCC', activationCodeMasked: true })],
    ['an account without a password', account({ hasPassword: false, activationCode: 'KAVR-••••-••••-CCCC', activationCodeMasked: true })],
  ])('revealing the code of %s asks for no password', async (_name, acct) => {
    const h = setUp();
    h.flows.store.update({ token: 't', account: acct });
    expect(await h.flows.revealLoginCode()).toBe('KAVR-AAAA-BBBB-CCCC');
    expect(h.deps.prompt).not.toHaveBeenCalled();
    expect(h.api.revealActivationCode).toHaveBeenCalledWith('t', undefined);
  });

  it('an unmasked code is shown and copied without a request', async () => {
    const h = setUp();
    h.flows.store.update({ token: 't', account: account({ activationCode: 'KAVR-AAAA-BBBB-CCCC' }) });
    await h.flows.toggleLoginCode();
    await h.flows.copyLoginCode();
    expect(h.flows.store.getState()).toMatchObject({ loginCodeShown: true, loginCodeCopied: true });
    expect(h.deps.writeClipboard).toHaveBeenCalledWith('KAVR-AAAA-BBBB-CCCC');
    expect(h.api.revealActivationCode).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.flows.store.getState().loginCodeCopied).toBe(false);
  });

  it('a masked code of an account with a password needs the prompt; a cancelled prompt sends nothing', async () => {
    const h = setUp();
    h.flows.store.update({ token: 't', account: account({ activationCode: 'KAVR-••••-••••-CCCC', activationCodeMasked: true }) });
    expect(await h.flows.revealLoginCode()).toBeNull();
    expect(h.api.revealActivationCode).not.toHaveBeenCalled();
    h.deps.prompt.mockReturnValueOnce('pw123456');
    expect(await h.flows.revealLoginCode()).toBe('KAVR-AAAA-BBBB-CCCC');
    expect(h.api.revealActivationCode).toHaveBeenCalledWith('t', 'pw123456');
    expect(h.flows.store.getState().account).toMatchObject({ activationCode: 'KAVR-AAAA-BBBB-CCCC', activationCodeMasked: false });
  });

  it('copying a masked code asks for the clipboard at the click, before the prompt, and gives it the revealed code', async () => {
    const h = setUp();
    h.flows.store.update({ token: 't', account: account({ activationCode: 'KAVR-••••-••••-CCCC', activationCodeMasked: true }) });
    const order: string[] = [];
    let given: Promise<string> | string | undefined;
    h.deps.writeClipboard.mockImplementation(async (text: Promise<string> | string) => {
      order.push('clipboard');
      given = text;
      await text;
    });
    h.deps.prompt.mockImplementation(() => (order.push('prompt'), 'pw123456'));
    await h.flows.copyLoginCode();
    expect(order).toEqual(['clipboard', 'prompt']);
    expect(await given).toBe('KAVR-AAAA-BBBB-CCCC');
    expect(h.flows.store.getState().loginCodeCopied).toBe(true);

    // A cancelled prompt leaves the clipboard as it was and shows nothing.
    h.flows.store.update({ account: account({ activationCode: 'KAVR-••••-••••-CCCC', activationCodeMasked: true }), loginCodeCopied: false });
    h.deps.prompt.mockImplementation(() => null);
    await h.flows.copyLoginCode();
    await expect(given).rejects.toThrow();
    expect(h.flows.store.getState().loginCodeCopied).toBe(false);
    expect(h.root.getState().notice).toBe('');
  });

  it('deleting a guest sends confirmDelete and leaves no token and no new guest', async () => {
    const h = setUp();
    await h.flows.applySession(guest(), '');
    h.root.update({ connected: true, phase: 'connected' });
    h.flows.store.update({ deletionOpen: true });
    await h.flows.submitAccountDeletion();
    expect(h.api.deleteAccount).toHaveBeenCalledWith('guest-token', { confirmDelete: true });
    expect(h.flows.store.getState()).toMatchObject({ token: null, account: null, deletionOpen: false, authView: 'login' });
    expect(h.root.getState()).toMatchObject({ connected: false, phase: 'idle', currentPage: 'account-details' });
    expect(h.bridge.disconnect).toHaveBeenCalled();
    expect(h.bridge.stored).toBeNull();
    expect(h.api.createGuest).toHaveBeenCalledTimes(0);
  });

  it('a refused deletion keeps the dialog open with the service\'s sentence', async () => {
    const h = setUp();
    h.flows.store.update({ token: 't', account: account(), deletionOpen: true, deletionPassword: 'wrong' });
    h.api.deleteAccount.mockRejectedValueOnce(new ApiError(403, '当前密码不正确。'));
    await h.flows.submitAccountDeletion();
    expect(h.api.deleteAccount).toHaveBeenCalledWith('t', { password: 'wrong' });
    expect(h.flows.store.getState()).toMatchObject({ deletionOpen: true, deleting: false, token: 't' });
    expect(h.root.getState().error).toBe('当前密码不正确。');
  });
});

describe('sign-out', () => {
  it('stops the session, signs the device out and continues as a new guest', async () => {
    const h = setUp();
    await h.flows.applySession({ token: 'user', account: account() }, '');
    h.root.update({ connected: true, phase: 'connected', importedServers: [{ id: 'direct:1', name: 'a', region: '' }], currentPage: 'account' });
    await h.flows.signOut();
    expect(h.api.stopVpnSession).toHaveBeenCalledWith('user');
    expect(h.api.logoutDevice).toHaveBeenCalledWith('user');
    expect(h.root.getState()).toMatchObject({ connected: false, busyGuard: false, currentPage: 'connection', selectedRoute: 'direct:1', notice: '已退出登录，已为你切换回游客模式。' });
    expect(h.flows.store.getState().token).toBe('guest-token');
  });

  it('does nothing while a route test runs', async () => {
    const h = setUp();
    h.root.update({ testing: true });
    await h.flows.signOut();
    expect(h.bridge.disconnect).not.toHaveBeenCalled();
  });
});

describe('devices and invitations', () => {
  it('without a token the device page leads to account details and sends nothing', async () => {
    const h = setUp({ language: 'zh' });
    await h.flows.openDeviceList();
    expect(h.root.getState()).toMatchObject({ currentPage: 'account-details', notice: '登录后可以查看账户设备。' });
    expect(h.api.devices).not.toHaveBeenCalled();
  });

  it('removing a device recounts the online ones from the rest of the list', async () => {
    const h = setUp();
    h.flows.store.update({ token: 't' });
    const entry = (id: string, isOnline: boolean, isCurrent = false) => ({ id, name: id, platform: 'linux', isOnline, isCurrent, lastSeenAt: '' });
    h.api.devices.mockResolvedValueOnce({ devices: [entry('me', true, true), entry('a', true), entry('b', false)], maxDevices: 3, onlineCount: 2 });
    await h.flows.openDeviceList();
    expect(h.flows.store.getState()).toMatchObject({ deviceLimit: 3, devicesOnline: 2 });
    await h.flows.revokeOtherDevice(h.flows.store.getState().deviceList[1]);
    expect(h.flows.store.getState().devicesOnline).toBe(1);
    expect(h.flows.store.getState().deviceList.map((d) => d.id)).toEqual(['me', 'b']);
    await h.flows.revokeOtherDevice(h.flows.store.getState().deviceList[0]);
    expect(h.api.revokeDevice).toHaveBeenCalledTimes(1);
  });

  it('a failed referral load shows the Chinese fallback in English too', async () => {
    const h = setUp({ language: 'en' });
    h.flows.store.update({ token: 't' });
    h.api.referrals.mockRejectedValueOnce(new ApiError(500, ''));
    h.root.update({ currentPage: 'referrals' });
    await settle();
    expect(h.root.getState().error).toBe('');
    h.api.referrals.mockRejectedValueOnce({});
    h.root.update({ currentPage: 'account' });
    h.root.update({ currentPage: 'referrals' });
    await settle();
    expect(h.root.getState().error).toBe('推荐信息暂时无法加载。');
  });

  it('a refused clipboard shows the invite code itself', async () => {
    const h = setUp({ language: 'en' });
    h.flows.store.update({ token: 't', account: account({ referralCode: 'ABCDE12345' }) });
    h.deps.writeClipboard.mockRejectedValueOnce(new Error('denied'));
    await h.flows.copyInviteMessage();
    expect(h.root.getState().notice).toBe('Your invite code is: ABCDE12345');
  });

  it.each([
    ['abcde12345xyz', 'ABCDE12345'],
    ['ßßßßa\u{1F680}', 'SSSSSSSSA'], // upper-cased to 11 units: the cut would fall inside the emoji
    ['ßßßßab\u{1F680}', 'SSSSSSSSAB'],
  ])('the invite code field keeps %j as %j', (typed, kept) => {
    const h = setUp();
    h.flows.setInviteCode(typed);
    expect(h.flows.store.getState().inviteCode).toBe(kept);
  });
});

describe('payment', () => {
  async function signedIn(language: LanguageCode, plans: BillingPlan[]) {
    const h = setUp({ language });
    h.api.plans.mockResolvedValue({ plans });
    await h.flows.applySession({ token: 't', account: account() }, '');
    await settle();
    return h;
  }

  it('in English a card payment opens the checkout with the USD amount', async () => {
    const h = await signedIn('en', [stripePlan('monthly')]);
    expect(h.flows.store.getState().method).toBe('card');
    await h.flows.startPayment();
    expect(h.api.createCheckout).toHaveBeenCalledWith('t', 'v2_monthly', 499, 'usd', 'card', 'en');
    expect(h.bridge.openCheckout).toHaveBeenCalledWith('https://checkout.stripe.com/c/pay/x');
    expect(h.flows.store.getState()).toMatchObject({ checkoutOpened: true, formBusy: false });
  });

  it('in English an Alipay payment is a QR code in dollars with the settlement in yuan', async () => {
    const h = await signedIn('en', [stripePlan('monthly')]);
    h.flows.store.update({ method: 'alipay' });
    h.api.createQrPayment.mockResolvedValueOnce({ orderId: 'ord_9', qrPayload: 'https://alipay.test/x', amount: 3000, currency: 'cny', displayAmount: 499 });
    await h.flows.startPayment();
    expect(h.api.createQrPayment).toHaveBeenCalledWith('t', 'v2_monthly', 499, 'usd', 'alipay', 'en');
    expect(h.deps.drawQr).toHaveBeenCalledWith('https://alipay.test/x');
    expect(h.flows.store.getState().payment).toMatchObject({
      orderId: 'ord_9',
      amount: 499,
      currency: 'usd',
      settledCny: 3000,
      redirectUrl: 'https://alipay.test/x',
      label: 'KavroPlus 1-Month Membership',
      status: 'pending',
      open: true,
    });
  });

  it('in Chinese a plan of another provider goes to the checkout without a method', async () => {
    const h = await signedIn('zh', [stripePlan('monthly', { paymentProvider: 'other', paymentMethods: [] })]);
    await h.flows.startPayment();
    expect(h.api.createCheckout).toHaveBeenCalledWith('t', 'v2_monthly', 3000, 'cny', undefined, 'zh');
  });

  it('a changed price creates no order and replaces the plan list', async () => {
    const h = await signedIn('zh', [stripePlan('monthly')]);
    h.api.plans.mockResolvedValueOnce({ plans: [stripePlan('monthly', { amount: 3500 })] });
    await h.flows.startPayment();
    expect(h.api.createQrPayment).not.toHaveBeenCalled();
    expect(h.api.createCheckout).not.toHaveBeenCalled();
    expect(h.root.getState().plans[0].amount).toBe(3500);
    expect(h.root.getState().error).toBe('套餐价格或支付服务暂不可用，请稍后重试。');
  });

  it('a poll that finds the order paid while the refresh fails polls again 2500 ms later', async () => {
    const h = await signedIn('zh', [stripePlan('monthly')]);
    await h.flows.startPayment();
    expect(h.flows.store.getState().payment?.status).toBe('pending');
    h.api.order.mockResolvedValue({ order: { status: 'paid' } });
    h.api.account.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await vi.advanceTimersByTimeAsync(1800);
    expect(h.api.order).toHaveBeenCalledTimes(1);
    expect(h.flows.store.getState().payment?.status).toBe('pending');
    await vi.advanceTimersByTimeAsync(2500);
    expect(h.api.order).toHaveBeenCalledTimes(2);
    expect(h.flows.store.getState().payment?.status).toBe('paid');
    expect(h.root.getState().notice).toBe('支付成功，KAVRO 会员已自动开通。');
  });

  it('closing the dialog keeps polling; focus polls at once', async () => {
    const h = await signedIn('zh', [stripePlan('monthly')]);
    await h.flows.startPayment();
    h.flows.closePaymentDialog();
    await vi.advanceTimersByTimeAsync(1800);
    expect(h.api.order).toHaveBeenCalledTimes(1);
    h.focus();
    await settle();
    expect(h.api.order).toHaveBeenCalledTimes(2);
    h.api.order.mockResolvedValueOnce({ order: { status: 'failed' } });
    await vi.advanceTimersByTimeAsync(2500);
    expect(h.flows.store.getState().payment).toMatchObject({ status: 'failed', open: false });
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.api.order).toHaveBeenCalledTimes(3);
  });

  it.each([
    // [days before, days after, checkout opened, the QR order's status (none: no QR payment), notice, checkout opened after]
    [0, 30, true, null, 'Payment confirmed! 30 days remaining.', false],
    [30, 60, true, null, 'Payment confirmed! 60 days remaining.', false],
    [30, 30, true, null, 'Account refreshed. Recent payments usually confirm within a few seconds.', true],
    [30, 30, false, null, 'Account refreshed. Recent payments usually confirm within a few seconds.', false],
    [0, 0, true, null, 'Account refreshed. Recent payments usually confirm within a few seconds.', true],
    [30, 29, true, null, 'Account refreshed. Recent payments usually confirm within a few seconds.', true],
    [30, 30, false, 'pending', 'Account refreshed. Recent payments usually confirm within a few seconds.', false],
    [30, 30, false, 'failed', 'Account refreshed. Recent payments usually confirm within a few seconds.', false],
    [30, 30, false, 'paid', 'Payment confirmed! Membership and global routes are now active.', false],
  ] as const)(
    'the manual check with %j days before and %j after, checkout opened %j, QR order %j: %j',
    async (before, after, opened, orderStatus, notice, openedAfter) => {
      const h = setUp({ language: 'en' });
      h.api.plans.mockResolvedValue({ plans: [stripePlan('monthly')] });
      h.api.account.mockResolvedValue({ account: account({ remainingDays: before }) });
      await h.flows.applySession({ token: 't', account: account({ remainingDays: before }) }, '');
      await settle();
      if (orderStatus) {
        h.flows.store.update({ method: 'wechat_pay' });
        await h.flows.startPayment();
        expect(h.flows.store.getState().payment?.status).toBe('pending');
        h.api.order.mockResolvedValue({ order: { status: orderStatus } });
      }
      h.flows.store.update({ checkoutOpened: opened });
      h.api.account.mockResolvedValue({ account: account({ remainingDays: after }) });
      await h.flows.checkPaymentNow();
      expect(h.root.getState()).toMatchObject({ notice, error: '' });
      expect(h.flows.store.getState()).toMatchObject({ checkoutOpened: openedAfter, checkingPayment: false });
      if (orderStatus) expect(h.flows.store.getState().payment?.status).toBe(orderStatus === 'paid' ? 'paid' : 'pending');
    },
  );

  it.each([
    ['an inline PNG', { qrImageDataUrl: 'data:image/png;base64,AAAA' }, 'data:image/png;base64,AAAA'],
    ['an inline image in capitals', { qrImageDataUrl: 'DATA:image/gif;base64,AAAA' }, 'DATA:image/gif;base64,AAAA'],
    ['an https image address', { qrImageUrl: 'https://pay.example.com/qr/1.png' }, 'https://pay.example.com/qr/1.png'],
    ['an inline image in the address member', { qrImageUrl: 'data:image/svg+xml,%3Csvg%3E' }, 'data:image/svg+xml,%3Csvg%3E'],
    ['the inline image before the address', { qrImageDataUrl: 'data:image/png;base64,B', qrImageUrl: 'https://a.example.com/q.png' }, 'data:image/png;base64,B'],
    ['an address when the inline image is not one', { qrImageDataUrl: 'data:text/html,<b>x</b>', qrImageUrl: 'https://a.example.com/q.png' }, 'https://a.example.com/q.png'],
    ['a plain http address', { qrImageUrl: 'http://pay.example.com/qr/1.png' }, null],
    ['a script address', { qrImageUrl: 'javascript:alert(1)' }, null],
    ['an inline page', { qrImageUrl: 'data:text/html,<script>alert(1)</script>' }, null],
    ['a file address', { qrImageUrl: 'file:///etc/passwd' }, null],
    ['a relative address', { qrImageUrl: '/qr/1.png' }, null],
    ['an https address in the inline member', { qrImageDataUrl: 'https://a.example.com/q.png' }, null],
    ['an address that is no text', { qrImageUrl: 42 }, null],
    ['nothing', {}, null],
  ])('the QR image from the service: %s', async (_what, fields, shown) => {
    const h = await signedIn('zh', [stripePlan('monthly')]);
    h.flows.store.update({ method: 'alipay' });
    h.api.createQrPayment.mockResolvedValueOnce({ orderId: 'ord_2', qrPayload: 'https://qr.alipay.com/x', amount: 3000, currency: 'cny', ...fields });
    await h.flows.startPayment();
    const image = h.flows.store.getState().payment?.image;
    if (shown === null) {
      expect(h.deps.drawQr).toHaveBeenCalledWith('https://qr.alipay.com/x');
      expect(image).toBe('data:image/png;base64,23');
    } else {
      expect(h.deps.drawQr).not.toHaveBeenCalled();
      expect(image).toBe(shown);
    }
  });

  it('the manual check reports the days once the membership has grown', async () => {
    const h = await signedIn('en', [stripePlan('monthly')]);
    h.flows.store.update({ checkoutOpened: true });
    h.api.account.mockResolvedValueOnce({ account: account({ remainingDays: 30 }) });
    await h.flows.checkPaymentNow();
    expect(h.root.getState().notice).toBe('Payment confirmed! 30 days remaining.');
    expect(h.flows.store.getState().checkoutOpened).toBe(false);
  });
});

describe('the link of the connection screens', () => {
  it('adopts the counts of a session start and never fails a stop', async () => {
    const h = setUp();
    const link = accountLinkOf(h.flows);
    await link.startVpnSession('t');
    expect(h.flows.store.getState()).toMatchObject({ deviceLimit: 8, devicesOnline: 2 });
    h.api.stopVpnSession.mockRejectedValueOnce(new ApiError(500, 'x'));
    await expect(link.stopVpnSession('t')).resolves.toBeUndefined();
  });

  it('prepares the account-details views the settings page asks for', () => {
    const h = setUp();
    const link = accountLinkOf(h.flows);
    h.flows.store.update({ guestView: 'profile' });
    link.prepareAccountDetails({ view: 'forgot', email: 'a@b.test' });
    expect(h.flows.store.getState()).toMatchObject({ authView: 'forgot', guestView: 'profile', fields: expect.objectContaining({ email: 'a@b.test' }) });
    link.prepareAccountDetails({ view: 'login', guestSignIn: true });
    expect(h.flows.store.getState()).toMatchObject({ authView: 'login', guestView: 'signin' });
  });
});
