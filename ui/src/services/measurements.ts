// Route measurements: the latency run over all routes, the repeated connectivity test of the
// current route with its median, and the diagnostics summary copied to the clipboard.
import { apiClient } from '../api/client';
import type { NodePingProgress } from '../bridge/events';
import { errorText } from '../bridge/tiko';
import { englishPlural } from '../i18n/plural';
import {browserFacilities, nextAnimationFrame, translatorOf, writeStored, type ConnectionDeps} from './deps';
import { allRoutes, connectTarget, nodeRoute, type Route } from './routes';
import { STORAGE_KEYS, type LineMeasurement } from './screenStore';

export interface RouteMeasurements {
  pingAllRoutes(): Promise<void>;
  testCurrentRoute(quiet: boolean): Promise<void>;
  copyDiagnostics(): Promise<void>;
  // A "node-ping-progress" event.
  onPingProgress(payload: unknown): void;
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

// The middle of the successful samples; the mean of the two middle ones for an even count.
export function median(samples: readonly (number | null)[]): number | null {
  const ok = samples.filter((s): s is number => finite(s) && s >= 0).sort((a, b) => a - b);
  if (ok.length === 0) return null;
  const mid = Math.floor(ok.length / 2);
  return ok.length % 2 === 1 ? ok[mid] : (ok[mid - 1] + ok[mid]) / 2;
}

function randomBase36(random: () => number, length: number): string {
  let out = '';
  for (let i = 0; i < length; i += 1) out += Math.floor(random() * 36).toString(36);
  return out;
}

export function createRouteMeasurements(deps: ConnectionDeps): RouteMeasurements {
  const { store, screen, account } = deps;
  const tiko = () => deps.bridge();
  const tr = translatorOf(store);
  const now = deps.now ?? Date.now;
  const random = deps.random ?? Math.random;
  const browser = deps.browser ?? browserFacilities;
  const state = () => store.getState();
  const token = () => account.getState().token;
  const lists = () => ({ imported: state().importedServers, account: account.getState().accountServers });
  const setLatency = (entries: Record<string, number | null>) =>
    store.update((s) => ({ latencyMap: { ...s.latencyMap, ...entries } }));
  const nextFrame = deps.nextFrame ?? nextAnimationFrame;

  // A run over hundreds of servers sends as many progress events, often several per frame. They
  // are gathered and applied together once per frame: one copy of the map, one pass over the
  // servers under test and one rendering for all of them.
  let progress: {runId: string; latency: Map<string, number|null>}|null = null;
  let frameRequested = false;

  function applyProgress(): void {
      frameRequested = false;
      const batch = progress;
      progress = null;
      if (!batch || batch.runId !== screen.getState().latencyRunId) return;
      setLatency(Object.fromEntries(batch.latency));
      screen.update((s) => ({serversUnderTest: s.serversUnderTest.filter((id) => !batch.latency.has(id))}));
  }

  async function pingAllRoutes(): Promise<void> {
    if (screen.getState().latencyRunActive) return;
    const routes = allRoutes(lists());
    if (routes.length === 0) {
      store.showError(tr('暂无可测速的节点。', 'No routes available to test.'));
      return;
    }
    const ids = routes.map((r) => r.id);
    const runId = `${now()}-${randomBase36(random, 6)}`;
    const latest = () => screen.getState().latencyRunId === runId;
    screen.update({ latencyRunId: runId, latencyRunActive: true, serversUnderTest: ids });
    store.update({ error: '' });
    store.showNotice(tr(`正在并行测速 ${ids.length} 条线路…`, `Testing ${ids.length} ${englishPlural(ids.length, 'route', 'routes')} in parallel…`));
    try {
      const answer = await tiko().pingNodes(ids, token() ?? null, account.getState().accountServers, runId);
      if (!latest()) return;
      // The answer holds every result: progress not yet shown has nothing to add.
      progress = null;
      const results = answer?.results ?? {};
      const entries: Record<string, number | null> = {};
      let fastest: Route | undefined;
      for (const route of routes) {
        const value = Object.hasOwn(results, route.id) ? results[route.id] : null;
        const ms = finite(value) && value > 0 ? Math.round(value) : null;
        entries[route.id] = ms;
        if (ms !== null && (fastest === undefined || ms < (entries[fastest.id] as number))) fastest = route;
      }
      setLatency(entries);
      screen.update({ serversUnderTest: [] });
      if (fastest) {
        const ms = entries[fastest.id];
        if (!state().connected) {
          store.update({ selectedRoute: fastest.id });
          store.showNotice(
            tr(`⚡ 已自动优选最快节点：${fastest.name}（${ms} ms）`, `⚡ Selected fastest route: ${fastest.name} (${ms} ms)`),
          );
        } else {
          store.showNotice(
            tr(`⚡ 并行测速完成，最快节点：${fastest.name}（${ms} ms）`, `⚡ Fastest route: ${fastest.name} (${ms} ms)`),
          );
        }
      } else {
        store.showNotice(tr('测速完成，当前网络暂未测得有效延迟。', 'Speed check finished with no reachable route response.'));
      }
    } catch {
      if (!latest()) return;
      progress = null;
      screen.update({ serversUnderTest: [] });
      store.showNotice(tr('节点测速未完成，请稍后重试。', 'Speed check could not finish. Please try again.'));
    } finally {
      if (latest()) screen.update({ latencyRunActive: false, serversUnderTest: [] });
    }
  }

  function onPingProgress(payload: unknown): void {
    if (payload === null || typeof payload !== 'object') return;
    const event = payload as Partial<NodePingProgress>;
    const runId = screen.getState().latencyRunId;
    if (event.runId !== runId || typeof event.nodeId !== 'string') return;
    if (progress === null || progress.runId !== runId) progress = {runId, latency: new Map()};
    progress.latency.set(event.nodeId, finite(event.latencyMs) ? Math.round(event.latencyMs) : null);
    if (frameRequested) return;
    frameRequested = true;
    nextFrame(applyProgress);
  }

  // The servers a test needs: a guest session when there is no token, the account's list when
  // none is held. Failures leave the test to report that it has no route.
  async function prepareServers(): Promise<void> {
    const t = token();
    if (!t) {
      try {
        await account.whenBootstrapped();
        if (await tiko().getSession()) return;
        const auth = await account.ensureGuestSession();
        await account.applySession(auth, '');
      } catch {
        // No guest: the test goes on with the imported servers only.
      }
    } else if (account.getState().accountServers.length === 0) {
      try {
        account.applyNodeList(await apiClient.nodes(t));
      } catch {
        // No list: the test goes on with what the page holds.
      }
    }
  }

  async function testCurrentRoute(quiet: boolean): Promise<void> {
    const s = state();
    if (s.testing || s.busyGuard) return;
    store.update({ busyGuard: true });
    const attempt = store.nextAttempt();
    store.update({ testing: true, error: '' });
    const mini = () => state().mini;
    if (mini()) store.expandBarFor(6000);
    try {
      const { selectedRoute, importedServers } = state();
      if (!importedServers.some((r) => r.id === selectedRoute) && importedServers.length === 0) await prepareServers();

      const servers = account.getState().accountServers;
      const snap = state();
      const target = connectTarget({
        imported: snap.importedServers,
        account: servers,
        selected: snap.selectedRoute,
        latency: snap.latencyMap,
        signedIn: !!token(),
      });
      const shown =
        snap.selectedRoute || snap.importedServers[0]?.id || (servers[0] ? nodeRoute(servers[0]).id : '') || target;
      if (!target) {
        if (shown) setLatency({ [shown]: null });
        store.showError(tr('请先导入订阅链接或登录后选择线路。', 'Import a subscription or sign in first.'));
        return;
      }
      const both = (value: number | null) => setLatency({ [target]: value, ...(shown ? { [shown]: value } : {}) });

      const count = quiet ? 1 : 3;
      if (!quiet) store.showNotice(tr('正在进行 3 次线路连通测试…', 'Testing route connectivity (3 probes)…'));
      const mode = state().connected ? 'tunnel' : 'probe';
      const samples: (number | null)[] = [];
      for (let i = 0; i < count; i += 1) {
        let sample: number | null = null;
        try {
          const answer = await tiko().testConnection(target, state().smartSplit, token() ?? null, servers);
          if (answer?.ok === true && finite(answer.latencyMs)) sample = answer.latencyMs;
        } catch {
          sample = null;
        }
        samples.push(sample);
        if (i === 0 && sample !== null) both(Math.round(sample));
      }
      const mid = median(samples);
      const successes = samples.filter((x) => x !== null).length;
      both(mid === null ? null : Math.round(mid));

      const measurement: LineMeasurement = {
        time: new Date(now()).toISOString(),
        version: state().appVersion,
        samples,
        medianMs: mid,
        successCount: successes,
        mode,
      };
      screen.update({ lastLineMeasurement: measurement });
      writeStored(deps.storage, STORAGE_KEYS.lastLineMeasurement, JSON.stringify(measurement));

      if (!quiet) {
        store.showNotice(
          mid !== null
            ? tr(
                `测试完成：${successes}/${count} 次成功，中位耗时 ${mid} ms。`,
                `Route check passed (${successes}/${count}), median ${mid} ms.`,
              )
            : tr('线路测试超时，请检查网络或切换线路。', 'Route check timed out. Check your network or switch routes.'),
        );
      }
      if (mini()) store.expandBarFor(3200);
    } catch (failure) {
      store.update({ notice: '' });
      store.showError(errorText(failure, tr('线路连通性测试失败。', 'Route latency check failed.')));
      if (mini()) store.expandBarFor(2500);
    } finally {
      store.releaseBusyGuard(attempt);
      store.update({ testing: false });
    }
  }

  // The summary, with a fresh status of the engine when the native side answers.
  async function diagnosticSummary(): Promise<string> {
    let status: { connected: boolean; mode: string | null } | null = null;
    try {
      status = await tiko().getVpnStatus();
    } catch {
      status = null;
    }
    const s = state();
    const sc = screen.getState();
    const summary = {
      generatedAt: new Date(now()).toISOString(),
      appVersion: s.appVersion,
      platform: deps.platform().diagnosticsName,
      tunnelMode: status?.mode || s.tunnelMode,
      connectionPhase: s.phase,
      coreRunning: status ? status.connected === true : null,
      smartSplit: s.smartSplit,
      lastLineMeasurement: sc.lastLineMeasurement,
      downloadMeasurements: sc.downloadMeasurements,
    };
    return JSON.stringify(summary, null, 2);
  }

  // The clipboard is asked at the click itself, before the status is read: the webview refuses a
  // write that waits for the native side's answer. The summary follows once it is made.
  function copyDiagnostics(): Promise<void> {
    return browser.writeClipboard(diagnosticSummary()).then(
      () =>
        store.showNotice(
          tr('诊断摘要已复制，不包含账号、订阅或节点配置。', 'Diagnostic summary copied without account, subscription or node configuration.'),
        ),
      () => store.showError(tr('无法复制诊断摘要，请检查系统剪贴板权限。', 'Could not copy the diagnostic summary. Check clipboard permissions.')),
    );
  }

  return { pingAllRoutes, testCurrentRoute, copyDiagnostics, onPingProgress };
}

