// The connection as the user sees it: connect, disconnect, cancel, route switch, the rebuilds of a
// running connection, the start-up sequence and the timers that keep the page in step with the
// engine. Every operation that starts, stops, tests or rebuilds the connection takes the next
// attempt number; after each wait it looks again, and a superseded operation changes nothing.
import type { NodeList } from '../api/client';
import { subscribe, EVENT_MCP_STATE_CHANGED } from '../bridge/events';
import { displayNodeName, normalizeNodeName } from '../i18n/nodeNames';
import {
  CHAIN_EXIT_STORAGE_KEY,
  chainNodeIdFor,
  errorText,
  type ConnectResult,
  type ServerNode,
  type SubscriptionView,
  type VpnStatus,
} from '../bridge/tiko';
import { SMART_SPLIT_STORAGE_KEY, type RootState } from '../state/rootStore';
import { delay, ignore, translatorOf, writeStored, browserFacilities, type ConnectionDeps } from './deps';
import { allRoutes, connectTarget, findRoute, isDirect, nodeRoute, reconnectTarget } from './routes';

export const CONNECTED_MESSAGE = 'VPN 已连接。';
export const CANCEL_MINIMUM_MS = 420;
export const STATUS_POLL_MS = 2000;
export const WATCHDOG_TICK_MS = 5000;
export const WATCHDOG_GAP_MS = 15000;
export const SUBSCRIPTION_REFRESH_MS = 3_600_000;
export const AUTO_CONNECT_DELAY_MS = 700;
export const CHANGE_FOLLOW_MS = 500;

export interface ConnectionController {
  toggleConnection(auto?: boolean): Promise<void>;
  cancelConnection(): Promise<void>;
  switchRoute(id: string): Promise<void>;
  toggleSmartSplit(): Promise<void>;
  updateDomesticRules(): Promise<void>;
  saveAdblockSettings(enabled: boolean, allowlist: string[]): Promise<void>;
  disconnectForAccountChange(): Promise<void>;
  setChainExit(id: string): void;
  // Loads the stored subscription; re-imports it when it is an hour old or more.
  loadSubscription(): Promise<void>;
  adoptSubscription(view: SubscriptionView): void;
  // Reads afresh whether the engine may open a TUN device (Linux): a grant or a new group takes
  // effect without a restart. Also done after every connect.
  readTunAvailability(): void;
  // The start-up sequence and the timers; answers the function that stops them.
  start(): () => void;
}

// A native answer that did not bring the connection up: its message is the failure's text.
class Refusal {
  constructor(readonly message: string) {}
}

const refusal = (answer: ConnectResult) => new Refusal(typeof answer.message === 'string' ? answer.message : '');

// A connection to make: a server and its chained exit (null: none; left out: the stored one).
interface Route {
  nodeId: string;
  chain?: string | null;
}

// The chained exit as a bridge call's last argument: none given leaves the stored one to the bridge.
const chainArgument = (route: Route): [] | [string | null] => (route.chain === undefined ? [] : [route.chain]);

// Every change of the connection that the page makes on the user's behalf (route switch, smart
// split, rules update, ad-block save, the watchdog's rebuild, the recovery of an engine that ended
// on its own) takes one walk, so that they all end alike when someone else's change meets them.
// What differs between them:
interface Walk {
  // A newer operation of the page's own ends the walk where it is; the rules update and the
  // ad-block save run to their end instead.
  yields: boolean;
  // The running engine is stopped first; an engine that ended on its own is only connected again.
  restart: boolean;
  // The status the caller read right before; the walk reads it itself when it is not given.
  status?: VpnStatus | null;
  // The connection to make instead of the one that runs; none stops the walk with nothing changed.
  target?(runs: Route): Route | undefined;
}

// How a walk ended: its connection `made`; the program's state `shown` instead; or `left` to a
// newer operation of the page's own, or for want of a target.
type Walked = 'made' | 'shown' | 'left';

const changeUnderWay = (status: VpnStatus) => status.changing === 'connect' || status.changing === 'disconnect';

// The connection a status names, when it is connected and says on which server.
function runningIn(status: VpnStatus | null): Route | null {
  if (status?.connected !== true || typeof status.nodeId !== 'string' || status.nodeId === '') return null;
  return { nodeId: status.nodeId, chain: typeof status.chainNodeId === 'string' ? status.chainNodeId : null };
}

// A connection gone with no change under way, neither taken down on request nor replaced by a
// change that failed: its engine ended on its own.
const lostIn = (status: VpnStatus) =>
  status.connected !== true && !changeUnderWay(status) && status.disconnectedBy === undefined && typeof status.lastFailure !== 'string';

function updatedLongAgo(updatedAt: SubscriptionView['updatedAt'], now: number): boolean {
  if (updatedAt === null || updatedAt === undefined || updatedAt === '') return true;
  const time = typeof updatedAt === 'number' ? updatedAt : Date.parse(updatedAt);
  return !Number.isFinite(time) || now - time >= SUBSCRIPTION_REFRESH_MS;
}

