// State of the connection screens besides the page root's: the ad-block settings, the latency run,
// the last route measurement, the update, the logon start, the open sheet, the page's own
// preferences (theme, keep on top, connect on launch) and the agent-service summary. One store per
// page run, read synchronously like the root store.
import type { UpdateHandle } from './updater';

export type Theme = 'system' | 'light' | 'dark';
export type SheetId = 'adblock' | 'help' | 'about';
export type UpdateState = 'idle' | 'checking' | 'available' | 'latest' | 'error' | 'downloading' | 'installing';

export interface LineMeasurement {
  time: string;
  version: string;
  samples: (number | null)[];
  medianMs: number | null;
  successCount: number;
  mode: 'tunnel' | 'probe';
}

export interface McpSummary {
  enabled: boolean;
  running: boolean;
  port: number | null;
  activeAgents: number;
  customRules: number;
  pendingConfirmations: number;
}

export interface ScreenState {
  adblockEnabled: boolean;
  adblockAllowlist: string[];
  adblockRuleCount: number;
  adblockBusy: boolean;

  latencyRunId: string;
  latencyRunActive: boolean;
  serversUnderTest: string[];
  lastLineMeasurement: LineMeasurement | null;
  downloadMeasurements: unknown[];

  updateState: UpdateState;
  update: UpdateHandle | null;
  updateProgress: number | null;
  updateMessage: string;
  updateChecking: boolean;
  updateInstalling: boolean;
  // The user closed the update notice; the next check shows it again.
  updateNoticeDismissed: boolean;

  startupEnabled: boolean;
  startupSaving: boolean;

  openSheet: SheetId | null;
  closeDialogShown: boolean;
  // A tray host shows the program's icon (the close dialog offers the tray only then).
  trayAvailable: boolean;
  languageMenuOpen: boolean;
  routeMenuOpen: boolean;

  theme: Theme;
  alwaysOnTop: boolean;
  autoConnect: boolean;
  // The connect-on-launch preference as it was when the page started.
  autoConnectAtStart: boolean;

  mcpSummary: McpSummary | null;
}

export const STORAGE_KEYS = {
  theme: 'tiko.theme',
  alwaysOnTop: 'tiko.alwaysOnTop',
  autoConnect: 'tiko.autoConnect',
  lastLineMeasurement: 'tiko.lastLineMeasurement',
  downloadMeasurements: 'tiko.downloadMeasurements',
  closeChoice: 'tiko.closeChoice',
} as const;

export interface ReadStorage {
  getItem(key: string): string | null;
}

function read(storage: ReadStorage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function readJson(storage: ReadStorage | undefined, key: string): unknown {
  const text = read(storage, key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function readTheme(value: string | null): Theme {
  return value === 'light' || value === 'dark' || value === 'system' ? value : 'system';
}

function readMeasurement(value: unknown): LineMeasurement | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as LineMeasurement) : null;
}

export function initialScreenState(storage?: ReadStorage): ScreenState {
  const downloads = readJson(storage, STORAGE_KEYS.downloadMeasurements);
  const autoConnect = read(storage, STORAGE_KEYS.autoConnect) === 'true';
  return {
    adblockEnabled: false,
    adblockAllowlist: [],
    adblockRuleCount: 0,
    adblockBusy: false,
    latencyRunId: '',
    latencyRunActive: false,
    serversUnderTest: [],
    lastLineMeasurement: readMeasurement(readJson(storage, STORAGE_KEYS.lastLineMeasurement)),
    downloadMeasurements: Array.isArray(downloads) ? downloads.slice(0, 10) : [],
    updateState: 'idle',
    update: null,
    updateProgress: null,
    updateMessage: '',
    updateChecking: false,
    updateInstalling: false,
    updateNoticeDismissed: false,
    startupEnabled: false,
    startupSaving: false,
    openSheet: null,
    closeDialogShown: false,
    trayAvailable: true,
    languageMenuOpen: false,
    routeMenuOpen: false,
    theme: readTheme(read(storage, STORAGE_KEYS.theme)),
    alwaysOnTop: read(storage, STORAGE_KEYS.alwaysOnTop) === 'true',
    autoConnect,
    autoConnectAtStart: autoConnect,
    mcpSummary: null,
  };
}

// Told after every update, with the keys whose values it replaced (empty when it changed nothing).
export type ScreenListener = (changed: ReadonlySet<keyof ScreenState>) => void;

export interface ScreenStore {
  getState(): ScreenState;
  subscribe(listener: ScreenListener): () => void;
  update(patch: Partial<ScreenState> | ((state: ScreenState) => Partial<ScreenState>)): void;
}

export function createScreenStore(storage?: ReadStorage): ScreenStore {
  let state = initialScreenState(storage);
  const listeners = new Set<ScreenListener>();
  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    update(patch) {
      const previous = state;
      const changes = typeof patch === 'function' ? patch(state) : patch;
      state = { ...state, ...changes };
      const changed = new Set<keyof ScreenState>();
      for (const key of Object.keys(changes) as (keyof ScreenState)[]) if (state[key] !== previous[key]) changed.add(key);
      for (const listener of [...listeners]) listener(changed);
    },
  };
}
