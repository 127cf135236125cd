import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createConnectionController, type ConnectionController } from './controller';
import { deferred, fakeDeps, type FakeSetup } from './fakeDeps';
import { SMART_SPLIT_STORAGE_KEY } from '../state/rootStore';
import { shownRoute } from './stageModel';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const IMPORTED = [
  { id: 'direct:a', name: 'Tokyo A', region: 'JP' },
  { id: 'direct:b', name: 'Ohio B', region: 'US' },
];
const OK = { ok: true, message: 'VPN 已连接。', mode: 'tun' };

function setup(options: FakeSetup & { connected?: boolean } = {}) {
  const t = fakeDeps({ ...options, handlers: { disconnect: { ok: true }, get_vpn_status: undefined, ...options.handlers } });
  t.store.update({ importedServers: IMPORTED, selectedRoute: 'direct:a' });
  if (options.connected) t.store.update({ connected: true, wanted: true, phase: 'connected' });
  const controller = createConnectionController(t.deps);
  return { ...t, controller };
}

// The program's answers to a rebuild: its status is `status()`, but between the page's own
// disconnect and its connect nothing runs.
function rebuilding(status: () => object) {
  let down = false;
  return {
    get_vpn_status: () => (down ? { connected: false, mode: null } : status()),
    disconnect: () => {
      down = true;
      return { ok: true };
    },
    connect: () => {
      down = false;
      return { ...OK, mode: 'proxy' };
    },
  };
}

// The controller started: the start-up sequence run and the timers going.
const started = (options: FakeSetup & { connected?: boolean } = {}) => {
  const t = setup({
    ...options,
    handlers: {
      get_subscription: { configured: false, url: null, host: '', updatedAt: null, nodes: [], traffic: null, expireAt: null },
      get_startup_enabled: false,
      get_tunnel_mode: { preferredMode: 'tun', activeMode: null },
      get_adblock_settings: { enabled: false, allowlist: [], ruleCount: 7 },
      ...options.handlers,
    },
  });
  const stop = t.controller.start();
  return { ...t, stop };
};

const phases = (store: { subscribe(l: () => void): () => void; getState(): { phase: string } }) => {
  const seen: string[] = [];
  let last = store.getState().phase;
  store.subscribe(() => {
    const p = store.getState().phase;
    if (p !== last) seen.push(p);
    last = p;
  });
  return seen;
};

