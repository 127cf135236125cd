// The page's operations and their stores, handed to every screen through one context. Screens of
// other areas use the hooks below: `useConnectionActions` gives the connection controller (for
// instance `disconnectForAccountChange` before a sign-in), `useScreenState` and `useAccountState`
// the state they draw.
import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import { subscriptionExcept, subscriptionTo, useSelected } from '../state/storeSelect';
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

// Changes many times a second during a speed test; the route list reads it with the hooks below.
const FREQUENT: readonly (keyof ScreenState)[] = ['serversUnderTest'];

// The screen state; a component re-renders when it changes, except for changes of the servers under
// test alone (its `serversUnderTest` is as fresh as its last rendering).
export function useScreenState(): ScreenState {
  const { screen } = usePageServices();
  return useSyncExternalStore(subscriptionExcept(screen.subscribe, FREQUENT), screen.getState);
}

// A value computed from the screen state; the component re-renders when the value changes (by
// `equal`).
export function useScreenSelect<T>(select: (state: ScreenState) => T, equal?: (a: T, b: T) => boolean): T {
  const { screen } = usePageServices();
  return useSelected(screen.subscribe, screen.getState, select, equal);
}

// The servers under test as a set, made once per list.
const testedSets = new WeakMap<readonly string[], ReadonlySet<string>>();
function testedSet(ids: readonly string[]): ReadonlySet<string> {
  let set = testedSets.get(ids);
  if (!set) {
    set = new Set(ids);
    testedSets.set(ids, set);
  }
  return set;
}

// Whether a server of the running speed test has not answered yet; the component re-renders when
// that changes.
export function useUnderTest(id: string): boolean {
  const { screen } = usePageServices();
  return useSelected(subscriptionTo(screen.subscribe, FREQUENT), screen.getState, (s) => testedSet(s.serversUnderTest).has(id));
}

export function useAccountState(): AccountSnapshot {
  const { account } = usePageServices();
  return useSyncExternalStore(account.subscribe, account.getState);
}
