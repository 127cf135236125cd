// The root store handed to the components: one store per page, read through hooks.
import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import type { RootState, RootStore } from './rootStore';

const RootStoreContext = createContext<RootStore | null>(null);

export function RootStateProvider({ store, children }: { store: RootStore; children: ReactNode }) {
  return <RootStoreContext.Provider value={store}>{children}</RootStoreContext.Provider>;
}

export function useRootStore(): RootStore {
  const store = useContext(RootStoreContext);
  if (!store) throw new Error('useRootStore outside RootStateProvider');
  return store;
}

// The root state; a component re-renders when it changes.
export function useRootState(): RootState {
  const store = useRootStore();
  return useSyncExternalStore(store.subscribe, store.getState);
}
