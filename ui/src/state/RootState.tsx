// The root store handed to the components: one store per page, read through hooks.
import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import type { RootState, RootStore } from './rootStore';
import { subscriptionExcept, subscriptionTo, useKeys, useSelected } from './storeSelect';

const RootStoreContext = createContext<RootStore | null>(null);

export function RootStateProvider({ store, children }: { store: RootStore; children: ReactNode }) {
  return <RootStoreContext.Provider value={store}>{children}</RootStoreContext.Provider>;
}

export function useRootStore(): RootStore {
  const store = useContext(RootStoreContext);
  if (!store) throw new Error('useRootStore outside RootStateProvider');
  return store;
}

// The keys that change many times a second during a speed test. Components that show them read
// them with `useRootSelect` or `useLatency`.
const FREQUENT: readonly (keyof RootState)[] = ['latencyMap'];

// The root state; a component re-renders when it changes, except for changes of the latency map
// alone (its `latencyMap` is as fresh as its last rendering). The page's components read the keys
// they draw with `useRootKeys` instead: a notice that comes and goes, for one, should draw again
// only what shows it.
export function useRootState(): RootState {
  const store = useRootStore();
  return useSyncExternalStore(subscriptionExcept(store.subscribe, FREQUENT), store.getState);
}

// The named keys of the root state: `useRootKeys('language', 'currentPage')`. The component
// re-renders when one of them changes, and TypeScript refuses a read of any other.
export function useRootKeys<K extends keyof RootState>(...keys: K[]): Pick<RootState, K> {
  const store = useRootStore();
  return useKeys(store.subscribe, store.getState, keys);
}

// A value computed from the root state (latency map included); the component re-renders when the
// value changes.
export function useRootSelect<T>(select: (state: RootState) => T, equal?: (a: T, b: T) => boolean): T {
  const store = useRootStore();
  return useSelected(store.subscribe, store.getState, select, equal);
}

// A route's latency entry: no value when never measured, null when timed out.
export function latencyOf(latency: Readonly<Record<string, number | null>>, id: string | undefined): number | null | undefined {
  return id !== undefined && Object.hasOwn(latency, id) ? latency[id] : undefined;
}

// One route's latency entry; the component re-renders when this entry changes.
export function useLatency(id: string | undefined): number | null | undefined {
  const store = useRootStore();
  return useSelected(subscriptionTo(store.subscribe, FREQUENT), store.getState, (s) => latencyOf(s.latencyMap, id));
}
