// The route list that opens from the stage's route pill, in a layer of its own on the document
// body, placed beside its trigger inside the main area.
//
// A subscription may bring hundreds of servers, and a speed test changes their rows many times a
// second: each row follows its own latency entry and test state, so that a progress event draws
// again only the rows it reports (and the count in the header), and a long group draws only the
// rows in and near the visible part of the list, standing in for the others with space of their
// height. The list keeps the order of the server lists; a speed test never reorders it.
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
import { CutName } from '../components/CutName';
import { Icon } from '../components/Icon';
import { displayNodeName } from '../i18n/nodeNames';
import { translatorFor, type Translate } from '../i18n/translate';
import { useAccountState, usePageServices, useScreenSelect, useUnderTest } from '../services/pageServices';
import { fastestRoute, nodeRoute, type Route, type RouteLists } from '../services/routes';
import { menuLatencyClass } from '../services/stageModel';
import { latencyOf, useLatency, useRootKeys, useRootSelect } from '../state/RootState';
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

interface OptionViewProps {
  id: string;
  name: string;
  active: boolean;
  testing: boolean;
  // No value: never measured; null: timed out.
  ms: number | null | undefined;
  texts: OptionTexts;
  onChoose(id: string): void;
}

interface OptionTexts {
  testing: string;
  timeout: string;
}

function OptionView({ id, name, active, testing, ms, texts, onChoose }: OptionViewProps) {
  let badge = null;
  if (testing) {
    badge = (
      <span className="location-option-latency is-testing" dir="auto">
        {texts.testing}
      </span>
    );
  } else if (ms !== undefined) {
    const cls = menuLatencyClass(ms);
    badge = (
      <span className={cls ? `location-option-latency ${cls}` : 'location-option-latency'} dir="auto">
        {ms === null ? texts.timeout : `${ms} ms`}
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
      <CutName className="location-option-name" text={name} />
      {badge}
      {active ? <span className="location-option-check">✓</span> : null}
    </button>
  );
}

type RowProps = Omit<OptionViewProps, 'testing' | 'ms'>;

// A server's row follows its own latency entry and whether it is still under test: a progress
// event draws again only the rows of the servers it reports.
const RouteOption = memo(function RouteOption(props: RowProps) {
  const ms = useLatency(props.id);
  const testing = useUnderTest(props.id);
  return <OptionView {...props} testing={testing} ms={ms} />;
});

// The automatic choice shows the latency of the fastest route.
const AutoOption = memo(function AutoOption({ lists, ...props }: RowProps & { lists: RouteLists }) {
  const ms = useRootSelect((s) => latencyOf(s.latencyMap, fastestRoute(lists, s.latencyMap)?.id));
  return <OptionView {...props} testing={false} ms={ms} />;
});

// The speed-test button, with the count of answered servers while a test runs.
function PingButton({ total, t, onPing }: { total: number; t: Translate; onPing(): void }) {
  const active = useScreenSelect((s) => s.latencyRunActive);
  const waiting = useScreenSelect((s) => s.serversUnderTest.length);
  const done = Math.max(0, total - waiting);
  return (
    <button type="button" className="location-ping-button" disabled={active} onClick={onPing}>
      <Icon name="zap" />
      {active ? t(`测速中 ${done}/${total}`, `Testing ${done}/${total}`) : t('一键测速', 'Speed test')}
    </button>
  );
}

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
  const state = useRootKeys('language', 'importedServers', 'selectedRoute');
  const accountState = useAccountState();
  const t = translatorFor(state.language);
  const open = useScreenSelect((s) => s.routeMenuOpen);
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
  const lists = useMemo(
    () => ({ imported: state.importedServers, account: accountState.accountServers }),
    [state.importedServers, accountState.accountServers],
  );
  const texts = useMemo(() => {
    const tr = translatorFor(language);
    return { testing: tr('测速中…', 'Testing…'), timeout: tr('超时', 'Timeout') };
  }, [language]);
  const ping = useCallback(() => void measurements.pingAllRoutes(), [measurements]);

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

  const total = imported.length + account.length;
  const row = (route: Route) => (
    <RouteOption
      key={route.id}
      id={route.id}
      name={route.name}
      active={route.id === state.selectedRoute}
      texts={texts}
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
        {total > 0 ? <PingButton total={total} t={t} onPing={ping} /> : null}
      </div>
      <AutoOption
        key="auto"
        id=""
        name={t('自动选择', 'Auto select')}
        active={state.selectedRoute === ''}
        texts={texts}
        lists={lists}
        onChoose={choose}
      />
      {imported.length > 0 ? (
        <>
          <div ref={importedLabel} className="location-group-label">
            {t('订阅线路', 'Imported routes')}
          </div>
          <RouteRows count={imported.length} start={starts.imported} visible={visible} row={(i) => row(imported[i])} />
        </>
      ) : null}
      {account.length > 0 ? (
        <>
          <div ref={accountLabel} className="location-group-label">
            {t('全球会员线路', 'Global member routes')}
          </div>
          <RouteRows count={account.length} start={starts.account} visible={visible} row={(i) => row(account[i])} />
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
