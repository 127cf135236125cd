// The page root's shared state: the connection as the page sees it, the current page, the notice
// and error lines, the plan and order lists, and the mini bar. One store per page run; reads are
// synchronous, so an operation that has waited sees what a newer one has set in the meantime.
import type { BillingPlan } from '../api/client';
import { initialLanguage, type LanguageCode } from '../i18n/languages';
import { CHAIN_EXIT_STORAGE_KEY, type SubscriptionView } from '../bridge/tiko';
import { BUILD_VERSION } from '../buildKind';

export type Phase = 'idle' | 'connecting' | 'connected' | 'disconnecting' | 'canceling' | 'reconnecting' | 'failed';
export type PageId = 'connection' | 'account' | 'account-details' | 'recharge' | 'referrals' | 'devices' | 'mcp';
export type TunnelMode = 'tun' | 'proxy';

export interface ServerSummary {
  id: string;
  name: string;
  region: string;
}

export interface RootState {
  phase: Phase;
  connected: boolean;
  // Shown busy: the stage draws it as connecting.
  busy: boolean;
  // Not shown: an operation that uses the connection runs; others refuse to start.
  busyGuard: boolean;
  attempt: number;
  wanted: boolean;
  testing: boolean;
  // The user's own choice of route, for the connections the user makes.
  selectedRoute: string;
  // The server the program's connection runs on and its chained exit ('' for none), whoever made
  // it, as the page last learnt them; '' when unknown. While connected, the stage names them.
  runningNode: string;
  runningChain: string;
  importedServers: ServerSummary[];
  latencyMap: Record<string, number | null>;
  smartSplit: boolean;
  chainExit: string;
  subscription: SubscriptionView;
  tunnelMode: TunnelMode;
  // The host's engine cannot open a TUN device for this user, so connections use the system proxy.
  tunPrivilegeMissing: boolean;
  elapsedSeconds: number;
  appVersion: string;
  startupComplete: boolean;
  firstStatusRead: boolean;
  autoConnectDone: boolean;

  // The page's language; every text is looked up with it while rendering.
  language: LanguageCode;
  currentPage: PageId;
  notice: string;
  error: string;
  plans: BillingPlan[];
  orders: unknown[];

  mini: boolean;
  hovered: boolean;
  busyExpansion: boolean;
  actionLabel: string;
}

export const EMPTY_SUBSCRIPTION: SubscriptionView = Object.freeze({
  configured: false,
  url: null,
  host: '',
  updatedAt: null,
  nodes: [],
  traffic: null,
  expireAt: null,
}) as SubscriptionView;

export const SMART_SPLIT_STORAGE_KEY = 'tiko.smartSplit';

// A notice that begins with these characters (as displayed) is a progress line: it stays.
const PROGRESS_PREFIX = '正在';
export const NOTICE_EXPIRY_MS = 2800;
export const ACTION_LABEL_MS = 1800;

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface RootStoreOptions {
  storage?: { getItem(key: string): string | null };
  // The page address's query, for the "mini" and "miniHover" parameters.
  search?: string;
  timers?: Timers;
  // The start-up language; by default the stored or the browser's language.
  language?: LanguageCode;
}

