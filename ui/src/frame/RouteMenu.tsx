// The route list that opens from the stage's route pill, in a layer of its own on the document
// body, placed beside its trigger inside the main area.
//
// A subscription may bring hundreds of servers, and a speed test changes their rows many times a
// second: rows are memoised on what they show, and a long group draws only the rows in and near
// the visible part of the list, standing in for the others with space of their height.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from 'react';
import { createPortal } from 'react-dom';
import { Icon } from '../components/Icon';
import { displayNodeName } from '../i18n/nodeNames';
import { translatorFor } from '../i18n/translate';
import { useAccountState, usePageServices, useScreenState } from '../services/pageServices';
import { fastestRoute, nodeRoute, type Route } from '../services/routes';
import { menuLatencyClass } from '../services/stageModel';
import { useRootState } from '../state/RootState';
import { routeMenuPosition, type MenuPosition } from './routeMenuPlacement';

export interface RouteMenuProps {
  pickerRef: RefObject<HTMLDivElement>;
  mainRef: RefObject<HTMLElement>;
}

// A row's height (the rows are one line high) and the list's gap after it.
const ROW_PITCH = 44;
const ROW_GAP = 2;
// Groups up to this many rows are drawn whole; longer ones only around the visible part.
const WINDOWED_FROM = 60;
// Rows drawn beyond each edge of the visible part, so that a quick scroll finds them drawn.
const OVERSCAN = 8;

interface OptionProps {
  id: string;
  name: string;
  active: boolean;
  testing: boolean;
  // No value: never measured; null: timed out.
  ms: number | null | undefined;
  testingText: string;
  timeoutText: string;
  onChoose(id: string): void;
}

const RouteOption = memo(function RouteOption({ id, name, active, testing, ms, testingText, timeoutText, onChoose }: OptionProps) {
  let badge = null;
  if (testing) {
    badge = <span className="location-option-latency is-testing">{testingText}</span>;
  } else if (ms !== undefined) {
    const cls = menuLatencyClass(ms);
    badge = (
      <span className={cls ? `location-option-latency ${cls}` : 'location-option-latency'}>
        {ms === null ? timeoutText : `${ms} ms`}
      </span>
    );
  }
  return (
    <button
      type="button"
      role="option"
      aria-selected={active}
      className={active ? 'location-option is-active' : 'location-option'}
      onClick={() => onChoose(id)}
    >
      <Icon name="location" />
      <span className="location-option-name">{name}</span>
      {badge}
      {active ? <span className="location-option-check">✓</span> : null}
    </button>
  );
});

// Space standing in for `rows` undrawn rows and the gaps between them.
function RowSpace({ rows }: { rows: number }) {
  if (rows <= 0) return null;
  return <div aria-hidden="true" style={{ height: rows * ROW_PITCH - ROW_GAP, flex: 'none' }} />;
}

interface Visible {
  top: number;
  height: number;
}

// A group's rows, all of them or, for a long group, those near the visible part of the list.
// `start`: where the group's first row lies in the list's scrolled content.
function RouteRows({ count, start, visible, row }: { count: number; start: number; visible: Visible; row(index: number): ReactNode }) {
  let first = 0;
  let end = count;
  if (count >= WINDOWED_FROM) {
    first = Math.max(0, Math.min(count, Math.floor((visible.top - start) / ROW_PITCH) - OVERSCAN));
    end = Math.max(first, Math.min(count, Math.ceil((visible.top + visible.height - start) / ROW_PITCH) + OVERSCAN));
  }
  const drawn: ReactNode[] = [];
  for (let i = first; i < end; i += 1) drawn.push(row(i));
  return (
    <>
      <RowSpace rows={first} />
      {drawn}
      <RowSpace rows={count - end} />
    </>
  );
}

// Where the first row after a group label lies in the list's content; the estimate until drawn.
const rowsStartAfter = (label: HTMLElement | null, estimate: number) =>
  label ? label.offsetTop + label.offsetHeight + ROW_GAP : estimate;

