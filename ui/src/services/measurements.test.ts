import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { translatorFor } from '../i18n/translate';
import { createAppUpdate } from './appUpdate';
import { updateStatusLabel } from './appUpdate';
import { deferred, fakeDeps, type FakeSetup } from './fakeDeps';
import { createRouteMeasurements } from './measurements';
import type { DownloadEvent, UpdateHandle, Updater } from './updater';
import { createWindowFlows } from './windowFlows';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const IMPORTED = [
  { id: 'direct:a', name: 'Tokyo A', region: 'JP' },
  { id: 'direct:b', name: 'Ohio B', region: 'US' },
  { id: 'direct:c', name: 'Paris C', region: 'FR' },
];

function setup(options: FakeSetup = {}) {
  const t = fakeDeps(options);
  t.store.update({ importedServers: IMPORTED, selectedRoute: 'direct:a' });
  return { ...t, measurements: createRouteMeasurements(t.deps) };
}

describe('latency run', () => {
  it('fills the map from progress events of its own run, then picks the fastest while not connected', async () => {
    const answer = deferred<unknown>();
    const t = setup({ handlers: { ping_nodes: () => answer.promise } });
    const run = t.measurements.pingAllRoutes();
    const runId = t.screen.getState().latencyRunId;
    expect(runId).toMatch(/^\d+-[0-9a-z]{6}$/);
    expect(t.store.getState().notice).toBe('正在并行测速 3 条线路…');
    expect(t.fake.named('ping_nodes')).toEqual([[['direct:a', 'direct:b', 'direct:c'], null, [], runId]]);

    t.measurements.onPingProgress({ runId: 'older', nodeId: 'direct:b', latencyMs: 5 });
    t.measurements.onPingProgress({ runId, nodeId: 'direct:c', latencyMs: 61.6 });
    // Applied with the next frame.
    expect(t.store.getState().latencyMap).toEqual({});
    vi.advanceTimersByTime(16);
    expect(t.store.getState().latencyMap).toEqual({ 'direct:c': 62 });
    expect(t.screen.getState().serversUnderTest).toEqual(['direct:a', 'direct:b']);

    // A second press while the run is active does nothing.
    await t.measurements.pingAllRoutes();
    expect(t.fake.named('ping_nodes').length).toBe(1);

    answer.resolve({ results: { 'direct:a': 140, 'direct:b': 44.4, 'direct:c': null } });
    await run;
    expect(t.store.getState()).toMatchObject({
      latencyMap: { 'direct:a': 140, 'direct:b': 44, 'direct:c': null },
      selectedRoute: 'direct:b',
      notice: '⚡ 已自动优选最快节点：Ohio B（44 ms）',
    });
    expect(t.screen.getState()).toMatchObject({ latencyRunActive: false, serversUnderTest: [] });
  });

  it('applies the progress of one frame at once, and the answer outweighs progress not yet shown',
     async () => {
         const answer = deferred<unknown>();
         const t = setup({handlers: {ping_nodes: () => answer.promise}});
         const run = t.measurements.pingAllRoutes();
         const runId = t.screen.getState().latencyRunId;
         let renders = 0;
         const stop = t.store.subscribe(() => (renders += 1));
         t.measurements.onPingProgress({runId, nodeId: 'direct:a', latencyMs: 10});
         t.measurements.onPingProgress({runId, nodeId: 'direct:b', latencyMs: 20});
         t.measurements.onPingProgress({runId, nodeId: 'direct:b', latencyMs: 25});
         vi.advanceTimersByTime(16);
         expect(renders).toBe(1);
         expect(t.store.getState().latencyMap).toEqual({'direct:a': 10, 'direct:b': 25});
         expect(t.screen.getState().serversUnderTest).toEqual(['direct:c']);

         t.measurements.onPingProgress({runId, nodeId: 'direct:c', latencyMs: 999});
         answer.resolve({results: {'direct:a': 10, 'direct:b': 25, 'direct:c': 30}});
         await run;
         vi.advanceTimersByTime(16);
         expect(t.store.getState().latencyMap).toEqual({'direct:a': 10, 'direct:b': 25, 'direct:c': 30});
         stop();
     });

  it('while connected only reports; all timeouts say so', async () => {
    const t = setup({ handlers: { ping_nodes: { results: { 'direct:a': 90, 'direct:b': 30 } } } });
    t.store.update({ connected: true });
    await t.measurements.pingAllRoutes();
    expect(t.store.getState()).toMatchObject({ selectedRoute: 'direct:a', notice: '⚡ 并行测速完成，最快节点：Ohio B（30 ms）' });

    t.fake.handlers.ping_nodes = { results: {} };
    await t.measurements.pingAllRoutes();
    expect(t.store.getState().latencyMap).toEqual({ 'direct:a': null, 'direct:b': null, 'direct:c': null });
    expect(t.store.getState().notice).toBe('测速完成，当前网络暂未测得有效延迟。');
  });
});

