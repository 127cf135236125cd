// The page's root component: it creates the page's operations once, starts the start-up sequence
// and the timers, follows the native events, and draws the frame, or the mini bar in mini mode.
import { useEffect, useState } from 'react';
import { subscribe, EVENT_CLOSE_REQUESTED, EVENT_NODE_PING_PROGRESS } from './bridge/events';
import { platform, tiko } from './bridge/install';
import { currentWindow, getVersion } from './bridge/shell';
import type { KeyValueStorage } from './bridge/tiko';
import { Frame } from './frame/Frame';
import { applyLanguage } from './i18n/languages';
import { MiniBar } from './pages/connection/MiniBar';
import { createAccountLink } from './pages/mounts';
import { createNoAccountLink } from './services/accountLink';
import { createPageServices, PageServicesProvider, useScreenSelect, type PageServices } from './services/pageServices';
import { useThemeAttribute, writePreferences } from './services/preferences';
import { createScreenStore, type McpSummary } from './services/screenStore';
import { shellUpdater } from './services/updater';
import { followWindowVisibility } from './services/windowMotion';
import { useRootKeys, useRootStore } from './state/RootState';
import type { RootStore } from './state/rootStore';

function storageOrUndefined(): KeyValueStorage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function makeServices(store: RootStore): PageServices {
  const storage = storageOrUndefined();
  return createPageServices({
    store,
    screen: createScreenStore(storage),
    account: createAccountLink ? createAccountLink(store) : createNoAccountLink(),
    bridge: tiko,
    platform,
    storage,
    appVersion: getVersion,
    updater: shellUpdater,
    shellWindow: currentWindow,
  });
}

const count = (value: unknown) => (Array.isArray(value) ? value : []);

// The agent service's summary for the settings row.
function mcpSummaryOf(view: Record<string, unknown>): McpSummary {
  const policy = (view.policy ?? {}) as Record<string, unknown>;
  return {
    enabled: view.enabled === true,
    running: view.listening === true,
    port: typeof view.port === 'number' ? view.port : null,
    activeAgents: count(view.agents).filter((a) => !(a as Record<string, unknown>)?.revokedAt).length,
    customRules: count(policy.customRules).length,
    pendingConfirmations: count(view.pendingConfirmations).filter(
      (c) => (c as Record<string, unknown>)?.status === 'pending',
    ).length,
  };
}

function Page({ services }: { services: PageServices }) {
  const state = useRootKeys('language', 'mini', 'currentPage');
  useThemeAttribute(useScreenSelect((s) => s.theme));
  useEffect(() => followWindowVisibility(document, window), []);

  // Runs after the first rendering and after every change of language.
  useEffect(() => {
    applyLanguage(state.language, {
      storage: storageOrUndefined(),
      root: document.documentElement,
      document,
      setTrayLanguage: platform().desktop ? (code) => tiko().setTrayLanguage(code) : undefined,
    });
  }, [state.language]);

  useEffect(() => {
    document.documentElement.classList.toggle('is-mini-mode', state.mini);
  }, [state.mini]);

  const page = state.currentPage;
  // The settings page's tunnel-mode line says whether TUN mode is available: read when it shows.
  useEffect(() => {
    if (page === 'account') services.controller.readTunAvailability();
  }, [page, services]);
  useEffect(() => {
    if (page !== 'account' && page !== 'mcp') return;
    const bridge = tiko();
    if (typeof bridge.getMcpState !== 'function') return;
    let live = true;
    bridge.getMcpState().then(
      (view) => live && view && services.screen.update({ mcpSummary: mcpSummaryOf(view) }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [page, services]);

  return state.mini ? <MiniBar /> : <Frame />;
}

export function App() {
  const store = useRootStore();
  const [services] = useState(() => makeServices(store));

  useEffect(() => {
    writePreferences(services.screen, services.deps.storage);
    const stops = [services.controller.start(), services.update.start(), services.windowFlows.start()];
    if (platform().shellPresent) {
      stops.push(subscribe(EVENT_NODE_PING_PROGRESS, (payload) => services.measurements.onPingProgress(payload)));
      stops.push(subscribe(EVENT_CLOSE_REQUESTED, () => services.windowFlows.requestClose()));
    }
    return () => stops.forEach((stop) => stop());
  }, [services]);

  return (
    <PageServicesProvider services={services}>
      <Page services={services} />
    </PageServicesProvider>
  );
}
