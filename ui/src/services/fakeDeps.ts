// Test doubles for the connection operations: a bridge whose answers a test scripts or holds back,
// an account link with a settable token and server list, and the stores. Only tests import this.
import type { AuthResult, NodeList, VpnSessionInfo } from '../api/client';
import type { PlatformFlags } from '../bridge/platform';
import type { TikoBridge } from '../bridge/tiko';
import { createRootStore, type RootStoreOptions } from '../state/rootStore';
import type { AccountLink, AccountSnapshot } from './accountLink';
import type { ConnectionDeps } from './deps';
import { createScreenStore } from './screenStore';
import type { Updater } from './updater';

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type Handler = (...args: unknown[]) => unknown;

// Every bridge operation answers through `handlers[command]`: a function of the call's arguments, or a
// fixed value. Missing handlers reject like an unknown command. Calls are recorded in order.
export function fakeBridge(handlers: Record<string, Handler | unknown> = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const answer = (name: string, args: unknown[]) => {
    calls.push({ name, args });
    if (!(name in handlers)) return Promise.reject(`Command ${name} not found`);
    const handler = handlers[name];
    try {
      return Promise.resolve(typeof handler === 'function' ? (handler as Handler)(...args) : handler);
    } catch (error) {
      return Promise.reject(error);
    }
  };
  const bridge = new Proxy({ apiBaseUrl: '' } as unknown as TikoBridge, {
    get(_target, property) {
      if (property === 'apiBaseUrl') return '';
      if (typeof property !== 'string' || property === 'then') return undefined;
      // Handlers and records use the native command names.
      const command = property === 'exit' ? 'exit_app' : property.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
      return (...args: unknown[]) => answer(command, args);
    },
  });
  return {
    bridge,
    handlers,
    calls,
    named: (name: string) => calls.filter((c) => c.name === name).map((c) => c.args),
  };
}

export function fakeAccount(initial: Partial<AccountSnapshot> = {}) {
  let state: AccountSnapshot = {
    token: null,
    account: null,
    accountServers: [],
    nodesLoading: false,
    deviceLimit: 5,
    formBusy: false,
    ...initial,
  };
  const listeners = new Set<() => void>();
  const set = (patch: Partial<AccountSnapshot>) => {
    state = { ...state, ...patch };
    listeners.forEach((l) => l());
  };
  const log: string[] = [];
  const link: AccountLink & { set: typeof set; log: string[]; nodeList?: NodeList | null; session?: () => Promise<VpnSessionInfo> } = {
    set,
    log,
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    bootstrapAccount: async () => void log.push('bootstrap'),
    whenBootstrapped: async () => {},
    ensureGuestSession: async (): Promise<AuthResult> => {
      log.push('guest');
      return { token: 'guest-token', account: { id: 'g', isGuest: true, emailVerified: false, remainingDays: 0, referralBound: false } };
    },
    applySession: async (auth) => {
      log.push('apply');
      set({ token: auth.token, account: auth.account });
    },
    refreshAccountNodes: async (token) => {
      log.push(`nodes:${token}`);
      const list = link.nodeList ?? null;
      if (list) set({ accountServers: list.nodes });
      return list;
    },
    applyNodeList: (list) => set({ accountServers: list.nodes }),
    startVpnSession: (token) => {
      log.push(`start:${token}`);
      return link.session ? link.session() : Promise.resolve({ maxDevices: 5, onlineDevices: 1 });
    },
    stopVpnSession: async (token) => void log.push(`stop:${token}`),
    refreshAccount: async () => {},
    signOut: async () => {},
    setFormBusy: (busy) => set({ formBusy: busy }),
    prepareAccountDetails: () => {},
    openDeviceList: () => {},
  };
  return link;
}

export const DESKTOP: PlatformFlags = {
  shellPresent: true,
  desktop: true,
  desktopHost: true,
  platformClass: 'platform-linux',
  diagnosticsName: 'Linux',
};

export function memoryStorage(entries: Record<string, string> = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
    removeItem: (key: string) => void map.delete(key),
  };
}

export interface FakeSetup {
  handlers?: Record<string, Handler | unknown>;
  account?: Partial<AccountSnapshot>;
  storage?: Record<string, string>;
  root?: RootStoreOptions;
  platform?: Partial<PlatformFlags>;
  updater?: Updater;
  online?: boolean;
}

export function fakeDeps(setup: FakeSetup = {}) {
  const storage = memoryStorage(setup.storage);
  const store = createRootStore({ storage, language: 'zh', ...setup.root });
  const screen = createScreenStore(storage);
  const fake = fakeBridge(setup.handlers);
  const account = fakeAccount(setup.account);
  const onlineListeners = new Set<() => void>();
  const eventHandlers = new Map<string, Set<(payload: unknown) => void>>();
  // The clipboard as the webview keeps it: a write is taken only while a click is being handled
  // (`click`), never later; a text still being made is kept once it is ready.
  const clipboard: string[] = [];
  let clipboardRefuses = false;
  let clicking = false;
  const deps: ConnectionDeps = {
    store,
    screen,
    account,
    bridge: () => fake.bridge,
    platform: () => ({ ...DESKTOP, ...setup.platform }),
    storage,
    appVersion: async () => '1.2.3',
    updater: setup.updater,
    browser: {
      isOnline: () => setup.online !== false,
      onOnline(callback) {
        onlineListeners.add(callback);
        return () => void onlineListeners.delete(callback);
      },
      writeClipboard: (text) =>
        clipboardRefuses || !clicking
          ? Promise.reject(new Error('denied'))
          : Promise.resolve(text).then((t) => void clipboard.push(t)),
    },
    listen(event, handler) {
      const handlers = eventHandlers.get(event) ?? new Set();
      eventHandlers.set(event, handlers.add(handler));
      return Promise.resolve(() => void handlers.delete(handler));
    },
    now: Date.now,
    random: () => 0.5,
  };
  return {
    deps,
    store,
    screen,
    account,
    storage,
    fake,
    clipboard,
    refuseClipboard: () => {
      clipboardRefuses = true;
    },
    // Runs what a click on a control runs, as the click's own handling.
    click<T>(action: () => T): T {
      clicking = true;
      try {
        return action();
      } finally {
        clicking = false;
      }
    },
    goOnline: () => onlineListeners.forEach((l) => l()),
    // Sends a native event to the page's subscriptions.
    emit: (event: string, payload: unknown = null) => eventHandlers.get(event)?.forEach((h) => h(payload)),
  };
}