describe('route test', () => {
  it('three probes: the median may end in a half, stored unrounded and shown rounded', async () => {
    const answers = [{ ok: true, latencyMs: 40 }, { ok: false, message: 'x' }, { ok: true, latencyMs: 105 }];
    const t = setup({ handlers: { test_connection: () => answers.shift() } });
    await t.measurements.testCurrentRoute(false);
    expect(t.fake.named('test_connection').length).toBe(3);
    expect(t.store.getState()).toMatchObject({
      latencyMap: { 'direct:a': 73 },
      notice: '测试完成：2/3 次成功，中位耗时 72.5 ms。',
      testing: false,
      busyGuard: false,
      phase: 'idle',
    });
    const stored = JSON.parse(t.storage.getItem('tiko.lastLineMeasurement') ?? 'null');
    expect(stored).toMatchObject({ samples: [40, null, 105], medianMs: 72.5, successCount: 2, mode: 'probe' });
    expect(Object.keys(stored)).toEqual(['time', 'version', 'samples', 'medianMs', 'successCount', 'mode']);
  });

  it('a quiet test runs once and shows nothing, and still records; the mini bar stays open', async () => {
    const t = setup({ handlers: { test_connection: () => Promise.reject('超时') } });
    t.store.update({ mini: true, connected: true });
    await t.measurements.testCurrentRoute(true);
    expect(t.fake.named('test_connection').length).toBe(1);
    expect(t.store.getState()).toMatchObject({ notice: '', error: '', latencyMap: { 'direct:a': null }, busyExpansion: true });
    expect(t.screen.getState().lastLineMeasurement).toMatchObject({ samples: [null], medianMs: null, mode: 'tunnel' });
    await vi.advanceTimersByTimeAsync(3200);
    expect(t.store.getState().busyExpansion).toBe(false);
  });

  it('without any route asks for a subscription or a sign-in', async () => {
    const t = setup();
    t.store.update({ importedServers: [], selectedRoute: '' });
    await t.measurements.testCurrentRoute(false);
    expect(t.store.getState().error).toBe('请先导入订阅链接或登录后选择线路。');
  });
});

