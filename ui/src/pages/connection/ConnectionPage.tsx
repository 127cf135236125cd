// The connection page: the stage fed with the controller's state.
import type { RefObject } from 'react';
import { formatDays } from '../../i18n/format';
import { translatorFor } from '../../i18n/translate';
import { useAccountState, usePageServices, useScreenSelect } from '../../services/pageServices';
import { routeLatency } from '../../services/routes';
import { elapsedLabel, shownRoute } from '../../services/stageModel';
import { useRootKeys, useRootSelect, useRootStore } from '../../state/RootState';
import { ConnectionStage } from './ConnectionStage';

export interface ConnectionPageProps {
  pickerRef: RefObject<HTMLDivElement>;
  onRouteMenu(): void;
}

export function ConnectionPage({ pickerRef, onRouteMenu }: ConnectionPageProps) {
  const { controller, measurements } = usePageServices();
  const store = useRootStore();
  const state = useRootKeys(
    'language',
    'phase',
    'connected',
    'busy',
    'testing',
    'actionLabel',
    'importedServers',
    'selectedRoute',
    'runningNode',
    'runningChain',
    'elapsedSeconds',
    'smartSplit',
  );
  const accountState = useAccountState();
  const routeMenuOpen = useScreenSelect((s) => s.routeMenuOpen);
  const t = translatorFor(state.language);
  const { phase } = state;
  const lists = { imported: state.importedServers, account: accountState.accountServers };

  let hint: string;
  if (phase === 'canceling') hint = t('正在中止连接并收回隧道…', 'Aborting tunnel setup…');
  else if (phase === 'connecting') hint = t('正在建立加密隧道 · 再次点击取消', 'Building tunnel · Tap again to cancel');
  else if (phase === 'disconnecting') hint = t('正在安全断开…', 'Closing the tunnel safely…');
  else if (phase === 'reconnecting') hint = t('正在恢复连接 · 再次点击取消', 'Restoring tunnel · Tap again to cancel');
  else if (state.actionLabel) hint = state.actionLabel;
  else if (phase === 'failed') hint = t('轻触重试', 'Tap to try again');
  else if (state.importedServers.length === 0 && !accountState.token)
    hint = t('登录后即可开启安全连接', 'Sign in to start a secure connection');
  else hint = t('轻触即可连接', 'Tap to connect');

  const route = shownRoute(lists, state, state.language);
  const latency = useRootSelect((s) => routeLatency({ ...lists, selected: route.id, latency: s.latencyMap }));
  const signedIn = accountState.account !== null && accountState.token !== null;

  return (
    <ConnectionStage
      phase={phase}
      connected={state.connected}
      connecting={state.busy}
      testing={state.testing}
      disabled={state.testing || phase === 'disconnecting' || phase === 'canceling'}
      language={state.language}
      elapsedLabel={elapsedLabel(state.elapsedSeconds)}
      hint={hint}
      routeName={route.name ?? t('自动选择', 'Auto select')}
      routeLatency={latency}
      routeMenuOpen={routeMenuOpen}
      pickerRef={pickerRef}
      planLabel={t('会员', 'Membership')}
      planValue={
        signedIn ? formatDays(accountState.account?.remainingDays ?? 0, state.language) : t('未登录', 'Signed out')
      }
      planAction={signedIn ? t('详情', 'Details') : t('登录', 'Sign in')}
      smartSplit={state.smartSplit}
      onToggle={() => void controller.toggleConnection()}
      onRouteMenu={onRouteMenu}
      onSmartSplit={() => void controller.toggleSmartSplit()}
      onPlan={() => store.update({ currentPage: signedIn ? 'recharge' : 'account-details' })}
      onTestRoute={() => void measurements.testCurrentRoute(false)}
    />
  );
}
