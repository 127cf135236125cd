// The mini bar, drawn instead of the whole window while mini mode is on: the brand orb, the power
// button, quick tools, the edge controls and the drawer that opens while hovered or busy.
import { useLayoutEffect, useRef, useState, type MouseEvent, type RefObject } from 'react';
import { DRAG_REGION_ATTRIBUTE, currentWindow } from '../../bridge/shell';
import { CutName } from '../../components/CutName';
import { Icon } from '../../components/Icon';
import { keptWidth, widthIn } from '../../components/textWidth';
import { formatDaysShort } from '../../i18n/format';
import { translatorFor } from '../../i18n/translate';
import { useAccountState, usePageServices } from '../../services/pageServices';
import { allRoutes } from '../../services/routes';
import { elapsedLabel, miniLatencyClass, shownRoute } from '../../services/stageModel';
import { useLatency, useRootKeys } from '../../state/RootState';
import { miniExpanded } from '../../state/rootStore';
import { fitDrawer, type DrawerFit } from './miniDrawerFit';

const drag = { [DRAG_REGION_ATTRIBUTE]: '' };

// The first characters of the route name that stay in view beside the latency pill.
const NAME_KEPT = 6;

const WHOLE: DrawerFit = { showStatus: true, rightLeast: 0, pillMost: null };

// What of the drawer's line gives way (see miniDrawerFit), worked out from the widths of its texts
// in their own fonts, whenever a text, its box or the drawer's width changes and when a font
// arrives.
function useDrawerFit(
  drawerRef: RefObject<HTMLDivElement>,
  rightRef: RefObject<HTMLDivElement>,
  texts: { name: string; pill: string; status: string; clock: string },
): DrawerFit {
  const [fit, setFit] = useState(WHOLE);
  const { name, pill, status, clock } = texts;
  useLayoutEffect(() => {
    const drawer = drawerRef.current;
    const right = rightRef.current;
    if (!drawer || !right) return;
    const measure = () => {
      const number = (value: string) => parseFloat(value) || 0;
      const across = (s: CSSStyleDeclaration) =>
        number(s.paddingLeft) + number(s.paddingRight) + number(s.borderLeftWidth) + number(s.borderRightWidth);
      const width = (element: HTMLElement, text: string) => (text ? Math.ceil(widthIn(element, text)) : 0);
      const drawerStyle = getComputedStyle(drawer);
      const left = drawer.querySelector<HTMLElement>('.mini-drawer-left');
      const dot = drawer.querySelector<HTMLElement>('.mini-state-dot');
      const nameElement = drawer.querySelector<HTMLElement>('.mini-route-name');
      const pillElement = drawer.querySelector<HTMLElement>('.mini-latency-pill');
      const next = fitDrawer({
        line: drawer.clientWidth - number(drawerStyle.paddingLeft) - number(drawerStyle.paddingRight),
        gap: number(drawerStyle.columnGap),
        leftGap: left ? number(getComputedStyle(left).columnGap) : 0,
        dot: dot ? Math.ceil(dot.getBoundingClientRect().width) : 0,
        nameKept: nameElement ? keptWidth(nameElement, name, NAME_KEPT) : 0,
        pill: pillElement && pill ? width(pillElement, pill) + Math.ceil(across(getComputedStyle(pillElement))) : 0,
        status: width(right, status),
        statusLeast: status ? keptWidth(right, status, 1) : 0,
        clock: clock ? width(right, ` · ${clock}`) : 0,
        bareClock: width(right, clock),
        rightShare: 0.7,
      });
      setFit((previous) =>
        previous.showStatus === next.showStatus &&
        previous.rightLeast === next.rightLeast &&
        previous.pillMost === next.pillMost
          ? previous
          : next,
      );
    };
    measure();
    // Again when the drawer's width changes, and when a text's box does: a text first drawn in a
    // fallback font grows or shrinks once the browser has found the system font for its script,
    // and no font event tells of that.
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(drawer);
    for (const element of drawer.querySelectorAll('.mini-route-name, .mini-latency-pill, .mini-drawer-status, .mini-drawer-clock')) {
      observer?.observe(element);
    }
    const fonts = document.fonts;
    fonts?.addEventListener('loadingdone', measure);
    return () => {
      observer?.disconnect();
      fonts?.removeEventListener('loadingdone', measure);
    };
    // Once more when the status words come or go: their box is one to watch.
  }, [drawerRef, rightRef, name, pill, status, clock, fit.showStatus]);
  return fit;
}