describe('diagnostics', () => {
  it('asks for the clipboard at the click and writes the summary once the status has answered', async () => {
    const status = deferred<unknown>();
    const t = setup({ handlers: { get_vpn_status: () => status.promise } });
    t.store.update({ tunnelMode: 'proxy' });
    const copied = t.click(() => t.measurements.copyDiagnostics());
    expect(t.clipboard).toEqual([]);
    status.resolve({ connected: true, mode: 'tun' });
    await copied;
    expect(JSON.parse(t.clipboard[0])).toMatchObject({ tunnelMode: 'tun', coreRunning: true });
    expect(t.store.getState().notice).toBe('诊断摘要已复制，不包含账号、订阅或节点配置。');
  });

  it('copies the summary; a failed status read gives coreRunning null and the page mode', async () => {
    const t = setup({ handlers: { get_vpn_status: () => Promise.reject('x') } });
    t.store.update({ tunnelMode: 'proxy', appVersion: '2.0.0' });
    await t.click(() => t.measurements.copyDiagnostics());
    const summary = JSON.parse(t.clipboard[0]);
    expect(Object.keys(summary)).toEqual([
      'generatedAt',
      'appVersion',
      'platform',
      'tunnelMode',
      'connectionPhase',
      'coreRunning',
      'smartSplit',
      'lastLineMeasurement',
      'downloadMeasurements',
    ]);
    expect(summary).toMatchObject({ appVersion: '2.0.0', tunnelMode: 'proxy', coreRunning: null, connectionPhase: 'idle' });
    expect(t.clipboard[0]).toContain('\n  "appVersion"');
    expect(t.store.getState().notice).toBe('诊断摘要已复制，不包含账号、订阅或节点配置。');

    t.refuseClipboard();
    await t.click(() => t.measurements.copyDiagnostics());
    expect(t.store.getState().error).toBe('无法复制诊断摘要，请检查系统剪贴板权限。');
  });
});

