// The account flows and state as the screens read them.
import { useSyncExternalStore } from 'react';
import { translatorFor, type Translate } from '../../i18n/translate';
import { useRootKeys, useRootStore } from '../../state/RootState';
import type { AccountState } from './accountState';
import { accountFlowsFor, type AccountFlows } from './flows';

export function useAccountFlows(): AccountFlows {
  return accountFlowsFor(useRootStore());
}

// The account state; a component re-renders when it changes.
export function useAccountState(): AccountState {
  const flows = useAccountFlows();
  return useSyncExternalStore(flows.store.subscribe, flows.store.getState);
}

// `translate` in the page's current language.
export function useTranslate(): Translate {
  return translatorFor(useRootKeys('language').language);
}
