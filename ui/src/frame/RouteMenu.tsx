// The route list that opens from the stage's route pill, in a layer of its own on the document
// body, placed beside its trigger inside the main area.
import { useCallback, useEffect, useLayoutEffect, useState, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from '../components/Icon';
import { displayNodeName } from '../i18n/nodeNames';
import { translatorFor } from '../i18n/translate';
import { useAccountState, usePageServices, useScreenState } from '../services/pageServices';
import { allRoutes, fastestRoute, nodeRoute, type Route } from '../services/routes';
import { menuLatencyClass } from '../services/stageModel';
import { useRootState } from '../state/RootState';
import { routeMenuPosition, type MenuPosition } from './routeMenuPlacement';

export interface RouteMenuProps {
  pickerRef: RefObject<HTMLDivElement>;
  mainRef: RefObject<HTMLElement>;
}

export function RouteMenu({ pickerRef, mainRef }: RouteMenuProps) {
  const { controller, measurements, screen, account: link } = usePageServices();
  const state = useRootState();
  const accountState = useAccountState();
  const screenState = useScreenState();
  const t = translatorFor(state.language);
  const open = screenState.routeMenuOpen;
  const [position, setPosition] = useState<MenuPosition | null>(null);
  const [menu, setMenu] = useState<HTMLDivElement | null>(null);

  const place = useCallback(() => {
    const trigger = pickerRef.current?.querySelector('.location-select-trigger');
    const main = mainRef.current;
    if (!trigger || !main) {
      setPosition(null);
      return;
    }
    setPosition(routeMenuPosition(trigger.getBoundingClientRect(), main.getBoundingClientRect(), window.innerWidth));
  }, [pickerRef, mainRef]);

  const accountCount = accountState.accountServers.length;
  useLayoutEffect(() => {
    if (!open) {
      setPosition(null);
      return;
    }
    place();
  }, [open, place, accountCount, accountState.nodesLoading]);

  useEffect(() => {
    if (!open) return;
    const close = () => screen.update({ routeMenuOpen: false });
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node;
      if (pickerRef.current?.contains(target) || menu?.contains(target)) return;
      close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('resize', place);
    document.addEventListener('scroll', place, true);
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('resize', place);
      document.removeEventListener('scroll', place, true);
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, place, pickerRef, menu, screen]);

  if (!open || !position) return null;

  const lists = { imported: state.importedServers, account: accountState.accountServers };
  const routes = allRoutes(lists);
  const underTest = new Set(screenState.serversUnderTest);
  const total = routes.length;
  const done = Math.max(0, total - screenState.serversUnderTest.length);
  const fastest = fastestRoute(lists, state.latencyMap);
  const hasEntry = (id: string) => Object.hasOwn(state.latencyMap, id);

  const choose = (id: string) => {
    screen.update({ routeMenuOpen: false });
    void controller.switchRoute(id);
  };

  const option = (route: Route, automatic: boolean) => {
    const active = route.id === state.selectedRoute;
    let badge = null;
    const latencyId = automatic ? fastest?.id : route.id;
    if (!automatic && underTest.has(route.id)) {
      badge = <span className="location-option-latency is-testing">{t('测速中…', 'Testing…')}</span>;
    } else if (latencyId !== undefined && hasEntry(latencyId)) {
      const ms = state.latencyMap[latencyId];
      const cls = menuLatencyClass(ms);
      badge = (
        <span className={cls ? `location-option-latency ${cls}` : 'location-option-latency'}>
          {ms === null ? t('超时', 'Timeout') : `${ms} ms`}
        </span>
      );
    }
    return (
      <button
        key={route.id || 'auto'}
        type="button"
        role="option"
        aria-selected={active}
        className={active ? 'location-option is-active' : 'location-option'}
        onClick={() => choose(route.id)}
      >
        <Icon name="location" />
        <span className="location-option-name">{route.name}</span>
        {badge}
        {active ? <span className="location-option-check">✓</span> : null}
      </button>
    );
  };

  const named = (node: Route) => ({ id: node.id, name: displayNodeName(node.name, state.language) });
  const imported = state.importedServers.map((s) => named(nodeRoute(s))).filter((r) => r.id !== '');
  const account = accountState.accountServers.map((s) => named(nodeRoute(s))).filter((r) => r.id !== '');
  const loading = accountState.nodesLoading;
  const showHint = routes.length === 0 || (loading && account.length === 0);
  const token = accountState.token;

  return createPortal(
    <div
      ref={setMenu}
      role="listbox"
      aria-label={t('可用线路', 'Available routes')}
      className={position.above ? 'location-options opens-above' : 'location-options opens-below'}
      style={{ top: position.top, left: position.left, width: position.width, maxHeight: position.maxHeight }}
    >
      <div className="location-options-header">
        <span>{t('线路选择', 'Route selection')}</span>
        {total > 0 ? (
          <button
            type="button"
            className="location-ping-button"
            disabled={screenState.latencyRunActive}
            onClick={() => void measurements.pingAllRoutes()}
          >
            <Icon name="zap" />
            {screenState.latencyRunActive ? t(`测速中 ${done}/${total}`, `Testing ${done}/${total}`) : t('一键测速', 'Speed test')}
          </button>
        ) : null}
      </div>
      {option({ id: '', name: t('自动选择', 'Auto select') }, true)}
      {imported.length > 0 ? (
        <>
          <div className="location-group-label">{t('订阅线路', 'Imported routes')}</div>
          {imported.map((r) => option(r, false))}
        </>
      ) : null}
      {account.length > 0 ? (
        <>
          <div className="location-group-label">{t('全球会员线路', 'Global member routes')}</div>
          {account.map((r) => option(r, false))}
        </>
      ) : null}
      {showHint ? (
        <button
          type="button"
          className="location-upgrade-hint"
          disabled={loading}
          onClick={() => {
            if (token) link.refreshAccountNodes(token).catch(() => {});
          }}
        >
          {loading
            ? t('正在同步全球高速线路，请稍候…', 'Syncing global high-speed routes…')
            : t('暂未获取到节点列表 · 点击立即刷新线路 ↻', 'Routes not loaded yet · Tap to refresh ↻')}
        </button>
      ) : null}
    </div>,
    document.body,
  );
}
