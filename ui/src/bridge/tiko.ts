// The bridge `tiko`: the page's only way to the native side. Each operation calls one native
// command with one object of camelCase arguments and answers its JSON value; a failing command
// rejects with its error text, unchanged.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type ServerNode = Record<string, unknown>;

export interface SubscriptionView {
  configured: boolean;
  url: string | null;
  host: string;
  updatedAt: string | number | null;
  nodes: ServerNode[];
  traffic: unknown;
  expireAt: number | null;
}

export interface TunnelModeState {
  platform?: string;
  preferredMode: string;
  activeMode: string | null;
  tunHelperInstalled?: boolean;
  ok?: boolean;
}

export interface ConnectResult {
  ok: boolean;
  message?: string;
  mode?: string | null;
  cancelled?: boolean;
}

export interface PingResults {
  results: Record<string, number | null>;
}

export interface ConnectionTestResult {
  ok: boolean;
  message?: string;
  latencyMs?: number | null;
}

export interface DownloadMeasurement {
  bytes: number;
  elapsedMs: number;
  mbps: number;
  connected: boolean;
}

// A running connection as the status names it.
export interface RunningConnection {
  nodeId: string;
  chainNodeId: string | null;
  smartSplit?: boolean;
}

export interface DisconnectResult {
  ok?: boolean;
  cancelled?: boolean;
}

export interface VpnStatus {
  connected: boolean;
  mode: string | null;
  // A change of the connection under way on the native side (an agent's, or one this page asked
  // for before it was loaded again).
  changing?: 'connect' | 'disconnect';
  // The failure the newest change ended with, until the next one begins.
  lastFailure?: string;
  // While connected: the server the connection runs on, its chained exit and the smart split it
  // was made with, whoever made it.
  nodeId?: string;
  chainNodeId?: string;
  smartSplit?: boolean;
  // The newest change was a disconnect that an agent asked for (on its own right or with the
  // user's approval), until the next one begins: the connection was not lost.
  disconnectedBy?: 'agent';
}

export interface AdblockSettings {
  enabled: boolean;
  allowlist: string[];
  ruleCount: number;
}

export type McpStateView = Record<string, unknown>;
export type RoutingPlan = Record<string, unknown>;
export type AgentPermissions = Record<string, boolean> | boolean[];

export interface TikoBridge {
  apiBaseUrl: string;
  getSession(): Promise<string | null>;
  setSession(token: string): Promise<unknown>;
  clearSession(): Promise<unknown>;
  minimize(): Promise<unknown>;
  close(): Promise<unknown>;
  // Whether a tray host shows the program's icon, so that a window closed to the tray can come back.
  getTrayAvailable?(): Promise<boolean>;
  exit(): Promise<unknown>;
  setMiniMode(mini: boolean, expanded: boolean, alwaysOnTop: boolean): Promise<unknown>;
  setTrayLanguage(lang: string): Promise<unknown>;
  getStartupEnabled(): Promise<boolean>;
  setStartupEnabled(enabled: boolean): Promise<unknown>;
  openCheckout(url: string): Promise<unknown>;
  getRuleStatus(): Promise<{ ready: boolean; updatedAt: string | null }>;
  updateRules(): Promise<{ reusedCache: boolean; updatedAt: string | null }>;
  getAdblockSettings(): Promise<AdblockSettings>;
  setAdblockSettings(enabled: boolean, allowlist: string[]): Promise<unknown>;
  updateAdblockRules(): Promise<{ ruleCount: number }>;
  getSubscription(): Promise<SubscriptionView>;
  importSubscription(url: string): Promise<SubscriptionView>;
  removeSubscription(): Promise<unknown>;
  getTunnelMode(): Promise<TunnelModeState>;
  setTunnelMode(mode: string): Promise<TunnelModeState>;
  // The chained exit is the stored one unless `chainNodeId` is given (null: none). With
  // `onlyWhileDown` the connect brings back a connection that is down and is made only while it is
  // down as the page last read it: after someone else's change since, it answers cancelled and
  // changes nothing.
  connect(
    nodeId: string,
    smartSplit: boolean,
    token?: string | null,
    nodes?: ServerNode[],
    chainNodeId?: string | null,
    onlyWhileDown?: boolean,
  ): Promise<ConnectResult>;
  pingNodes(nodeIds: string[], token?: string | null, nodes?: ServerNode[], runId?: string): Promise<PingResults>;
  testConnection(
    nodeId: string,
    smartSplit: boolean,
    token?: string | null,
    nodes?: ServerNode[],
    chainNodeId?: string | null,
  ): Promise<ConnectionTestResult>;
  measureDownload(): Promise<DownloadMeasurement>;
  // With `onlyWhileRunning` the connection is taken down only while it is still the one the page
  // last read running (server, chained exit, split), with no change under way: after someone
  // else's change since, it answers `{cancelled: true}` and changes nothing.
  disconnect(onlyWhileRunning?: RunningConnection): Promise<DisconnectResult>;
  getVpnStatus(): Promise<VpnStatus>;
  getMcpState?(): Promise<McpStateView>;
  setMcpEnabled?(enabled: boolean, port?: number | null): Promise<McpStateView>;
  createMcpAgent?(
    name: string,
    clientType: string,
    scopes: string[],
    permissions: AgentPermissions,
  ): Promise<{ agent: Record<string, unknown>; plainToken: string; clientConfigs: unknown }>;
  updateMcpAgent?(agentId: string, scopes: string[], permissions: AgentPermissions): Promise<McpStateView>;
  revokeMcpAgent?(agentId: string): Promise<McpStateView>;
  resolveMcpConfirmation?(confirmationId: string, approve: boolean): Promise<McpStateView>;
  previewCustomRouting?(operation: string, rules: unknown[], smartSplit?: boolean): Promise<RoutingPlan>;
  applyCustomRouting?(planId: string): Promise<unknown>;
  rollbackCustomRouting?(snapshotId?: string | null): Promise<unknown>;
  removeCustomRule?(ruleId: string): Promise<McpStateView>;
}

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