export function RouteMenu({ pickerRef, mainRef }: RouteMenuProps) {
  const { controller, measurements, screen, account: link } = usePageServices();
  const state = useRootState();
  const accountState = useAccountState();
  const screenState = useScreenState();
  const t = translatorFor(state.language);
  const open = screenState.routeMenuOpen;
  const [position, setPosition] = useState<MenuPosition | null>(null);
  const [menu, setMenu] = useState<HTMLDivElement | null>(null);
  const [visible, setVisible] = useState<Visible>({ top: 0, height: 0 });
  const [starts, setStarts] = useState({ imported: 0, account: 0 });
  const importedLabel = useRef<HTMLDivElement>(null);
  const accountLabel = useRef<HTMLDivElement>(null);
  const scrollFrame = useRef(0);

  const choose = useCallback(
    (id: string) => {
      screen.update({ routeMenuOpen: false });
      void controller.switchRoute(id);
    },
    [screen, controller],
  );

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
    // The list's own scrolling moves rows, not the trigger.
    const onScroll = (event: Event) => {
      if (menu && event.target instanceof Node && menu.contains(event.target)) return;
      place();
    };
    window.addEventListener('resize', place);
    document.addEventListener('scroll', onScroll, true);
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('resize', place);
      document.removeEventListener('scroll', onScroll, true);
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, place, pickerRef, menu, screen]);

  const language = state.language;
  const imported = useMemo(() => namedRoutes(state.importedServers, language), [state.importedServers, language]);
  const account = useMemo(() => namedRoutes(accountState.accountServers, language), [accountState.accountServers, language]);
  const underTest = useMemo(() => new Set(screenState.serversUnderTest), [screenState.serversUnderTest]);

  // The visible part of the list, followed once per frame while it scrolls.
  useLayoutEffect(() => {
    if (!menu) return;
    const look = () => {
      scrollFrame.current = 0;
      setVisible((v) => (v.top === menu.scrollTop && v.height === menu.clientHeight ? v : { top: menu.scrollTop, height: menu.clientHeight }));
    };
    look();
    const onScroll = () => {
      if (!scrollFrame.current) scrollFrame.current = requestAnimationFrame(look);
    };
    menu.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      menu.removeEventListener('scroll', onScroll);
      if (scrollFrame.current) cancelAnimationFrame(scrollFrame.current);
      scrollFrame.current = 0;
    };
  }, [menu, position?.maxHeight]);

  // Where each group's rows begin, once the labels above them are drawn.
  useLayoutEffect(() => {
    const next = {
      imported: rowsStartAfter(importedLabel.current, starts.imported),
      account: rowsStartAfter(accountLabel.current, starts.account),
    };
    if (next.imported !== starts.imported || next.account !== starts.account) setStarts(next);
  });

  if (!open || !position) return null;

  const lists = { imported: state.importedServers, account: accountState.accountServers };
  const total = imported.length + account.length;
  const done = Math.max(0, total - screenState.serversUnderTest.length);
  const fastest = fastestRoute(lists, state.latencyMap);
  const latencyOf = (id: string | undefined) =>
    id !== undefined && Object.hasOwn(state.latencyMap, id) ? state.latencyMap[id] : undefined;
  const testingText = t('测速中…', 'Testing…');
  const timeoutText = t('超时', 'Timeout');

  const option = (route: Route, automatic: boolean) => (
    <RouteOption
      key={route.id || 'auto'}
      id={route.id}
      name={route.name}
      active={route.id === state.selectedRoute}
      testing={!automatic && underTest.has(route.id)}
      ms={latencyOf(automatic ? fastest?.id : route.id)}
      testingText={testingText}
      timeoutText={timeoutText}
      onChoose={choose}
    />
  );
  const loading = accountState.nodesLoading;
  const showHint = total === 0 || (loading && account.length === 0);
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
          <div ref={importedLabel} className="location-group-label">
            {t('订阅线路', 'Imported routes')}
          </div>
          <RouteRows count={imported.length} start={starts.imported} visible={visible} row={(i) => option(imported[i], false)} />
        </>
      ) : null}
      {account.length > 0 ? (
        <>
          <div ref={accountLabel} className="location-group-label">
            {t('全球会员线路', 'Global member routes')}
          </div>
          <RouteRows count={account.length} start={starts.account} visible={visible} row={(i) => option(account[i], false)} />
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

// The routes of a server list with their names as shown, those without an id left out.
function namedRoutes(servers: readonly Parameters<typeof nodeRoute>[0][], language: string): Route[] {
  const out: Route[] = [];
  for (const server of servers) {
    const route = nodeRoute(server);
    if (route.id !== '') out.push({ id: route.id, name: displayNodeName(route.name, language) });
  }
  return out;
}