function readStored(storage: RootStoreOptions['storage'], key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function initialRootState(options: RootStoreOptions = {}): RootState {
  const query = new URLSearchParams(options.search ?? '');
  return {
    phase: 'idle',
    connected: false,
    busy: false,
    busyGuard: false,
    attempt: 0,
    wanted: false,
    testing: false,
    selectedRoute: '',
    runningNode: '',
    runningChain: '',
    importedServers: [],
    latencyMap: {},
    smartSplit: readStored(options.storage, SMART_SPLIT_STORAGE_KEY) !== 'false',
    chainExit: readStored(options.storage, CHAIN_EXIT_STORAGE_KEY) ?? '',
    subscription: EMPTY_SUBSCRIPTION,
    tunnelMode: 'tun',
    tunPrivilegeMissing: false,
    elapsedSeconds: 0,
    appVersion: BUILD_VERSION,
    startupComplete: false,
    firstStatusRead: false,
    autoConnectDone: false,
    language: options.language ?? initialLanguage(options.storage),
    currentPage: 'connection',
    notice: '',
    error: '',
    plans: [],
    orders: [],
    mini: query.get('mini') === '1',
    hovered: query.get('miniHover') === '1',
    busyExpansion: false,
    actionLabel: '',
  };
}

// The mini bar is open while hovered, kept open, testing, or while the connection is changing.
export function miniExpanded(state: Pick<RootState, 'hovered' | 'busyExpansion' | 'testing' | 'phase'>): boolean {
  return (
    state.hovered ||
    state.busyExpansion ||
    state.testing ||
    state.phase === 'connecting' ||
    state.phase === 'reconnecting' ||
    state.phase === 'canceling'
  );
}

type Patch = Partial<RootState> | ((state: RootState) => Partial<RootState>);

// Told after every update, with the keys whose values it replaced (empty when it changed nothing).
export type RootListener = (changed: ReadonlySet<keyof RootState>) => void;

export interface RootStore {
  getState(): RootState;
  subscribe(listener: RootListener): () => void;
  update(patch: Patch): void;

  // The text as displayed (already translated): whether it expires is decided on that form.
  showNotice(text: string): void;
  showError(text: string): void;
  dismissNotices(): void;
  expandBarFor(ms: number): void;
  showActionLabel(text: string, ms?: number): void;

  // Takes the next attempt number and answers it as the operation's own.
  nextAttempt(): number;
  // The operation that owns `attempt` has not been superseded.
  isCurrent(attempt: number): boolean;
  // Sets the busy guard; false (and nothing changes) while it is already set.
  takeBusyGuard(): boolean;
  // Clears the busy guard only while `attempt` is still current.
  releaseBusyGuard(attempt: number): void;
  // Clears it in any case (the operations that must never leave it set).
  clearBusyGuard(): void;

  // Cancels the pending timers; the store stays readable.
  dispose(): void;
}

export function createRootStore(options: RootStoreOptions = {}): RootStore {
  const timers = options.timers ?? realTimers;
  let state = initialRootState(options);
  const listeners = new Set<RootListener>();
  let noticeTimer: unknown = null;
  let expansionTimer: unknown = null;
  let labelTimer: unknown = null;

  const cancel = (handle: unknown) => {
    if (handle !== null) timers.clear(handle);
    return null;
  };

  function update(patch: Patch): void {
    const changes = typeof patch === 'function' ? patch(state) : patch;
    const previous = state;
    const previousNotice = state.notice;
    state = { ...state, ...changes };
    const changed = new Set<keyof RootState>();
    for (const key of Object.keys(changes) as (keyof RootState)[]) if (state[key] !== previous[key]) changed.add(key);
    if ('notice' in changes && state.notice !== previousNotice) {
      noticeTimer = cancel(noticeTimer);
      if (state.notice !== '' && !state.notice.startsWith(PROGRESS_PREFIX)) {
        noticeTimer = timers.set(() => {
          noticeTimer = null;
          update({ notice: '' });
        }, NOTICE_EXPIRY_MS);
      }
    }
    for (const listener of [...listeners]) listener(changed);
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    update,
    showNotice: (text) => update({ notice: text }),
    showError: (text) => update({ error: text }),
    dismissNotices: () => update({ notice: '', error: '' }),
    expandBarFor(ms) {
      expansionTimer = cancel(expansionTimer);
      update({ busyExpansion: true });
      expansionTimer = timers.set(() => {
        expansionTimer = null;
        update({ busyExpansion: false });
      }, ms);
    },
    showActionLabel(text, ms = ACTION_LABEL_MS) {
      labelTimer = cancel(labelTimer);
      update({ actionLabel: text });
      if (text === '') return;
      labelTimer = timers.set(() => {
        labelTimer = null;
        update({ actionLabel: '' });
      }, ms);
    },
    nextAttempt() {
      const attempt = state.attempt + 1;
      update({ attempt });
      return attempt;
    },
    isCurrent: (attempt) => state.attempt === attempt,
    takeBusyGuard() {
      if (state.busyGuard) return false;
      update({ busyGuard: true });
      return true;
    },
    releaseBusyGuard(attempt) {
      if (state.attempt === attempt && state.busyGuard) update({ busyGuard: false });
    },
    clearBusyGuard() {
      if (state.busyGuard) update({ busyGuard: false });
    },
    dispose() {
      noticeTimer = cancel(noticeTimer);
      expansionTimer = cancel(expansionTimer);
      labelTimer = cancel(labelTimer);
    },
  };
}