describe('update', () => {
  function updater(check: () => Promise<UpdateHandle | null>, install?: (on: (e: DownloadEvent) => void) => Promise<void>) {
    const released: string[] = [];
    const u: Updater = {
      check,
      downloadAndInstall: (_u, on) => (install ? install(on) : Promise.resolve()),
      release: async (h) => void released.push(h.version),
    };
    return { u, released };
  }
  const label = (t: ReturnType<typeof setup>) => updateStatusLabel(t.screen.getState(), translatorFor('zh'));

  it('a failed silent check leaves no message and offers a retry; a refused check asked for shows the fallback', async () => {
    const { u } = updater(() => Promise.reject(undefined));
    const t = setup({ updater: u });
    const update = createAppUpdate(t.deps);
    const stop = update.start();
    await vi.advanceTimersByTimeAsync(2200);
    expect(t.screen.getState()).toMatchObject({ updateState: 'error', updateMessage: '' });
    expect(label(t)).toBe('重试');
    await update.runUpdateAction();
    expect(t.screen.getState().updateMessage).toBe('检查更新失败，请稍后重试。');
    stop();
  });

  it('a check asked for without an update names the version; the silent one says nothing', async () => {
    const { u } = updater(async () => null);
    const t = setup({ updater: u });
    t.store.update({ appVersion: '1.0.6' });
    const update = createAppUpdate(t.deps);
    await update.checkForUpdate(true);
    expect(t.screen.getState()).toMatchObject({ updateState: 'latest', updateMessage: '' });
    await update.checkForUpdate(false);
    expect(t.screen.getState().updateMessage).toBe('当前已是最新版本 v1.0.6。');
    expect(label(t)).toBe('重新检查');
  });

  it('progress without a total stays at 0 until finished; a second press meanwhile does nothing', async () => {
    const done = deferred<void>();
    let emit: (e: DownloadEvent) => void = () => {};
    const { u } = updater(
      async () => ({ version: '1.1.0' }),
      (on) => {
        emit = on;
        return done.promise;
      },
    );
    const t = setup({ updater: u });
    const update = createAppUpdate(t.deps);
    await update.checkForUpdate(true);
    expect(label(t)).toBe('更新并重启');
    const install = update.runUpdateAction();
    emit({ event: 'Started', data: {} });
    emit({ event: 'Progress', data: { chunkLength: 500 } });
    expect(t.screen.getState()).toMatchObject({ updateState: 'downloading', updateProgress: 0 });
    expect(label(t)).toBe('下载中 0%');
    await update.runUpdateAction();
    emit({ event: 'Finished' });
    expect(t.screen.getState()).toMatchObject({ updateState: 'installing', updateProgress: 100 });
    done.resolve();
    await install;
  });

  it('counts progress against the total, and a failed installation returns to "available"', async () => {
    const { u } = updater(
      async () => ({ version: '1.1.0' }),
      async (on) => {
        on({ event: 'Started', data: { contentLength: 1000 } });
        on({ event: 'Progress', data: { chunkLength: 333 } });
        throw '签名校验失败。';
      },
    );
    const t = setup({ updater: u });
    const update = createAppUpdate(t.deps);
    const seen: (number | null)[] = [];
    t.screen.subscribe(() => seen.push(t.screen.getState().updateProgress));
    await update.checkForUpdate(true);
    await update.installUpdate();
    expect(seen).toContain(33);
    expect(t.screen.getState()).toMatchObject({ updateState: 'available', updateProgress: null, updateMessage: '签名校验失败。' });
  });

  it('a download that starts over counts from its first byte again, and says why', async () => {
    const reason = '下载已从头重新开始：服务器不支持从中断处继续下载。';
    const { u } = updater(
      async () => ({ version: '1.1.0' }),
      async (on) => {
        on({ event: 'Started', data: { contentLength: 1000 } });
        on({ event: 'Progress', data: { chunkLength: 600 } });
        on({ event: 'Started', data: { contentLength: 1000, reason } });
        on({ event: 'Progress', data: { chunkLength: 250 } });
        throw '无法下载更新：服务器不支持从中断处继续下载。';
      },
    );
    const t = setup({ updater: u });
    const update = createAppUpdate(t.deps);
    const seen: [number | null, string][] = [];
    t.screen.subscribe(() => seen.push([t.screen.getState().updateProgress, t.screen.getState().updateMessage]));
    await update.checkForUpdate(true);
    await update.installUpdate();
    const progress = seen.map(([p]) => p);
    expect(progress).toEqual(expect.arrayContaining([60, 25]));
    expect(progress).not.toContain(85);
    // Every step back is shown together with the reason, and the failure replaces it in the end.
    const back = seen.findIndex(([p], i) => i > 0 && p !== null && (seen[i - 1][0] ?? 0) > p);
    expect(back).toBeGreaterThan(0);
    expect(seen.slice(back).filter(([p]) => p !== null).every(([, m]) => m === reason)).toBe(true);
    expect(t.screen.getState()).toMatchObject({
      updateState: 'available',
      updateInstalling: false,
      updateMessage: '无法下载更新：服务器不支持从中断处继续下载。',
    });
  });

  it('an update this copy cannot install is shown with how it gets updates, and its control checks again', async () => {
    const install = vi.fn(async () => {});
    const note = '此 KAVRO 副本不是从更新包安装的，无法自行更新。';
    const { u } = updater(async () => ({ version: '1.1.0', installable: false, note }), install);
    const t = setup({ updater: u });
    const update = createAppUpdate(t.deps);
    await update.checkForUpdate(true);
    expect(t.screen.getState()).toMatchObject({ updateState: 'available', update: { note } });
    expect(label(t)).toBe('发现新版本');
    await update.runUpdateAction();
    await update.installUpdate();
    expect(install).not.toHaveBeenCalled();
    expect(t.screen.getState().updateChecking).toBe(false);
  });

  it('a dismissed notice stays away until the next check', async () => {
    const { u } = updater(async () => ({ version: '1.1.0' }));
    const t = setup({ updater: u });
    const update = createAppUpdate(t.deps);
    const stop = update.start();
    await vi.advanceTimersByTimeAsync(2200);
    update.dismissNotice();
    expect(t.screen.getState()).toMatchObject({ updateNoticeDismissed: true, update: { version: '1.1.0' } });
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(t.screen.getState().updateNoticeDismissed).toBe(false);
    stop();
  });

  it('outside the desktop host nothing is checked', async () => {
    const check = vi.fn(async () => null);
    const t = setup({ updater: updater(check).u, platform: { desktopHost: false, shellPresent: false, desktop: false } });
    const update = createAppUpdate(t.deps);
    update.start();
    await update.runUpdateAction();
    await vi.advanceTimersByTimeAsync(5000);
    expect(check).not.toHaveBeenCalled();
    expect(label(t)).toBe('检查更新');
  });
});