describe('toggleConnection', () => {
  it('connects to the selected imported server, takes the mode and starts the elapsed time at 0', async () => {
    const t = setup({ handlers: { connect: { ...OK, mode: 'proxy' } } });
    await t.controller.toggleConnection();
    expect(t.fake.named('connect')).toEqual([['direct:a', true, null, []]]);
    expect(t.store.getState()).toMatchObject({
      phase: 'connected',
      connected: true,
      wanted: true,
      busy: false,
      busyGuard: false,
      tunnelMode: 'proxy',
      elapsedSeconds: 0,
      notice: '',
    });
    expect(t.account.log).toEqual([]);
  });

  it('a second press while connecting cancels, holding "canceling" for at least 420 ms', async () => {
    const pending = deferred<unknown>();
    const t = setup({ handlers: { connect: () => pending.promise } });
    const seen = phases(t.store);
    void t.controller.toggleConnection();
    await vi.advanceTimersByTimeAsync(0);
    void t.controller.toggleConnection();
    await vi.advanceTimersByTimeAsync(419);
    expect(t.store.getState().phase).toBe('canceling');
    await vi.advanceTimersByTimeAsync(1);
    expect(t.store.getState()).toMatchObject({ phase: 'idle', busy: false, busyGuard: false, actionLabel: '已取消连接' });
    // The superseded answer changes nothing.
    pending.resolve({ ok: false, cancelled: true, message: '已取消连接。' });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState()).toMatchObject({ phase: 'idle', error: '' });
    expect(seen).toEqual(['connecting', 'canceling', 'idle']);
    await vi.advanceTimersByTimeAsync(1800);
    expect(t.store.getState().actionLabel).toBe('');
  });

  it('an answer after a cancel stops the VPN session started for the account server', async () => {
    const pending = deferred<unknown>();
    const t = setup({
      account: { token: 'tok', accountServers: [{ id: 'acc-1', name: 'Member 1' }] },
      handlers: { connect: () => pending.promise },
    });
    t.store.update({ importedServers: [], selectedRoute: 'acc-1' });
    void t.controller.toggleConnection();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.account.log).toEqual(['start:tok']);
    void t.controller.toggleConnection();
    await vi.advanceTimersByTimeAsync(420);
    pending.resolve(OK);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.account.log).toEqual(['start:tok', 'stop:tok', 'stop:tok']);
    expect(t.store.getState()).toMatchObject({ phase: 'idle', connected: false });
  });

  it('a failed connection while the engine in fact runs ends connected, with the failure text', async () => {
    const t = setup({ handlers: { connect: { ok: false, message: '引擎启动超时。' }, get_vpn_status: { connected: true, mode: 'tun' } } });
    await t.controller.toggleConnection();
    expect(t.store.getState()).toMatchObject({ phase: 'connected', connected: true, wanted: true, error: '引擎启动超时。' });
  });

  it.each([
    ['a rejected connect', () => Promise.reject('找不到线路。'), '找不到线路。'],
    ['a rejection without text', () => Promise.reject(undefined), '暂时无法建立连接。'],
  ])('%s while the engine is stopped fails with its text', async (_name, connect, error) => {
    const t = setup({ handlers: { connect, get_vpn_status: () => Promise.reject('x') } });
    await t.controller.toggleConnection();
    expect(t.store.getState()).toMatchObject({ phase: 'failed', connected: false, wanted: false, error });
  });

  it('shows a connect message other than the usual one as a notice', async () => {
    const t = setup({ handlers: { connect: { ok: true, message: '已降级为系统代理模式。', mode: 'proxy' } } });
    await t.controller.toggleConnection();
    expect(t.store.getState().notice).toBe('已降级为系统代理模式。');
  });

  it('without any route fails with the no-routes sentence', async () => {
    const t = setup({ account: { token: 'tok' } });
    t.store.update({ importedServers: [], selectedRoute: '' });
    await t.controller.toggleConnection();
    expect(t.store.getState()).toMatchObject({
      phase: 'failed',
      error: '当前账户没有可用线路配置，请稍后刷新线路重试。',
    });
    expect(t.account.log).toEqual(['nodes:tok']);
  });

  it('creates a guest and fetches the account servers for an automatic choice without a token', async () => {
    const t = setup({ handlers: { connect: OK, get_session: null } });
    t.store.update({ importedServers: [], selectedRoute: '' });
    t.account.nodeList = { nodes: [{ id: 'acc-1', name: 'M1' }, { id: 'acc-2', name: 'M2' }], defaultNodeId: 'acc-2' };
    await t.controller.toggleConnection();
    expect(t.account.log).toEqual(['guest', 'apply', 'nodes:guest-token', 'start:guest-token']);
    expect(t.fake.named('connect')[0].slice(0, 3)).toEqual(['acc-2', true, 'guest-token']);
    expect(t.store.getState().phase).toBe('connected');
  });

  it('disconnects and stops the VPN session of an account server', async () => {
    const t = setup({ connected: true, account: { token: 'tok', accountServers: [{ id: 'acc-1', name: 'M' }] } });
    t.store.update({ selectedRoute: 'acc-1', importedServers: [] });
    const seen = phases(t.store);
    await t.controller.toggleConnection();
    expect(seen).toEqual(['disconnecting', 'idle']);
    expect(t.account.log).toEqual(['stop:tok']);
    expect(t.store.getState()).toMatchObject({ connected: false, busy: false, busyGuard: false });
  });
});

describe('switchRoute', () => {
  it('while idle only selects, with its notice; the chain exit chosen as route is turned off', async () => {
    const t = setup({ storage: { 'tiko.chainExitNodeId': 'direct:b' } });
    expect(t.store.getState().chainExit).toBe('direct:b');
    await t.controller.switchRoute('direct:b');
    expect(t.store.getState()).toMatchObject({ selectedRoute: 'direct:b', chainExit: '', notice: '已选择线路：Ohio B。点击电源按钮连接。' });
    expect(t.storage.map.has('tiko.chainExitNodeId')).toBe(false);
    expect(t.fake.calls).toEqual([]);
  });

  it('while connected reconnects with the progress notice, and reports a failure with the route name', async () => {
    const t = setup({ connected: true, handlers: { connect: OK } });
    void t.controller.switchRoute('direct:b');
    expect(t.store.getState()).toMatchObject({ phase: 'reconnecting', notice: '正在切换到 Ohio B…' });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState()).toMatchObject({ phase: 'connected', notice: '已切换到 Ohio B。' });

    t.fake.handlers.connect = { ok: false, message: '端口被占用。' };
    await t.controller.switchRoute('direct:a');
    expect(t.store.getState()).toMatchObject({
      phase: 'failed',
      connected: false,
      error: '切换到 Tokyo A 失败：端口被占用。 请重新连接。',
    });
  });

  it('refuses an account server without a token and keeps the previous selection', async () => {
    const t = setup({ connected: true, account: { accountServers: [{ id: 'acc-1', name: 'M' }] } });
    await t.controller.switchRoute('acc-1');
    expect(t.store.getState()).toMatchObject({ selectedRoute: 'direct:a', error: '此线路需要登录账户后使用。', phase: 'connected' });
  });
});