// The page's message for a failure: a non-blank text is the message itself; an object's text
// member `message` is taken even when empty; anything else gives the fallback.
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error.trim() !== '' ? error : fallback;
  if (error !== null && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return fallback;
}

export const CHAIN_EXIT_STORAGE_KEY = 'tiko.chainExitNodeId';
export const PREVIEW_SESSION_STORAGE_KEY = 'tiko.session';

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// The exit server of a chained connection, read at the moment of the call: the stored id when
// there is one and it is not the server of the call itself.
export function chainNodeIdFor(storage: KeyValueStorage | undefined, nodeId: string): string | null {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(CHAIN_EXIT_STORAGE_KEY) ?? null;
  } catch {
    stored = null;
  }
  return stored && stored !== nodeId ? stored : null;
}

// Leaves out arguments the caller left undefined, as the JSON object would.
function args(values: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(values)) if (value !== undefined) out[key] = value;
  return out;
}

export interface SubscriptionParser {
  parseSubscriptionContent(content: string): ServerNode[] | Promise<ServerNode[]>;
}

interface FetchedSubscription {
  url: string;
  content: string;
  traffic?: unknown;
  expireAt?: number | null;
}

export interface DesktopBridgeOptions {
  invoke: Invoke;
  storage?: KeyValueStorage;
  // Loads the subscription parser document on demand.
  loadSubscriptionParser: () => Promise<SubscriptionParser>;
}

export function createDesktopBridge(options: DesktopBridgeOptions): TikoBridge {
  const { invoke, storage } = options;
  const call = <T>(command: string, values: Record<string, unknown> = {}) =>
    invoke(command, args(values)) as Promise<T>;
  // The chained exit of a call: the one given, else the stored one.
  const chain = (nodeId: string, given?: string | null) => (given === undefined ? chainNodeIdFor(storage, nodeId) : given);

  return {
    apiBaseUrl: '',
    getSession: () => call('get_session'),
    setSession: (token) => call('set_session', { token }),
    clearSession: () => call('clear_session'),
    minimize: () => call('minimize'),
    close: () => call('close'),
    getTrayAvailable: () => call('get_tray_available'),
    exit: () => call('exit_app'),
    setMiniMode: (mini, expanded, alwaysOnTop) => call('set_mini_mode', { mini, expanded, alwaysOnTop }),
    setTrayLanguage: (lang) => call('set_tray_language', { lang }),
    getStartupEnabled: () => call('get_startup_enabled'),
    setStartupEnabled: (enabled) => call('set_startup_enabled', { enabled }),
    openCheckout: (url) => call('open_checkout', { url }),
    getRuleStatus: () => call('get_rule_status'),
    updateRules: () => call('update_rules'),
    getAdblockSettings: () => call('get_adblock_settings'),
    setAdblockSettings: (enabled, allowlist) => call('set_adblock_settings', { enabled, allowlist }),
    updateAdblockRules: () => call('update_adblock_rules'),
    getSubscription: () => call('get_subscription'),
    async importSubscription(url) {
      const [parser, fetched] = await Promise.all([
        options.loadSubscriptionParser(),
        call<FetchedSubscription>('fetch_subscription', { url }),
      ]);
      const nodes = await parser.parseSubscriptionContent(fetched.content);
      return call<SubscriptionView>('save_subscription', {
        url: fetched.url,
        nodes,
        traffic: fetched.traffic,
        expireAt: fetched.expireAt,
      });
    },
    removeSubscription: () => call('remove_subscription'),
    getTunnelMode: () => call('get_tunnel_mode'),
    setTunnelMode: (mode) => call('set_tunnel_mode', { mode }),
    connect: (nodeId, smartSplit, token, nodes, chainNodeId, onlyWhileDown) =>
      call('connect', { nodeId, smartSplit, token, nodes: nodes ?? [], chainNodeId: chain(nodeId, chainNodeId), onlyWhileDown }),
    pingNodes: (nodeIds, token, nodes, runId) =>
      call('ping_nodes', { nodeIds, token, nodes: nodes ?? [], chainNodeId: chain(''), runId: runId ?? '' }),
    testConnection: (nodeId, smartSplit, token, nodes, chainNodeId) =>
      call('test_connection', { nodeId, smartSplit, token, nodes: nodes ?? [], chainNodeId: chain(nodeId, chainNodeId) }),
    measureDownload: () => call('measure_download'),
    disconnect: (onlyWhileRunning) => call('disconnect', onlyWhileRunning ? { onlyWhileRunning } : {}),
    getVpnStatus: () => call('get_vpn_status'),
    getMcpState: () => call('get_mcp_state'),
    setMcpEnabled: (enabled, port) => call('set_mcp_enabled', { enabled, port }),
    createMcpAgent: (name, clientType, scopes, permissions) =>
      call('create_mcp_agent', { name, clientType, scopes, permissions }),
    updateMcpAgent: (agentId, scopes, permissions) => call('update_mcp_agent', { agentId, scopes, permissions }),
    revokeMcpAgent: (agentId) => call('revoke_mcp_agent', { agentId }),
    resolveMcpConfirmation: (confirmationId, approve) =>
      call('resolve_mcp_confirmation', { confirmationId, approve }),
    previewCustomRouting: (operation, rules, smartSplit) =>
      call('preview_custom_routing', { operation, rules, smartSplit }),
    applyCustomRouting: (planId) => call('apply_custom_routing', { planId }),
    rollbackCustomRouting: (snapshotId) => call('rollback_custom_routing', { snapshotId }),
    removeCustomRule: (ruleId) => call('remove_custom_rule', { ruleId }),
  };
}