describe('window flows', () => {
  it.each([
    ['tray', ['close'], false],
    ['minimize', ['minimize'], false],
    ['exit', ['exit_app'], false],
    ['ask', [], true],
  ])('a stored close choice %j', (choice, commands, dialog) => {
    const t = setup({ storage: { 'tiko.closeChoice': choice }, handlers: { close: null, minimize: null, exit_app: null } });
    createWindowFlows(t.deps).requestClose();
    expect(t.fake.calls.map((c) => c.name)).toEqual(commands);
    expect(t.screen.getState().closeDialogShown).toBe(dialog);
  });

  it('closing from mini mode restores the full window before the dialog; the choice is remembered when asked', () => {
    const t = setup({ root: { search: '?mini=1' }, handlers: { set_mini_mode: null, close: null } });
    const flows = createWindowFlows(t.deps);
    flows.requestClose();
    expect(t.store.getState().mini).toBe(false);
    expect(t.fake.named('set_mini_mode')).toEqual([[false, false, false]]);
    expect(t.screen.getState().closeDialogShown).toBe(true);
    flows.confirmClose('tray', true);
    expect(t.storage.getItem('tiko.closeChoice')).toBe('tray');
    expect(t.fake.named('close')).toEqual([[]]);
    expect(t.screen.getState().closeDialogShown).toBe(false);
  });

  it('without a tray host the window is minimised, and that choice is remembered as such', async () => {
    const t = setup({ handlers: { get_tray_available: false, minimize: null } });
    const flows = createWindowFlows(t.deps);
    expect(t.screen.getState().trayAvailable).toBe(true);
    flows.refreshTrayAvailable();
    await vi.waitFor(() => expect(t.screen.getState().trayAvailable).toBe(false), { timeout: 30000 });
    flows.confirmClose('minimize', true);
    expect(t.storage.getItem('tiko.closeChoice')).toBe('minimize');
    expect(t.fake.named('minimize')).toEqual([[]]);
    expect(t.fake.named('close')).toEqual([]);
    t.fake.handlers.get_tray_available = true;
    flows.refreshTrayAvailable();
    await vi.waitFor(() => expect(t.screen.getState().trayAvailable).toBe(true), { timeout: 30000 });
  });

  it('keep-on-top while mini travels with set_mini_mode, not the window operation', () => {
    const onTop = vi.fn(async () => null);
    const t = setup({ handlers: { set_mini_mode: null } });
    t.deps.shellWindow = { setAlwaysOnTop: onTop };
    const flows = createWindowFlows(t.deps);
    const stop = flows.start();
    expect(onTop).toHaveBeenCalledWith(false);
    flows.enterMiniMode();
    t.screen.update({ alwaysOnTop: true });
    expect(t.fake.named('set_mini_mode')).toEqual([
      [true, false, false],
      [true, false, true],
    ]);
    expect(onTop).toHaveBeenCalledTimes(1);
    flows.restoreFromMiniMode();
    expect(onTop).toHaveBeenLastCalledWith(true);
    stop();
  });

  it('leaving the bar and coming back within 140 ms keeps the drawer open', async () => {
    const t = setup({ root: { search: '?mini=1' } });
    const flows = createWindowFlows(t.deps);
    const seen: boolean[] = [];
    t.store.subscribe(() => seen.push(t.store.getState().hovered));
    flows.pointerEnterBar();
    flows.pointerLeaveBar();
    await vi.advanceTimersByTimeAsync(100);
    flows.pointerEnterBar();
    await vi.advanceTimersByTimeAsync(500);
    expect(seen).toEqual([true]);
    flows.pointerLeaveBar();
    await vi.advanceTimersByTimeAsync(140);
    expect(t.store.getState().hovered).toBe(false);
  });
});