describe('rebuilds', () => {
  it('smart split while not connected is only stored', async () => {
    const t = setup();
    await t.controller.toggleSmartSplit();
    expect(t.store.getState()).toMatchObject({ smartSplit: false, notice: '', phase: 'idle' });
    expect(t.storage.getItem('tiko.smartSplit')).toBe('false');
    expect(t.fake.calls).toEqual([]);
  });

  it('smart split while connected reconnects; a failure disconnects', async () => {
    const t = setup({ connected: true, handlers: { connect: OK } });
    await t.controller.toggleSmartSplit();
    expect(t.fake.named('connect')).toEqual([['direct:a', false, null, [], undefined, true]]);
    expect(t.store.getState()).toMatchObject({ phase: 'connected', notice: '已切换到全局代理。' });
    t.fake.handlers.connect = () => Promise.reject(undefined);
    await t.controller.toggleSmartSplit();
    expect(t.store.getState()).toMatchObject({ phase: 'failed', connected: false, error: '连接失败。 当前已断开连接。' });
  });

  it('rules from the cache while connected do not reconnect', async () => {
    const t = setup({ connected: true, handlers: { update_rules: { reusedCache: true } } });
    await t.controller.updateDomesticRules();
    expect(t.fake.named('connect')).toEqual([]);
    expect(t.store.getState()).toMatchObject({ phase: 'connected', notice: '规则源暂时不可达，已继续使用上次缓存。', busyGuard: false });
    expect(t.account.getState().formBusy).toBe(false);
  });

  it('new rules while connected reconnect; a cancelled answer is a failure settled by the status', async () => {
    const t = setup({
      connected: true,
      handlers: { update_rules: { reusedCache: false }, connect: { ok: false, cancelled: true, message: '已取消连接。' }, get_vpn_status: { connected: false } },
    });
    await t.controller.updateDomesticRules();
    expect(t.store.getState()).toMatchObject({ phase: 'failed', connected: false, error: '已取消连接。', busyGuard: false, busy: false });
  });

  it('saving the ad-block settings keeps them, closes the sheet and reconnects', async () => {
    const t = setup({ connected: true, handlers: { set_adblock_settings: { ok: true }, connect: OK } });
    t.screen.update({ openSheet: 'adblock' });
    await t.controller.saveAdblockSettings(true, ['example.com']);
    expect(t.fake.named('set_adblock_settings')).toEqual([[true, ['example.com']]]);
    expect(t.screen.getState()).toMatchObject({ adblockEnabled: true, adblockAllowlist: ['example.com'], openSheet: null, adblockBusy: false });
    expect(t.store.getState()).toMatchObject({ phase: 'connected', notice: '广告拦截已开启，连接 VPN 后生效。' });
  });
});