export function MiniBar() {
  const services = usePageServices();
  const { controller, measurements, windowFlows } = services;
  const state = useRootKeys(
    'language',
    'phase',
    'connected',
    'busy',
    'testing',
    'hovered',
    'busyExpansion',
    'actionLabel',
    'importedServers',
    'selectedRoute',
    'runningNode',
    'runningChain',
    'elapsedSeconds',
    'smartSplit',
  );
  const accountState = useAccountState();
  const t = translatorFor(state.language);
  const { phase, connected, busy, testing } = state;
  const expanded = miniExpanded(state);
  const phaseClass = `is-${phase}`;
  const changing = phase === 'connecting' || phase === 'reconnecting';
  const orbDisabled = testing || phase === 'disconnecting' || phase === 'canceling';

  const lists = { imported: state.importedServers, account: accountState.accountServers };
  const route = shownRoute(lists, state, state.language);
  const routeName = route.name ?? t('自动选择', 'Auto select');
  const latencyId = route.id || allRoutes(lists)[0]?.id;
  const latency = useLatency(latencyId);

  const days = accountState.account?.remainingDays ?? 0;
  let right = '';
  // The connected time stays whole when the status beside it has to give way.
  let clock = '';
  if (phase === 'canceling') right = t('正在取消…', 'Canceling…');
  else if (state.actionLabel) right = state.actionLabel;
  else if (changing) right = t('连接中 · 点按取消', 'Connecting · Tap to cancel');
  else if (connected) {
    right = t('已连接', 'Protected');
    clock = elapsedLabel(state.elapsedSeconds);
  } else if (days > 0) right = `VIP · ${formatDaysShort(days, state.language)}`;
  const rightTitle = clock ? `${right} · ${clock}` : right;
  const pillText = testing
    ? t('测速中…', 'Pinging…')
    : latency === undefined
      ? ''
      : latency === null
        ? t('超时', 'Timeout')
        : `${latency} ms`;
  const drawerRef = useRef<HTMLDivElement>(null);
  const rightRef = useRef<HTMLDivElement>(null);
  const fit = useDrawerFit(drawerRef, rightRef, { name: routeName, pill: pillText, status: right, clock });

  const powerLabel = changing
    ? t('再次点击取消连接', 'Click again to cancel')
    : phase === 'canceling'
      ? t('正在取消连接…', 'Canceling…')
      : connected
        ? t('断开 VPN 连接', 'Disconnect VPN')
        : t('开启 VPN 连接', 'Connect VPN');

  // A press of the primary button outside the buttons moves the window.
  const onMouseDown = (event: MouseEvent) => {
    const target = event.target as Element;
    // Elements with the drag-region attribute are moved by the shell itself.
    if (event.button !== 0 || target.closest('button') || target.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    if (services.deps.platform().shellPresent) currentWindow.startDragging().catch(() => {});
  };

  return (
    <div
      className={expanded ? `mini-window-shell ${phaseClass} is-hovered` : `mini-window-shell ${phaseClass}`}
      onMouseEnter={windowFlows.pointerEnterBar}
      onMouseLeave={windowFlows.pointerLeaveBar}
      onMouseDown={onMouseDown}
    >
      <div className="mini-window-top" {...drag}>
        <button
          type="button"
          className={`mini-brand-orb ${phaseClass}`}
          onClick={() => void controller.toggleConnection()}
          onDoubleClick={windowFlows.restoreFromMiniMode}
          disabled={orbDisabled}
          title={
            changing
              ? t('点击取消连接 · 双击恢复主窗口', 'Click to cancel · Double-click to restore')
              : t('双击或点击右侧方框恢复主窗口', 'Restore main window')
          }
        >
          <span className="mini-orb-halo" aria-hidden="true" />
          <img src="/kavro-mark.svg" alt="KAVRO" />
        </button>
        <div className="mini-transport" {...drag}>
          <button
            type="button"
            className={`mini-power-btn ${phaseClass}`}
            onClick={() => void controller.toggleConnection()}
            disabled={orbDisabled}
            title={powerLabel}
            aria-label={powerLabel}
          >
            <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.1" strokeLinecap="round" aria-hidden="true">
              <path d="M12 3v9" />
              <path d="M6.6 6.2a8 8 0 1 0 10.8 0" />
            </svg>
          </button>
        </div>
        <div className="mini-quick-tools" {...drag}>
          <button
            type="button"
            className={testing ? 'mini-icon-btn is-busy' : 'mini-icon-btn'}
            disabled={testing || busy || phase === 'canceling' || phase === 'disconnecting'}
            title={t('测试当前线路延迟', 'Test route latency')}
            aria-label={t('测试线路', 'Test route')}
            onClick={() => void measurements.testCurrentRoute(true)}
          >
            <Icon name="zap" />
          </button>
          <button
            type="button"
            className={state.smartSplit ? 'mini-icon-btn is-active' : 'mini-icon-btn'}
            title={state.smartSplit ? t('智能分流已开启（国内直连）', 'Smart split ON') : t('全局代理模式', 'Global VPN mode')}
            aria-label={t('智能分流', 'Smart split')}
            onClick={() => void controller.toggleSmartSplit()}
          >
            <Icon name="route" />
          </button>
        </div>
        <div className="mini-edge-controls">
          <button
            type="button"
            className="mini-edge-btn"
            title={t('关闭', 'Close')}
            aria-label={t('关闭', 'Close')}
            onClick={windowFlows.requestClose}
          >
            ×
          </button>
          <button
            type="button"
            className="mini-edge-btn"
            title={t('恢复完整窗口', 'Restore full window')}
            aria-label={t('恢复完整窗口', 'Restore full window')}
            onClick={windowFlows.restoreFromMiniMode}
          >
            <Icon name="restoreWindow" />
          </button>
        </div>
      </div>
      <div ref={drawerRef} className={expanded ? 'mini-hover-drawer is-visible' : 'mini-hover-drawer'} {...drag}>
        <div className="mini-drawer-left" {...drag}>
          <span className={`mini-state-dot ${phaseClass}`} aria-hidden="true" />
          {/* The name's beginning stays in view beside the latency: the status on the right gives way. */}
          <CutName className="mini-route-name" text={routeName} keep={NAME_KEPT} {...drag} />
          {pillText ? (
            <span
              className={testing ? 'mini-latency-pill is-testing' : `mini-latency-pill ${miniLatencyClass(latency)}`}
              dir="auto"
              title={fit.pillMost === null ? undefined : pillText}
              style={fit.pillMost === null ? undefined : { maxWidth: `${fit.pillMost}px` }}
            >
              {pillText}
            </span>
          ) : null}
        </div>
        <div
          ref={rightRef}
          className="mini-drawer-right"
          title={rightTitle || undefined}
          style={fit.rightLeast ? { minWidth: `${fit.rightLeast}px` } : undefined}
          {...drag}
        >
          {right && fit.showStatus ? (
            <span className="mini-drawer-status" {...drag}>
              {right}
            </span>
          ) : null}
          {clock ? (
            <span className="mini-drawer-clock" {...drag}>
              {fit.showStatus ? ` · ${clock}` : clock}
            </span>
          ) : null}
        </div>
      </div>
    </div>
  );
}
