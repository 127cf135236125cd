// The page's operations and their stores, handed to every screen through one context. Screens of
// other areas use the hooks below: `useConnectionActions` gives the connection controller (for
// instance `disconnectForAccountChange` before a sign-in), `useScreenState` and `useAccountState`
// the state they draw.
import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import type { AccountLink, AccountSnapshot } from './accountLink';
import { createAppUpdate, type AppUpdate } from './appUpdate';
import { createConnectionController, type ConnectionController } from './controller';
import type { ConnectionDeps } from './deps';
import { createRouteMeasurements, type RouteMeasurements } from './measurements';
import type { ScreenState, ScreenStore } from './screenStore';
import { createWindowFlows, type WindowFlows } from './windowFlows';

export interface PageServices {
  deps: ConnectionDeps;
  screen: ScreenStore;
  account: AccountLink;
  controller: ConnectionController;
  measurements: RouteMeasurements;
  update: AppUpdate;
  windowFlows: WindowFlows;
}

export function createPageServices(deps: ConnectionDeps): PageServices {
  return {
    deps,
    screen: deps.screen,
    account: deps.account,
    controller: createConnectionController(deps),
    measurements: createRouteMeasurements(deps),
    update: createAppUpdate(deps),
    windowFlows: createWindowFlows(deps),
  };
}

const ServicesContext = createContext<PageServices | null>(null);

export function PageServicesProvider({ services, children }: { services: PageServices; children: ReactNode }) {
  return <ServicesContext.Provider value={services}>{children}</ServicesContext.Provider>;
}

export function usePageServices(): PageServices {
  const services = useContext(ServicesContext);
  if (!services) throw new Error('usePageServices outside PageServicesProvider');
  return services;
}

export function useConnectionActions(): ConnectionController {
  return usePageServices().controller;
}

export function useScreenState(): ScreenState {
  const { screen } = usePageServices();
  return useSyncExternalStore(screen.subscribe, screen.getState);
}

export function useAccountState(): AccountSnapshot {
  const { account } = usePageServices();
  return useSyncExternalStore(account.subscribe, account.getState);
}