describe('timers', () => {
  it('the poll reconnects an engine stopped from outside once; a failed recovery stops the poll', async () => {
    let running = true;
    const t = started({
      handlers: { get_vpn_status: () => ({ connected: running, mode: running ? 'tun' : null }), connect: { ok: false, message: 'x' } },
    });
    await vi.advanceTimersByTimeAsync(0);
    t.store.update({ connected: true, wanted: true, phase: 'connected', importedServers: IMPORTED, selectedRoute: 'direct:a' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.fake.named('connect')).toEqual([]);
    running = false;
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.store.getState()).toMatchObject({
      phase: 'failed',
      wanted: false,
      error: '连接中断，自动恢复失败。请检查网络后重新连接。',
    });
    const polls = t.fake.named('get_vpn_status').length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(t.fake.named('get_vpn_status').length).toBe(polls);
    expect(t.fake.named('connect').length).toBe(1);
    t.stop();
  });

  it('counts the elapsed seconds while connected and resets them when not', async () => {
    const t = started({ handlers: { get_vpn_status: { connected: true, mode: 'tun' } } });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState().phase).toBe('connected');
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.store.getState().elapsedSeconds).toBe(3);
    t.store.update({ connected: false, phase: 'idle' });
    expect(t.store.getState().elapsedSeconds).toBe(0);
    t.stop();
  });

  it('after a long sleep the watchdog tests twice and changes nothing when the first test passes', async () => {
    const t = started({ handlers: { get_vpn_status: { connected: true, mode: 'tun' }, test_connection: { ok: true, latencyMs: 40 } } });
    await vi.advanceTimersByTimeAsync(0);
    t.store.update({ importedServers: IMPORTED, selectedRoute: 'direct:a' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.fake.named('test_connection')).toEqual([]);
    // The machine sleeps: the clock jumps a minute between two ticks.
    vi.setSystemTime(Date.now() + 60_000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.fake.named('test_connection').length).toBe(1);
    expect(t.store.getState()).toMatchObject({ phase: 'connected', busyGuard: false });
    t.stop();
  });

  // A hidden or minimised window makes the web view hold its timers back, and a suspended machine
  // stops them: every tick then comes 20 s after the one before. Late ticks only test; the
  // connection is rebuilt only when both tests of a check fail, and then with the notice.
  it.each([
    { name: 'every test passes', tests: [true], restarts: 0 },
    { name: 'the first test of each check fails, the second passes', tests: [false, true], restarts: 0 },
    { name: 'both tests of the first check fail', tests: [false, false, true], restarts: 1 },
  ])('late ticks for two minutes while $name: $restarts restart(s)', async ({ tests, restarts }) => {
    let n = 0;
    const t = started({
      handlers: {
        ...rebuilding(() => ({ connected: true, mode: 'proxy' })),
        test_connection: () => (tests[Math.min(n++, tests.length - 1)] ? { ok: true, latencyMs: 40 } : Promise.reject('探测失败')),
      },
    });
    await vi.advanceTimersByTimeAsync(0);
    t.store.update({ importedServers: IMPORTED, selectedRoute: 'direct:a', wanted: true });
    const notices: string[] = [];
    t.store.subscribe(() => {
      const notice = t.store.getState().notice;
      if (notice && notices.at(-1) !== notice) notices.push(notice);
    });
    for (let tick = 0; tick < 6; tick += 1) {
      vi.setSystemTime(Date.now() + 15_000);
      await vi.advanceTimersByTimeAsync(5000);
    }
    expect(t.fake.named('test_connection').length).toBeGreaterThanOrEqual(6);
    expect(t.fake.named('disconnect').length).toBe(restarts);
    expect(t.fake.named('connect')).toEqual(Array(restarts).fill(['direct:a', true, null, [], undefined, true]));
    expect(notices).toEqual(restarts ? ['网络变化后连接已恢复。'] : []);
    expect(t.store.getState()).toMatchObject({ phase: 'connected', connected: true, wanted: true, busyGuard: false, error: '' });
    t.stop();
  });

  it('ticks on time never test the connection', async () => {
    const t = started({ handlers: { get_vpn_status: { connected: true, mode: 'proxy' }, test_connection: { ok: true, latencyMs: 40 } } });
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(t.store.getState().phase).toBe('connected');
    expect(t.fake.named('test_connection')).toEqual([]);
    t.stop();
  });

  it('with auto connect on, connects 700 ms after start-up; turning it on during the run does nothing', async () => {
    const view = { configured: true, url: 'https://s', host: 's', updatedAt: new Date().toISOString(), nodes: IMPORTED, traffic: null, expireAt: null };
    const t = started({ storage: { 'tiko.autoConnect': 'true' }, handlers: { get_subscription: view, get_vpn_status: { connected: false }, connect: OK } });
    await vi.advanceTimersByTimeAsync(699);
    expect(t.fake.named('connect')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.fake.named('connect').length).toBe(1);
    t.stop();

    const u = started({ handlers: { get_subscription: view, get_vpn_status: { connected: false }, connect: OK } });
    u.screen.update({ autoConnect: true });
    await vi.advanceTimersByTimeAsync(2000);
    expect(u.fake.named('connect')).toEqual([]);
    u.stop();
  });

  describe('a change of the connection under way when the page starts', () => {
    const CONNECTING = { connected: false, mode: null, changing: 'connect' };
    // The status the native side answers: `changing` until `end` is called, then `ended`.
    const native = (first: object, ended: object) => {
      const status = { now: first, end: () => (status.now = ended) };
      return status;
    };

    it.each([
      ['a connect that ends connected', CONNECTING, 'connecting', { connected: true, mode: 'proxy' },
        { phase: 'connected', connected: true, wanted: true, tunnelMode: 'proxy', error: '' }],
      ['a connect that fails', CONNECTING, 'connecting', { connected: false, mode: null, lastFailure: '引擎启动超时。' },
        { phase: 'failed', connected: false, wanted: false, error: '引擎启动超时。' }],
      ['a connect cancelled from elsewhere', CONNECTING, 'connecting', { connected: false, mode: null },
        { phase: 'idle', connected: false, wanted: false, error: '' }],
      ['a disconnect', { connected: true, mode: 'tun', changing: 'disconnect' }, 'disconnecting', { connected: false, mode: null },
        { phase: 'idle', connected: false, wanted: false, error: '' }],
    ])('%s is shown under way, then as it ended within one look at the status', async (_name, first, underWay, ended, shown) => {
      const status = native(first, ended);
      const view = { configured: true, url: 'https://s', host: 's', updatedAt: new Date().toISOString(), nodes: IMPORTED, traffic: null, expireAt: null };
      const t = started({
        storage: { 'tiko.autoConnect': 'true' },
        handlers: { get_subscription: view, get_vpn_status: () => status.now, connect: OK },
      });
      await vi.advanceTimersByTimeAsync(0);
      expect(t.store.getState()).toMatchObject({ phase: underWay, busy: true, busyGuard: true, firstStatusRead: true });
      await vi.advanceTimersByTimeAsync(5000);
      expect(t.store.getState()).toMatchObject({ phase: underWay, busy: true });

      status.end();
      await vi.advanceTimersByTimeAsync(500);
      expect(t.store.getState()).toMatchObject({ ...shown, busy: false, busyGuard: false });
      // The page asked for no change of its own, the auto connection's included.
      await vi.advanceTimersByTimeAsync(2000);
      expect(t.fake.named('connect')).toEqual([]);
      expect(t.fake.named('disconnect')).toEqual([]);
      t.stop();
    });

    it('the toggle cancels a connect followed so, and the status is followed no more', async () => {
      const t = started({ handlers: { get_vpn_status: CONNECTING } });
      await vi.advanceTimersByTimeAsync(0);
      expect(t.store.getState().phase).toBe('connecting');
      void t.controller.toggleConnection();
      await vi.advanceTimersByTimeAsync(420);
      expect(t.fake.named('disconnect').length).toBe(1);
      expect(t.store.getState()).toMatchObject({ phase: 'idle', busy: false, busyGuard: false });
      const reads = t.fake.named('get_vpn_status').length;
      await vi.advanceTimersByTimeAsync(5000);
      expect(t.fake.named('get_vpn_status').length).toBe(reads);
      expect(t.store.getState().phase).toBe('idle');
      t.stop();
    });

    it('a status that can no longer be read ends it as not connected, with the failure', async () => {
      let readable = true;
      const t = started({ handlers: { get_vpn_status: () => (readable ? CONNECTING : Promise.reject('连接状态不可用。')) } });
      await vi.advanceTimersByTimeAsync(0);
      readable = false;
      await vi.advanceTimersByTimeAsync(500);
      expect(t.store.getState()).toMatchObject({ phase: 'failed', connected: false, busy: false, error: '连接状态不可用。' });
      t.stop();
    });
  });

  it('start-up adopts the subscription, the tunnel mode, the version and the ad-block settings', async () => {
    const view = { configured: true, url: 'https://s', host: 's', updatedAt: new Date().toISOString(), nodes: IMPORTED, traffic: null, expireAt: null };
    const t = started({ handlers: { get_subscription: view, get_vpn_status: { connected: false }, get_tunnel_mode: { preferredMode: 'tun', activeMode: 'proxy' } } });
    t.store.update({ selectedRoute: '' });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState()).toMatchObject({
      selectedRoute: 'direct:a',
      tunnelMode: 'proxy',
      appVersion: '1.2.3',
      startupComplete: true,
      firstStatusRead: true,
    });
    expect(t.screen.getState().adblockRuleCount).toBe(7);
    expect(t.fake.named('import_subscription')).toEqual([]);
    t.stop();
  });
});