const EMPTY_SUBSCRIPTION: SubscriptionView = {
  configured: false,
  url: null,
  host: '',
  updatedAt: null,
  nodes: [],
  traffic: null,
  expireAt: null,
};

const PREVIEW_TUNNEL_MODE: TunnelModeState = {
  platform: 'linux',
  preferredMode: 'tun',
  activeMode: null,
  tunHelperInstalled: true,
};

export interface PreviewBridgeOptions {
  apiBaseUrl: string;
  storage?: KeyValueStorage;
  openWindow?: (url: string, target: string, features: string) => unknown;
  delay?: (ms: number) => Promise<void>;
  now?: () => Date;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Works on the screens in an ordinary browser: fixed answers, nothing native.
export function createPreviewBridge(options: PreviewBridgeOptions): TikoBridge {
  const { storage } = options;
  const delay = options.delay ?? wait;
  const now = options.now ?? (() => new Date());
  const answer = <T>(value: T) => Promise.resolve(value);
  const nothing = () => Promise.resolve(undefined);

  return {
    apiBaseUrl: options.apiBaseUrl,
    getSession: () => answer(storage?.getItem(PREVIEW_SESSION_STORAGE_KEY) ?? null),
    setSession: (token) => answer(storage?.setItem(PREVIEW_SESSION_STORAGE_KEY, token)),
    clearSession: () => answer(storage?.removeItem(PREVIEW_SESSION_STORAGE_KEY)),
    minimize: nothing,
    close: nothing,
    exit: nothing,
    setMiniMode: nothing,
    setTrayLanguage: nothing,
    getStartupEnabled: () => answer(false),
    setStartupEnabled: nothing,
    openCheckout: (url) => answer(void options.openWindow?.(url, '_blank', 'noopener,noreferrer')),
    getRuleStatus: () => answer({ updatedAt: null, ready: true }),
    updateRules: () => answer({ updatedAt: now().toISOString(), reusedCache: true }),
    getAdblockSettings: () => answer({ enabled: false, allowlist: [], ruleCount: 0 }),
    setAdblockSettings: () => answer({ ok: true }),
    updateAdblockRules: () => answer({ ruleCount: 0 }),
    getSubscription: () => answer({ ...EMPTY_SUBSCRIPTION }),
    importSubscription: () => answer({ ...EMPTY_SUBSCRIPTION }),
    removeSubscription: () => answer({ ok: true }),
    getTunnelMode: () => answer({ ...PREVIEW_TUNNEL_MODE }),
    setTunnelMode: (mode) => answer({ ...PREVIEW_TUNNEL_MODE, ok: true, preferredMode: mode }),
    connect: () => answer({ ok: false, message: 'Web 预览模式不支持启动本地内核隧道' }),
    disconnect: () => answer({ ok: true }),
    getVpnStatus: () => answer({ connected: false, mode: null }),
    async pingNodes(nodeIds) {
      const results: Record<string, number | null> = {};
      await Promise.all(
        nodeIds.map(async (id, i) => {
          await delay(90 + (i % 5) * 45);
          results[id] = 42 + ((i * 23) % 130);
        }),
      );
      return { results };
    },
    testConnection: () => answer({ ok: true, message: 'ok', latencyMs: 68 }),
    measureDownload: () => answer({ bytes: 0, elapsedMs: 0, mbps: 0, connected: false }),
  };
}