// The imported servers of a subscription view.
export function importedServersOf(nodes: ServerNode[]): RootState['importedServers'] {
  return nodes.map((node) => {
    const record = node as Record<string, unknown>;
    return { ...nodeRoute(node), region: typeof record.region === 'string' ? record.region : '' };
  });
}

export function createConnectionController(deps: ConnectionDeps): ConnectionController {
  const { store, screen, account } = deps;
  const tiko = () => deps.bridge();
  const tr = translatorOf(store);
  const now = deps.now ?? Date.now;
  const browser = deps.browser ?? browserFacilities;
  const state = () => store.getState();
  const current = (attempt: number) => store.isCurrent(attempt);
  const token = () => account.getState().token;
  const accountServers = () => account.getState().accountServers;
  const lists = () => ({ imported: state().importedServers, account: accountServers() });
  const stopSession = (t: string | null) => (t ? account.stopVpnSession(t).catch(ignore) : Promise.resolve());
  const finish = (attempt: number) => {
    if (!current(attempt)) return;
    store.update({ busyGuard: false, busy: false });
  };

  function readTunAvailability(): void {
    if (!deps.platform().shellPresent) return;
    tiko()
      .getTunnelMode()
      .then((mode) => {
        if (mode.platform === 'linux') store.update({ tunPrivilegeMissing: mode.tunHelperInstalled === false });
      }, ignore);
  }

  // What the page knows of the connection the program runs, whoever made it: its server and chained
  // exit, and the smart split it runs with, which the switch then shows and the user's next own
  // connect starts from.
  function learnRunning(route: Route, smartSplit?: boolean): void {
    const chain = route.chain === undefined ? (chainNodeIdFor(deps.storage, route.nodeId) ?? '') : (route.chain ?? '');
    if (state().runningNode !== route.nodeId || state().runningChain !== chain) {
      store.update({ runningNode: route.nodeId, runningChain: chain });
    }
    if (typeof smartSplit === 'boolean' && state().smartSplit !== smartSplit) {
      store.update({ smartSplit });
      writeStored(deps.storage, SMART_SPLIT_STORAGE_KEY, String(smartSplit));
    }
  }

  // The running connection a status names, taken in.
  function learnFrom(status: VpnStatus | null): void {
    const running = runningIn(status);
    if (running) learnRunning(running, status?.smartSplit);
  }

  // Every connect, whatever asked for it, is followed by a fresh reading of the TUN availability.
  // One that succeeds is the connection that runs, superseded or not.
  async function connectEngine(route: Route, smartSplit: boolean, t: string | null, nodes: ServerNode[], onlyWhileDown = false): Promise<ConnectResult> {
    try {
      const answer = onlyWhileDown
        ? await tiko().connect(route.nodeId, smartSplit, t, nodes, route.chain, true)
        : await tiko().connect(route.nodeId, smartSplit, t, nodes, ...chainArgument(route));
      if (answer?.ok === true && answer.cancelled !== true) learnRunning(route);
      return answer;
    } finally {
      readTunAvailability();
    }
  }

  // The status, or null when it cannot be read.
  async function statusOrNull(): Promise<VpnStatus | null> {
    try {
      const status = await tiko().getVpnStatus();
      return status !== null && typeof status === 'object' ? status : null;
    } catch {
      return null;
    }
  }

  // The connection the page last knew to run, else the reconnect target: what it brings back.
  function lastRunning(): Route | undefined {
    const s = state();
    if (s.runningNode) return { nodeId: s.runningNode, chain: s.runningChain || null };
    const target = reconnectTarget({ ...lists(), selected: s.selectedRoute });
    return target ? { nodeId: target } : undefined;
  }

  // The status once no change of the connection is under way; null when it cannot be read.
  async function settledStatus(): Promise<VpnStatus | null> {
    let status = await statusOrNull();
    while (status && changeUnderWay(status)) {
      await delay(CHANGE_FOLLOW_MS);
      status = await statusOrNull();
    }
    return status;
  }

  // The walk starts from the connection as the program has it once a change under way has ended
  // (the one whose engine ended on its own included; without a status that names the server, the
  // one the page last knew; none fails). It reads the status again right before each step that
  // changes the connection, since an agent may change it at any time: a change begun by someone
  // else since the walk began, or one that cancelled the walk's connect, ends the walk on the
  // program's state as the status says it, with no failure of the page's own, as the user's own
  // connect ends. A connect that fails otherwise is the walk's failure, thrown.
  async function walk(attempt: number, how: Walk): Promise<Walked> {
    const stale = () => how.yields && !current(attempt);
    const endOn = async (status: VpnStatus) => {
      await followNativeChange(status);
      return 'shown' as const;
    };
    const first = how.status !== undefined ? how.status : await settledStatus();
    if (stale()) return 'left';
    // A connection taken down on request or by a change that failed is not brought back, and an
    // engine that runs again needs no recovery.
    if (first && !lostIn(first) && !(how.restart && first.connected === true)) return endOn(first);
    const seen = runningIn(first);
    const runs = seen ?? lastRunning();
    if (!runs) throw undefined;
    const route = how.target ? how.target(runs) : runs;
    if (!route) return 'left';
    if (how.restart) {
      // Taken down only while it is still the connection the walk read running: a change of
      // someone else's since stands. An engine that ended on its own leaves nothing to take down
      // (the connect clears what it left); a status that could not be read, or that names no
      // server, no connection to judge by.
      if (first === null || first.connected === true) {
        const taken = await tiko().disconnect(
          seen ? { nodeId: seen.nodeId, chainNodeId: seen.chain ?? null, smartSplit: first?.smartSplit } : undefined,
        );
        if (stale()) return 'left';
        if (taken?.cancelled === true) {
          const after = (await statusOrNull()) ?? { connected: false, mode: null };
          if (stale()) return 'left';
          return endOn(after);
        }
      }
      store.update({ connected: false });
      // After the walk's own disconnect nothing runs and no mark is left, unless someone else has
      // changed the connection since.
      const stopped = await statusOrNull();
      if (stale()) return 'left';
      if (stopped && !lostIn(stopped)) return endOn(stopped);
    }
    // Made only while the connection is still down as the walk last read it: a change of someone
    // else's that lands between that read and this step cancels it instead of being undone.
    const answer = await connectEngine(route, state().smartSplit, token() ?? null, accountServers(), true);
    if (stale()) return 'left';
    if (answer.cancelled === true) {
      const after = (await statusOrNull()) ?? { connected: false, mode: null };
      if (stale()) return 'left';
      // A cancel that shows no one else's change (the user's own, from the orb) is a failure of a
      // walk that runs to its end.
      if (how.yields || !lostIn(after)) return endOn(after);
    }
    if (!answer.ok) throw refusal(answer);
    return 'made';
  }

  // The page as the program has it once its connection is gone: failed with the failure of the
  // change that ended it, else not connected.
  function showStopped(status: VpnStatus): void {
    const failed = typeof status.lastFailure === 'string';
    store.update({
      connected: false,
      wanted: false,
      elapsedSeconds: 0,
      phase: failed ? 'failed' : 'idle',
      error: failed ? errorText(status.lastFailure, tr('暂时无法建立连接。', 'Could not establish the VPN connection.')) : '',
    });
  }

  // What `getVpnStatus` says about the engine after a failure; a failed call counts as stopped.
  async function engineRunning(): Promise<boolean> {
    return (await statusOrNull())?.connected === true;
  }

  async function toggleConnection(_auto = false): Promise<void> {
    const s = state();
    if (s.testing || s.phase === 'canceling' || s.phase === 'disconnecting') return;
    if (s.phase === 'connecting' || s.phase === 'reconnecting' || (s.busy && !s.connected)) {
      await cancelConnection();
      return;
    }
    if (s.busyGuard) return;

    const attempt = store.nextAttempt();
    const wasConnected = s.connected;
    const previousPhase = s.phase;
    store.update({
      busyGuard: true,
      busy: true,
      wanted: !wasConnected,
      phase: wasConnected ? 'disconnecting' : 'connecting',
      error: '',
    });
    store.showActionLabel('');

    let target = connectTarget({ ...lists(), selected: s.selectedRoute, latency: s.latencyMap, signedIn: !!token() });
    let sessionToken: string | null = null;
    try {
      if (wasConnected) {
        await tiko().disconnect();
        const t = token();
        if (!isDirect(target) && t) void stopSession(t);
        if (current(attempt)) store.update({ connected: false, elapsedSeconds: 0, phase: 'idle' });
        return;
      }

      let t = token();
      if (!isDirect(target) && !t) {
        try {
          await account.whenBootstrapped();
          t = await tiko().getSession();
          if (!t) {
            const auth = await account.ensureGuestSession();
            await account.applySession(auth, '');
            t = auth.token;
          }
        } catch (failure) {
          if (current(attempt)) {
            store.update({
              wanted: false,
              phase: 'failed',
              error: errorText(
                failure,
                tr('游客账户暂时无法创建，请检查网络后重试。', 'Could not initialize guest session. Please check your network and try again.'),
              ),
            });
          }
          return;
        }
        if (!current(attempt)) return;
      }

      let servers = accountServers();
      if (!isDirect(target) && t && servers.length === 0) {
        const list: NodeList | null = await account.refreshAccountNodes(t);
        if (!current(attempt)) return;
        if (list && Array.isArray(list.nodes) && list.nodes.length > 0) {
          servers = list.nodes;
          const ids = servers.map((n) => nodeRoute(n).id);
          if (!target || !ids.includes(target)) target = list.defaultNodeId || ids[0];
        }
      }

      if (!target) target = state().importedServers[0]?.id || (servers[0] ? nodeRoute(servers[0]).id : undefined);
      if (!target) {
        if (current(attempt)) {
          store.update({
            wanted: false,
            phase: 'failed',
            error: tr('当前账户没有可用线路配置，请稍后刷新线路重试。', 'No routes are currently available. Please refresh routes and try again.'),
          });
        }
        return;
      }

      if (!isDirect(target) && t) {
        await account.startVpnSession(t);
        sessionToken = t;
        if (!current(attempt)) {
          void stopSession(t);
          return;
        }
      }

      const answer = await connectEngine({ nodeId: target }, state().smartSplit, t ?? null, servers);
      if (!current(attempt) || answer.cancelled === true) {
        void stopSession(sessionToken);
        // The native attempt was superseded from outside the page: this attempt ends where it began.
        if (current(attempt)) store.update({ wanted: false, phase: previousPhase });
        return;
      }
      if (!answer.ok) {
        void stopSession(sessionToken);
        throw refusal(answer);
      }
      const mode = answer.mode === 'tun' || answer.mode === 'proxy' ? answer.mode : state().tunnelMode;
      store.update({ tunnelMode: mode, elapsedSeconds: 0, connected: true, phase: 'connected' });
      if (typeof answer.message === 'string' && answer.message !== CONNECTED_MESSAGE && answer.message !== '') {
        store.showNotice(answer.message);
      }
    } catch (failure) {
      if (!current(attempt)) return;
      const running = await engineRunning();
      if (!current(attempt)) return;
      store.update({
        connected: running,
        wanted: running,
        phase: running ? 'connected' : 'failed',
        error: errorText(failure, tr('暂时无法建立连接。', 'Could not establish the VPN connection.')),
      });
    } finally {
      finish(attempt);
    }
  }

  async function cancelConnection(): Promise<void> {
    const attempt = store.nextAttempt();
    store.update({ busyGuard: true, wanted: false, phase: 'canceling', error: '', notice: '' });
    if (state().mini) store.expandBarFor(2200);
    await Promise.all([
      tiko()
        .disconnect()
        .catch(ignore),
      stopSession(token()),
      delay(CANCEL_MINIMUM_MS),
    ]);
    if (!current(attempt)) return;
    store.update({ connected: false, busy: false, elapsedSeconds: 0, phase: 'idle', busyGuard: false });
    store.showActionLabel(tr('已取消连接', 'Canceled'), 1800);
    if (state().mini) store.expandBarFor(1800);
  }

  // The names of a route in the notices: the server's own name as the list shows it.
  function noticeNames(id: string): { zh: string; en: string } {
    const route = id ? findRoute(lists(), id) : undefined;
    return route?.name
      ? { zh: normalizeNodeName(route.name), en: displayNodeName(route.name, 'en') }
      : { zh: '自动选择线路', en: 'Auto select' };
  }

  // A route chosen while connected replaces the running connection: an explicit one with that
  // server, the automatic one with the connection as the program has it. Nothing is connected
  // when nothing runs by then; the choice then holds for the next connection.
  async function switchRoute(id: string): Promise<void> {
    const s = state();
    if (s.busyGuard) return;
    if (id && id === s.chainExit) setChainExit('');
    const previous = s.selectedRoute;
    store.update({ selectedRoute: id, error: '' });

    const selectedNotice = () => {
      const route = findRoute(lists(), id);
      if (!route) return tr('已选择自动选择线路。', 'Auto route selection enabled.');
      return tr(
        `已选择线路：${normalizeNodeName(route.name)}。点击电源按钮连接。`,
        `Selected ${displayNodeName(route.name, 'en')}. Press the power button to connect.`,
      );
    };
    if (id) {
      if (!findRoute(lists(), id)) {
        store.showNotice(tr('线路列表已更新，请重新选择线路。', 'Routes updated. Please select a route again.'));
        return;
      }
      if (!state().connected) {
        store.showNotice(selectedNotice());
        return;
      }
    } else {
      store.showNotice(selectedNotice());
      if (!state().connected) return;
    }

    const needsSignIn = (target: string) => !state().importedServers.some((r) => r.id === target) && !token();
    if (id && needsSignIn(id)) {
      store.update({ selectedRoute: previous, error: tr('此线路需要登录账户后使用。', 'Sign in to use this route.') });
      return;
    }

    if (!store.takeBusyGuard()) return;
    const attempt = store.nextAttempt();
    store.update({ phase: 'reconnecting', busy: true });
    let names = noticeNames(id);
    const switching = () => store.showNotice(tr(`正在切换到 ${names.zh}…`, `Switching to ${names.en}…`));
    if (id) switching();
    try {
      const walked = await walk(attempt, {
        yields: true,
        restart: true,
        target: (runs) => {
          if (id) return { nodeId: id };
          names = noticeNames(runs.nodeId);
          if (needsSignIn(runs.nodeId)) {
            store.update({ selectedRoute: previous, phase: 'connected', error: tr('此线路需要登录账户后使用。', 'Sign in to use this route.') });
            return undefined;
          }
          switching();
          return runs;
        },
      });
      // Not connected by then, the choice holds for the next connection.
      if (walked === 'shown' && id && !state().connected) store.showNotice(selectedNotice());
      if (walked !== 'made') return;
      store.update({ connected: true, wanted: true, phase: 'connected' });
      store.showNotice(tr(`已切换到 ${names.zh}。`, `Switched to ${names.en}.`));
    } catch (failure) {
      if (!current(attempt)) return;
      const zh = errorText(failure, '连接失败。');
      const en = errorText(failure, 'Connection failed.');
      store.update({
        connected: false,
        wanted: false,
        phase: 'failed',
        error: tr(`切换到 ${names.zh} 失败：${zh} 请重新连接。`, `Failed to switch to ${names.en}: ${en}`),
      });
    } finally {
      finish(attempt);
    }
  }

  async function toggleSmartSplit(): Promise<void> {
    const s = state();
    if (s.busyGuard || s.testing) return;
    const next = !s.smartSplit;
    store.update({ smartSplit: next });
    writeStored(deps.storage, SMART_SPLIT_STORAGE_KEY, String(next));
    if (!s.connected) return;

    store.update({ busyGuard: true });
    const attempt = store.nextAttempt();
    store.update({ busy: true, phase: 'reconnecting', error: '' });
    try {
      if ((await walk(attempt, { yields: true, restart: true })) !== 'made') return;
      store.update({ connected: true, wanted: true, phase: 'connected' });
      store.showNotice(next ? tr('已切换到国内智能分流。', 'Switched to Smart Split.') : tr('已切换到全局代理。', 'Switched to Global VPN.'));
    } catch (failure) {
      if (!current(attempt)) return;
      store.update({
        connected: false,
        wanted: false,
        phase: 'failed',
        error: errorText(failure, tr('连接失败。', 'Connection failed.')) + tr(' 当前已断开连接。', ' Disconnected.'),
      });
    } finally {
      finish(attempt);
    }
  }

  // The rebuild of the rules update and the ad-block save: runs to its end whatever the page does
  // meanwhile, and a `cancelled` answer that no one else's change explains counts as a failure.
  async function rebuildToEnd(attempt: number): Promise<void> {
    store.update({ busy: true, phase: 'reconnecting' });
    if ((await walk(attempt, { yields: false, restart: true })) !== 'made') return;
    store.update({ connected: true, wanted: true, phase: 'connected' });
  }

  // A change of the connection that runs on the native side without this page having asked for
  // it (an agent's, or the page's own from before it was loaded again): shown under way as the
  // page's own, and as it ended once the status no longer says it is under way. The toggle cancels
  // a connect followed so, as it cancels the page's own.
  async function followNativeChange(first: VpnStatus): Promise<void> {
    const attempt = store.nextAttempt();
    const showUnderWay = (status: VpnStatus) =>
      store.update(
        status.changing === 'disconnect'
          ? { wanted: false, phase: 'disconnecting', connected: status.connected === true }
          : { wanted: true, phase: 'connecting', connected: false },
      );
    store.update({ busyGuard: true, busy: true, error: '' });
    let status = first;
    try {
      while (status.changing === 'connect' || status.changing === 'disconnect') {
        showUnderWay(status);
        await delay(CHANGE_FOLLOW_MS);
        if (!current(attempt)) return;
        try {
          status = await tiko().getVpnStatus();
        } catch (failure) {
          // A status that cannot be read counts as not connected.
          status = { connected: false, mode: null, lastFailure: errorText(failure, '') };
        }
        if (!current(attempt)) return;
      }
      const connected = status.connected === true;
      const failed = typeof status.lastFailure === 'string';
      if (connected && (status.mode === 'tun' || status.mode === 'proxy')) store.update({ tunnelMode: status.mode });
      learnFrom(status);
      store.update({
        connected,
        wanted: connected,
        elapsedSeconds: 0,
        phase: connected ? 'connected' : failed ? 'failed' : 'idle',
        error: failed ? errorText(status.lastFailure, tr('暂时无法建立连接。', 'Could not establish the VPN connection.')) : '',
      });
      readTunAvailability();
    } finally {
      finish(attempt);
    }
  }

  // After a failed rebuild: a change that replaced the rebuild's connect is followed to its end.
  async function settleFromStatus(): Promise<void> {
    const status = await statusOrNull();
    if (status && changeUnderWay(status)) return followNativeChange(status);
    learnFrom(status);
    const connected = status?.connected === true;
    store.update({ connected, wanted: connected, phase: connected ? 'connected' : 'failed' });
  }

  async function updateDomesticRules(): Promise<void> {
    const s = state();
    if (s.busyGuard || s.testing) return;
    const attempt = store.nextAttempt();
    const wasConnected = s.connected;
    store.update({ busyGuard: true, error: '' });
    account.setFormBusy(true);
    try {
      const answer = await tiko().updateRules();
      const reused = answer?.reusedCache === true;
      if (state().connected && !reused) await rebuildToEnd(attempt);
      store.showNotice(
        reused
          ? tr('规则源暂时不可达，已继续使用上次缓存。', 'Rule source unreachable; continuing with cached rules.')
          : tr('国内分流规则已更新。', 'Domestic routing rules updated.'),
      );
    } catch (failure) {
      if (wasConnected) await settleFromStatus();
      store.showError(errorText(failure, tr('规则更新失败。', 'Could not update rules.')));
    } finally {
      store.update({ busyGuard: false, busy: false });
      account.setFormBusy(false);
    }
  }

  async function saveAdblockSettings(enabled: boolean, allowlist: string[]): Promise<void> {
    const s = state();
    if (s.busyGuard || s.testing || screen.getState().adblockBusy) return;
    const attempt = store.nextAttempt();
    const wasConnected = s.connected;
    let saved = false;
    store.update({ busyGuard: true, error: '' });
    screen.update({ adblockBusy: true });
    try {
      await tiko().setAdblockSettings(enabled, allowlist);
      saved = true;
      screen.update({ adblockEnabled: enabled, adblockAllowlist: allowlist, openSheet: null });
      if (state().connected) await rebuildToEnd(attempt);
      store.showNotice(
        enabled
          ? tr('广告拦截已开启，连接 VPN 后生效。', 'Ad blocking is enabled while the VPN is connected.')
          : tr('广告拦截已关闭。', 'Ad blocking is off.'),
      );
    } catch (failure) {
      if (saved && wasConnected) await settleFromStatus();
      store.showError(errorText(failure, tr('保存广告拦截设置失败。', 'Could not save ad blocking settings.')));
    } finally {
      store.update({ busyGuard: false, busy: false });
      screen.update({ adblockBusy: false });
    }
  }

  async function disconnectForAccountChange(): Promise<void> {
    const s = state();
    if (!s.connected && !s.busy) return;
    store.nextAttempt();
    store.update({ wanted: false });
    await tiko()
      .disconnect()
      .catch(ignore);
    await stopSession(token());
    store.update({ connected: false, busy: false, busyGuard: false, phase: 'idle', elapsedSeconds: 0 });
  }

  function setChainExit(id: string): void {
    store.update({ chainExit: id });
    writeStored(deps.storage, CHAIN_EXIT_STORAGE_KEY, id === '' ? null : id);
  }

  function adoptSubscription(view: SubscriptionView): void {
    const imported = importedServersOf(Array.isArray(view.nodes) ? view.nodes : []);
    const selected = state().selectedRoute;
    const stale = selected === '' || (isDirect(selected) && !imported.some((r) => r.id === selected));
    store.update({
      subscription: view,
      importedServers: imported,
      selectedRoute: stale ? (imported[0]?.id ?? '') : selected,
    });
  }

  let subscriptionLoading = false;
  async function loadSubscription(): Promise<void> {
    if (subscriptionLoading) return;
    subscriptionLoading = true;
    try {
      let view = await tiko().getSubscription();
      if (view.configured && view.url && updatedLongAgo(view.updatedAt, now())) {
        try {
          view = await tiko().importSubscription(view.url);
        } catch {
          // The stored view stays; a failed refresh shows nothing.
        }
      }
      adoptSubscription(view);
    } catch {
      // Nothing stored could be read: the page goes on with what it holds.
    } finally {
      subscriptionLoading = false;
    }
  }

  // ---- Start-up and timers ----

  function start(): () => void {
    const stops: (() => void)[] = [];
    let subscriptionSettled = false;
    let sessionSettled = false;
    const checkStartup = () => {
      if (subscriptionSettled && sessionSettled && !state().startupComplete) store.update({ startupComplete: true });
    };

    writeStored(deps.storage, SMART_SPLIT_STORAGE_KEY, String(state().smartSplit));

    loadSubscription().finally(() => {
      subscriptionSettled = true;
      checkStartup();
    });
    const refresh = setInterval(() => void loadSubscription(), SUBSCRIPTION_REFRESH_MS);
    stops.push(() => clearInterval(refresh));

    const attemptAtCall = state().attempt;
    tiko()
      .getVpnStatus()
      .then(
        (status) => {
          if (!state().busyGuard && state().attempt === attemptAtCall) {
            if (changeUnderWay(status)) {
              void followNativeChange(status);
              return;
            }
            const connected = status.connected === true;
            learnFrom(status);
            store.update({ connected, wanted: connected, phase: connected ? 'connected' : 'idle' });
          }
        },
        ignore,
      )
      .finally(() => store.update({ firstStatusRead: true }));

    account
      .bootstrapAccount()
      .catch(ignore)
      .finally(() => {
        sessionSettled = true;
        checkStartup();
      });

    tiko()
      .getStartupEnabled()
      .then((enabled) => screen.update({ startupEnabled: enabled === true }), ignore);

    if (deps.platform().shellPresent) {
      deps
        .appVersion?.()
        .then((version) => version && store.update({ appVersion: version }), ignore);
      tiko()
        .getTunnelMode()
        .then((mode) => {
          const value = mode.activeMode || mode.preferredMode;
          if (value === 'tun' || value === 'proxy') store.update({ tunnelMode: value });
          if (mode.platform === 'linux') store.update({ tunPrivilegeMissing: mode.tunHelperInstalled === false });
        }, ignore);
    }

    if (deps.platform().desktop && typeof tiko().getAdblockSettings === 'function') {
      tiko()
        .getAdblockSettings()
        .then(
          (settings) =>
            screen.update({
              adblockEnabled: settings.enabled === true,
              adblockAllowlist: Array.isArray(settings.allowlist) ? settings.allowlist.map(String) : [],
              adblockRuleCount: typeof settings.ruleCount === 'number' ? settings.ruleCount : 0,
            }),
          (failure) => store.showError(errorText(failure, '无法读取广告拦截设置。')),
        );
    }

    // An agent's connect or disconnect is followed by this event: the page shows it at once, even
    // while not connected, when its status poll does not run.
    if (deps.platform().shellPresent) stops.push(subscribe(EVENT_MCP_STATE_CHANGED, () => void statusPoll(), deps.listen));
    stops.push(startConnectedTimers());
    stops.push(startAutoConnect());
    stops.push(startChainExitCleanUp());
    return () => {
      for (const stop of stops) stop();
    };
  }

  // The status poll, the network watchdog and the elapsed time run while connected.
  function startConnectedTimers(): () => void {
    let running: (() => void) | null = null;
    const begin = () => {
      const poll = setInterval(() => void statusPoll(), STATUS_POLL_MS);
      const elapsed = setInterval(() => store.update((s) => ({ elapsedSeconds: s.elapsedSeconds + 1 })), 1000);
      const stops = [() => clearInterval(poll), () => clearInterval(elapsed)];
      if (deps.platform().desktop) {
        let lastTick = now();
        const tick = setInterval(() => {
          const at = now();
          const gap = at - lastTick;
          lastTick = at;
          if (gap > WATCHDOG_GAP_MS) void networkCheck();
        }, WATCHDOG_TICK_MS);
        stops.push(() => clearInterval(tick), browser.onOnline(() => void networkCheck()));
      }
      return () => stops.forEach((stop) => stop());
    };
    const follow = () => {
      const connected = state().connected;
      if (connected && !running) running = begin();
      if (!connected && running) {
        running();
        running = null;
      }
      if (!connected && state().elapsedSeconds !== 0) store.update({ elapsedSeconds: 0 });
    };
    const unsubscribe = store.subscribe(follow);
    follow();
    return () => {
      unsubscribe();
      running?.();
      running = null;
    };
  }

  // The status read while no operation of the page's own runs (the poll, and the cue of an agent's
  // change) and taken in.
  async function statusPoll(): Promise<void> {
    const seen = state().attempt;
    const status = await statusOrNull();
    const s = state();
    if (!status || s.attempt !== seen || s.busyGuard || s.testing) return;
    adoptStatus(status);
  }

  // The page shows the connection as the program has it, whoever changed it: a change under way is
  // followed to its end, a connection made elsewhere shown with its server, one taken down on
  // request or by a change that failed shown gone. Only one whose engine ended on its own, which
  // the user wanted, is brought back, once.
  function adoptStatus(status: VpnStatus): void {
    if (changeUnderWay(status)) {
      void followNativeChange(status);
      return;
    }
    const s = state();
    if (status.connected === true) {
      const running = runningIn(status);
      const replaced = running !== null && s.runningNode !== '' && s.runningNode !== running.nodeId;
      learnFrom(status);
      if (!s.connected || replaced) {
        const mode = status.mode === 'tun' || status.mode === 'proxy' ? status.mode : s.tunnelMode;
        store.update({ connected: true, wanted: true, phase: 'connected', tunnelMode: mode, elapsedSeconds: 0 });
        if (!s.connected) store.update({ error: '' });
      }
      return;
    }
    if (!s.connected) return;
    if (lostIn(status) && s.wanted) void recoverLost();
    else showStopped(status);
  }

  // Brings back a connection whose engine ended on its own, without a VPN-session call.
  async function recoverLost(): Promise<void> {
    store.update({ busyGuard: true });
    const attempt = store.nextAttempt();
    store.update({ connected: false, busy: true, phase: 'reconnecting' });
    try {
      if ((await walk(attempt, { yields: true, restart: false })) !== 'made') return;
      store.update({ connected: true, phase: 'connected' });
      store.showNotice(tr('连接已恢复。', 'Connection restored.'));
    } catch {
      if (!current(attempt)) return;
      store.update({
        wanted: false,
        phase: 'failed',
        error: tr('连接中断，自动恢复失败。请检查网络后重新连接。', 'Connection lost and recovery failed. Check your network and reconnect.'),
      });
    } finally {
      finish(attempt);
    }
  }

  // Tests the connection that runs; the page leaves a change under way, and a connection gone, to the
  // status to show, and rebuilds only a connection that still runs on the server it tested.
  async function networkCheck(): Promise<void> {
    const s = state();
    if (!browser.isOnline() || !s.wanted || s.busyGuard || s.testing || !lastRunning()) return;
    store.update({ busyGuard: true });
    const attempt = store.nextAttempt();
    let handOver: VpnStatus | null = null;
    const runsOn = (status: VpnStatus | null, route?: Route) => {
      if (status && (changeUnderWay(status) || status.connected !== true)) return false;
      const running = runningIn(status);
      return !route || !running || (running.nodeId === route.nodeId && (route.chain === undefined || running.chain === route.chain));
    };
    try {
      const before = await statusOrNull();
      if (!current(attempt)) return;
      if (!runsOn(before)) {
        handOver = before;
        return;
      }
      const route = runningIn(before) ?? lastRunning();
      if (!route) return;
      for (let i = 0; i < 2; i += 1) {
        try {
          const answer = await tiko().testConnection(
            route.nodeId,
            state().smartSplit,
            token() ?? null,
            accountServers(),
            ...chainArgument(route),
          );
          if (answer?.ok === true) return;
        } catch {
          // A rejected test counts as a failed one.
        }
      }
      if (!current(attempt)) return;
      const after = await statusOrNull();
      if (!current(attempt)) return;
      if (!runsOn(after, route)) {
        handOver = after;
        return;
      }
      store.update({ busy: true, phase: 'reconnecting' });
      if ((await walk(attempt, { yields: true, restart: true, status: after, target: () => route })) !== 'made') return;
      store.update({ connected: true, phase: 'connected' });
      store.showNotice(tr('网络变化后连接已恢复。', 'Connection restored after a network change.'));
    } catch {
      if (!current(attempt)) return;
      store.update({
        wanted: false,
        connected: false,
        phase: 'failed',
        error: tr(
          '网络变化后连接恢复失败，请检查网络并重新连接。',
          'Could not restore the connection after a network change. Please reconnect.',
        ),
      });
    } finally {
      finish(attempt);
      if (handOver && current(attempt)) adoptStatus(handOver);
    }
  }

  // Considered once, when start-up is complete and the first status has been read.
  function startAutoConnect(): () => void {
    let pending: ReturnType<typeof setTimeout> | null = null;
    let watched = '';
    const signature = () => {
      const s = state();
      return JSON.stringify([
        s.connected,
        s.busy,
        s.importedServers.map((r) => r.id),
        accountServers().map((n) => nodeRoute(n).id),
        screen.getState().autoConnect,
      ]);
    };
    const withdraw = () => {
      if (pending !== null) clearTimeout(pending);
      pending = null;
    };
    const watch = () => {
      if (pending !== null && signature() !== watched) withdraw();
      const s = state();
      if (s.autoConnectDone || !s.startupComplete || !s.firstStatusRead) return;
      const prefs = screen.getState();
      if (!prefs.autoConnect || !prefs.autoConnectAtStart) return;
      store.update({ autoConnectDone: true });
      if (s.connected || s.busy || allRoutes(lists()).length === 0) return;
      watched = signature();
      pending = setTimeout(() => {
        pending = null;
        void toggleConnection(true);
      }, AUTO_CONNECT_DELAY_MS);
    };
    const stops = [store.subscribe(watch), account.subscribe(watch), screen.subscribe(watch)];
    watch();
    return () => {
      withdraw();
      stops.forEach((stop) => stop());
    };
  }

  // A chain exit that the refreshed subscription no longer lists is turned off.
  function startChainExitCleanUp(): () => void {
    const check = () => {
      const s = state();
      if (s.chainExit && s.subscription.updatedAt && !s.importedServers.some((r) => r.id === s.chainExit)) {
        setChainExit('');
      }
    };
    const stop = store.subscribe(check);
    check();
    return stop;
  }

  return {
    toggleConnection,
    cancelConnection,
    switchRoute,
    toggleSmartSplit,
    updateDomesticRules,
    saveAdblockSettings,
    disconnectForAccountChange,
    setChainExit,
    loadSubscription,
    adoptSubscription,
    readTunAvailability,
    start,
  };
}