describe('TUN availability', () => {
  const mode = (tunHelperInstalled: boolean) => ({ platform: 'linux', preferredMode: 'tun', activeMode: null, tunHelperInstalled });

  it('is read afresh after every connect, so a grant shows without a restart', async () => {
    let granted = false;
    const t = setup({ handlers: { connect: () => (granted ? OK : { ...OK, mode: 'proxy' }), get_tunnel_mode: () => mode(granted) } });
    t.controller.readTunAvailability();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState().tunPrivilegeMissing).toBe(true);

    granted = true;
    await t.controller.toggleConnection();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState()).toMatchObject({ tunnelMode: 'tun', connected: true, tunPrivilegeMissing: false });
  });

  it('is read after a failed connect and when asked (the settings page shown), never on another platform', async () => {
    let granted = true;
    const t = setup({ handlers: { connect: () => Promise.reject('无法启动。'), get_tunnel_mode: () => mode(granted) } });
    t.store.update({ tunPrivilegeMissing: true });
    await t.controller.toggleConnection();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState()).toMatchObject({ phase: 'failed', tunPrivilegeMissing: false });

    granted = false;
    t.controller.readTunAvailability();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState().tunPrivilegeMissing).toBe(true);

    t.fake.handlers.get_tunnel_mode = { ...mode(true), platform: 'windows' };
    t.controller.readTunAvailability();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState().tunPrivilegeMissing).toBe(true);
  });
});

describe('changes of the connection that an agent makes', () => {
  const ON_A = { connected: true, mode: 'proxy', nodeId: 'direct:a' };
  const ON_B = { connected: true, mode: 'proxy', nodeId: 'direct:b' };
  const CONNECTING = { connected: false, mode: null, changing: 'connect' };
  const DISCONNECTED_BY_AGENT = { connected: false, mode: null, disconnectedBy: 'agent' };
  const LISTS = { imported: IMPORTED, account: [] };

  // A started page with the imported servers, connected on direct:a by its own status;
  // `native.status` is what the program answers from then on.
  async function connectedPage() {
    const native: { status: object } = { status: ON_A };
    const view = { configured: true, url: 'https://s', host: 's', updatedAt: new Date().toISOString(), nodes: IMPORTED, traffic: null, expireAt: null };
    const t = started({
      handlers: { get_subscription: view, get_vpn_status: () => native.status, test_connection: { ok: false }, connect: OK },
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState()).toMatchObject({ phase: 'connected', runningNode: 'direct:a' });
    return { ...t, native };
  }

  const notices = (store: { subscribe(l: () => void): () => void; getState(): { notice: string } }) => {
    const seen: string[] = [];
    store.subscribe(() => {
      const notice = store.getState().notice;
      if (notice && seen.at(-1) !== notice) seen.push(notice);
    });
    return seen;
  };

  it.each([
    ['a switch to another server', CONNECTING, 'connecting', ON_B, { phase: 'connected', connected: true, runningNode: 'direct:b' }],
    ["a routing change's reload", CONNECTING, 'connecting', ON_A, { phase: 'connected', connected: true, runningNode: 'direct:a' }],
    ['a disconnect', { ...ON_A, changing: 'disconnect' }, 'disconnecting', DISCONNECTED_BY_AGENT, { phase: 'idle', connected: false, wanted: false }],
  ])('%s under way is left alone by the poll and the watchdog, shown under way and then as it ended', async (_name, underWay, shown, ended, end) => {
    const t = await connectedPage();
    // The change begins after the poll at 4 s; the watchdog's next tick comes late (the machine
    // slept) and the polls go on while it runs.
    await vi.advanceTimersByTimeAsync(4500);
    t.native.status = underWay;
    vi.setSystemTime(Date.now() + 15_000);
    await vi.advanceTimersByTimeAsync(500);
    expect(t.store.getState()).toMatchObject({ phase: shown, busy: true });
    await vi.advanceTimersByTimeAsync(8000);
    expect(t.store.getState().phase).toBe(shown);

    t.native.status = ended;
    await vi.advanceTimersByTimeAsync(500);
    expect(t.store.getState()).toMatchObject({ ...end, busy: false, busyGuard: false, error: '' });
    await vi.advanceTimersByTimeAsync(10_000);
    for (const command of ['connect', 'disconnect', 'test_connection']) expect(t.fake.named(command)).toEqual([]);
    t.stop();
  });

  it("is shown as it is, at the agents' event while idle and at the next poll while connected, naming the server it runs on", async () => {
    const native: { status: object } = { status: { connected: false, mode: null } };
    const t = started({ handlers: { get_vpn_status: () => native.status } });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState().phase).toBe('idle');

    native.status = { ...ON_B, chainNodeId: 'direct:a' };
    t.emit('mcp-state-changed');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.getState()).toMatchObject({ phase: 'connected', connected: true, wanted: true, tunnelMode: 'proxy', runningNode: 'direct:b' });
    expect(shownRoute(LISTS, t.store.getState(), 'en').name).toBe('Ohio B → Tokyo A');

    native.status = ON_A;
    await vi.advanceTimersByTimeAsync(2000);
    expect(shownRoute(LISTS, t.store.getState(), 'en')).toEqual({ id: 'direct:a', name: 'Tokyo A' });
    // The user's own choice stays the user's.
    t.store.update({ selectedRoute: 'direct:b' });
    expect(shownRoute(LISTS, t.store.getState(), 'en').name).toBe('Tokyo A');
    native.status = { connected: false, mode: null, disconnectedBy: 'agent' };
    await vi.advanceTimersByTimeAsync(2000);
    expect(shownRoute(LISTS, t.store.getState(), 'en').name).toBe('Ohio B');
    expect(t.fake.named('connect')).toEqual([]);
    t.stop();
  });

  it.each([
    ['a disconnect an agent asked for stays done', DISCONNECTED_BY_AGENT, { phase: 'idle', connected: false, wanted: false }, [], []],
    ['an engine that ended on its own is brought back, once', { connected: false, mode: null }, { phase: 'connected', connected: true },
      [['direct:a', true, null, [], null, true]], ['连接已恢复。']],
  ])('%s', async (_name, gone, shown, connects, said) => {
    const t = await connectedPage();
    const seen = notices(t.store);
    t.native.status = gone;
    await vi.advanceTimersByTimeAsync(2000);
    t.native.status = connects.length ? ON_A : gone;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.store.getState()).toMatchObject({ ...shown, busyGuard: false, error: '' });
    expect(t.fake.named('connect')).toEqual(connects);
    expect(seen).toEqual(said);
    t.stop();
  });

  it("after an agent's disconnect the user's own connect goes to the user's route as before", async () => {
    const t = await connectedPage();
    t.native.status = DISCONNECTED_BY_AGENT;
    await vi.advanceTimersByTimeAsync(2000);
    await t.controller.toggleConnection();
    expect(t.fake.named('connect')).toEqual([['direct:a', true, null, []]]);
    expect(t.store.getState()).toMatchObject({ phase: 'connected', connected: true, wanted: true });
    t.stop();
  });

  it("the smart split switch shows the split the running connection was made with, whoever made it, and the user's next change starts from it", async () => {
    const t = await connectedPage();
    t.store.update({ smartSplit: false });
    // An agent connects to another server with the policy's switch, on.
    t.native.status = { ...ON_B, smartSplit: true };
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.store.getState()).toMatchObject({ runningNode: 'direct:b', smartSplit: true });
    expect(t.storage.getItem(SMART_SPLIT_STORAGE_KEY)).toBe('true');
    // The user's click turns off what the switch shows, and the rebuild connects so.
    Object.assign(t.fake.handlers, {
      disconnect: () => {
        t.native.status = { connected: false, mode: null };
        return { ok: true };
      },
      connect: (nodeId: string, smartSplit: boolean) => {
        t.native.status = { ...ON_A, nodeId, smartSplit };
        return OK;
      },
    });
    await t.controller.toggleSmartSplit();
    expect(t.fake.named('connect')).toEqual([['direct:b', false, null, [], null, true]]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.store.getState()).toMatchObject({ phase: 'connected', runningNode: 'direct:b', smartSplit: false });
    // Not connected, the switch is the user's alone.
    t.native.status = DISCONNECTED_BY_AGENT;
    await vi.advanceTimersByTimeAsync(2000);
    t.store.update({ smartSplit: true });
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.store.getState()).toMatchObject({ phase: 'idle', smartSplit: true });
    t.stop();
  });

  // The page's rebuilds, while it still believes it runs on direct:a: each starts from the
  // connection as the program has it by then.
  const REBUILDS: [string, (c: ConnectionController) => Promise<void>, boolean][] = [
    ['the smart split switch', (c) => c.toggleSmartSplit(), false],
    ['the rules update', (c) => c.updateDomesticRules(), true],
    ['the ad-block save', (c) => c.saveAdblockSettings(true, ['example.com']), true],
    ['the switch to the automatic route', (c) => c.switchRoute(''), true],
  ];
  const PROGRAM: [string, object[], boolean][] = [
    ["after an agent's disconnect", [DISCONNECTED_BY_AGENT], false],
    ["after an agent's switch", [ON_B], true],
    ["with an agent's switch under way", [CONNECTING, CONNECTING, ON_B], true],
  ];
  it.each(REBUILDS.flatMap(([rebuild, run, split]) => PROGRAM.map(([when, answers, runs]) => [`${rebuild} ${when}`, run, split, answers, runs] as const)))(
    '%s rebuilds what the program runs, and connects nothing where nothing runs',
    async (_name, run, smartSplit, answers, runs) => {
      let reads = 0;
      const t = setup({
        connected: true,
        handlers: {
          ...rebuilding(() => answers[Math.min(reads++, answers.length - 1)]),
          update_rules: { reusedCache: false },
          set_adblock_settings: { ok: true },
        },
      });
      t.store.update({ runningNode: 'direct:a' });
      const done = run(t.controller);
      await vi.advanceTimersByTimeAsync(1000);
      await done;
      expect(t.fake.named('connect')).toEqual(runs ? [['direct:b', smartSplit, null, [], null, true]] : []);
      expect(t.fake.named('disconnect').length).toBe(runs ? 1 : 0);
      expect(t.store.getState()).toMatchObject({
        connected: runs,
        phase: runs ? 'connected' : 'idle',
        runningNode: runs ? 'direct:b' : 'direct:a',
        busy: false,
        busyGuard: false,
      });
    },
  );

  // The page's changes of the connection on the user's behalf, each as it is started, and the page's
  // call whose step comes before its connect: the rebuilds, the watchdog's after a sleep, and the
  // recovery of an engine that ended on its own.
  const LOST = { connected: false, mode: null };
  type Page = Awaited<ReturnType<typeof connectedPage>>;
  const WALKS: { name: string; run: (t: Page) => unknown; before: string; toEnd?: boolean }[] = [
    { name: 'the smart split switch', run: (t) => t.controller.toggleSmartSplit(), before: 'disconnect' },
    { name: 'the switch to another route', run: (t) => t.controller.switchRoute('direct:b'), before: 'disconnect' },
    { name: 'the rules update', run: (t) => t.controller.updateDomesticRules(), before: 'disconnect', toEnd: true },
    { name: 'the ad-block save', run: (t) => t.controller.saveAdblockSettings(true, []), before: 'disconnect', toEnd: true },
    { name: 'the watchdog after a sleep', run: () => vi.setSystemTime(Date.now() + 60_000), before: 'disconnect' },
    { name: 'the recovery', run: (t) => (t.native.status = LOST), before: 'get_vpn_status' },
  ];
  const AGENT = {
    disconnect: {
      through: [{ ...ON_A, changing: 'disconnect' }, DISCONNECTED_BY_AGENT],
      shown: { phase: 'idle', connected: false, wanted: false, runningNode: 'direct:a' },
    },
    'connect to another server': {
      through: [CONNECTING, { ...ON_B, nodeId: 'direct:c' }],
      shown: { phase: 'connected', connected: true, wanted: true, runningNode: 'direct:c' },
    },
  };
  // An agent's disconnect lands before the page's connect or cancels it, an agent's connect lands
  // before it. An agent's connect that cancels it is shown at the agents' event anyway; it is tried
  // where the rebuild runs to its end and might take the cancel for a failure of its own.
  const RACES = WALKS.flatMap((walk) => [
    [walk.name, 'disconnect', 'before', walk] as const,
    [walk.name, 'disconnect', 'just before', walk] as const,
    [walk.name, 'disconnect', 'during', walk] as const,
    [walk.name, 'connect to another server', 'before', walk] as const,
    [walk.name, 'connect to another server', 'just before', walk] as const,
    ...(walk.toEnd ? [[walk.name, 'connect to another server', 'during', walk] as const] : []),
  ]);
  // An agent's change that lands after the page's last read and before its disconnect arrives stands:
  // as the program does, the disconnect takes down only the connection the page read, and the page
  // ends on the program's state without connecting.
  it.each(
    WALKS.filter((w) => w.before === 'disconnect').flatMap((walk) =>
      (['connect to another server', 'disconnect'] as const).map((change) => [walk.name, change] as const),
    ),
  )("%s, an agent's %s landing just before its disconnect: the agent's change stands", async (name, change) => {
    const t = await connectedPage();
    const walk = WALKS.find((w) => w.name === name)!;
    const { through, shown } = AGENT[change];
    const coming: object[] = [];
    Object.assign(t.fake.handlers, {
      update_rules: { reusedCache: false },
      set_adblock_settings: { ok: true },
      get_vpn_status: () => coming.shift() ?? t.native.status,
      disconnect: (seen?: { nodeId: string; chainNodeId: string | null }) => {
        coming.push(...through.slice(0, -1));
        t.native.status = through.at(-1)!;
        setTimeout(() => t.emit('mcp-state-changed'), 0);
        const now = t.native.status as { connected: boolean; nodeId?: string };
        if (seen && !(now.connected && now.nodeId === seen.nodeId && seen.chainNodeId === null))
          return { ok: false, cancelled: true };
        t.native.status = LOST;
        return { ok: true };
      },
      connect: (nodeId: string) => {
        t.native.status = { ...ON_A, nodeId };
        return OK;
      },
    });
    const done = walk.run(t);
    await vi.advanceTimersByTimeAsync(12_000);
    await done;
    expect(t.fake.named('disconnect')).toEqual([[{ nodeId: 'direct:a', chainNodeId: null }]]);
    expect(t.fake.named('connect')).toEqual([]);
    expect(t.store.getState()).toMatchObject({ ...shown, busy: false, busyGuard: false, error: '' });
    t.stop();
  });

  // The agent's change lands in the page's call before the connect (after the page's disconnect took
  // the connection down; for the recovery, just after the poll found the engine gone), just before
  // the connect (after the page's last read of the status, which still found the connection down),
  // or in the connect, which it cancels. It passes through its statuses one read each and rests on
  // the last. As the program does, a connect made only while the connection is down is cancelled
  // once someone else has changed it, and changes nothing.
  it.each(RACES)("%s, an agent's %s landing %s its connect: the page ends on the program's state and stays there", async (_name, change, when, walk) => {
    const t = await connectedPage();
    const { through, shown } = AGENT[change];
    const at = when === 'before' ? walk.before : when === 'just before' ? 'last read' : 'connect';
    // The page's last read before its connect: the one after its disconnect, or the recovery's own
    // after the poll's.
    const lastRead = walk.before === 'get_vpn_status' ? 2 : 1;
    let lostReads = 0;
    const coming: object[] = [];
    const land = () => {
      coming.push(...through.slice(0, -1));
      t.native.status = through.at(-1)!;
      // The agent is answered once its change has ended, and the agents' event follows.
      setTimeout(() => {
        coming.length = 0;
        t.emit('mcp-state-changed');
      }, 0);
    };
    Object.assign(t.fake.handlers, {
      update_rules: { reusedCache: false },
      set_adblock_settings: { ok: true },
      get_vpn_status: () => {
        const status = coming.shift() ?? t.native.status;
        if (status === LOST) lostReads += 1;
        if (at === 'get_vpn_status' && status === LOST) land();
        if (at === 'last read' && status === LOST && lostReads === lastRead) land();
        return status;
      },
      disconnect: () => {
        t.native.status = LOST;
        if (at === 'disconnect') land();
        return { ok: true };
      },
      connect: (nodeId: string, ...rest: unknown[]) => {
        const cancelled = { ok: false, cancelled: true, message: '已取消连接。' };
        if (at === 'connect') {
          land();
          return cancelled;
        }
        if (rest[4] === true && t.native.status !== LOST) return cancelled;
        t.native.status = { ...ON_A, nodeId };
        return OK;
      },
    });
    const done = walk.run(t);
    await vi.advanceTimersByTimeAsync(12_000);
    await done;
    expect(t.store.getState()).toMatchObject({ ...shown, busy: false, busyGuard: false, error: '' });
    expect(t.fake.named('connect').length).toBe(at === 'connect' || at === 'last read' ? 1 : 0);
    t.stop();
  });
});
