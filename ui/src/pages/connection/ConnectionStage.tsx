// The connection page's stage: the orb that connects, disconnects and cancels, the status title,
// the route pill with its latency and test button, and the dock with smart split and the plan.
import { useEffect, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { CutName } from '../../components/CutName';
import { Icon } from '../../components/Icon';
import { translatorFor } from '../../i18n/translate';
import {
  burstSparks,
  effectFor,
  EFFECT_MS,
  gatherParticles,
  stageLatencyClass,
  stagePhase,
  type Latency,
  type StageEffect,
} from '../../services/stageModel';
import type { Phase } from '../../state/rootStore';

export interface ConnectionStageProps {
  phase: Phase;
  connected: boolean;
  connecting: boolean;
  testing: boolean;
  disabled: boolean;
  language: string;
  elapsedLabel: string;
  hint: string;
  routeName: string;
  routeLatency: Latency;
  routeMenuOpen: boolean;
  pickerRef: RefObject<HTMLDivElement>;
  planLabel: string;
  planValue: string;
  planAction: string;
  smartSplit: boolean;
  onToggle(): void;
  onRouteMenu(): void;
  onSmartSplit(): void;
  onPlan(): void;
  onTestRoute(): void;
}

const cssVars = (vars: Record<string, string>) => vars as CSSProperties;

// The effect of the latest phase change, with a counter that gives every effect a fresh layer.
function useStageEffect(phase: Phase): [StageEffect, number] {
  const previous = useRef(phase);
  const [effect, setEffect] = useState<[StageEffect, number]>(['none', 0]);
  useEffect(() => {
    const kind = effectFor(previous.current, phase);
    previous.current = phase;
    if (!kind) return;
    setEffect(([, count]) => [kind, count + 1]);
  }, [phase]);
  useEffect(() => {
    if (effect[0] === 'none') return;
    const timer = setTimeout(() => setEffect(([, count]) => ['none', count]), EFFECT_MS);
    return () => clearTimeout(timer);
  }, [effect]);
  return effect;
}

export function ConnectionStage(props: ConnectionStageProps) {
  const t = translatorFor(props.language);
  const { phase, connected, connecting: busy, testing } = props;
  const [effect, effectCount] = useStageEffect(phase);

  const cancelOffer =
    phase === 'connecting' ||
    phase === 'reconnecting' ||
    (busy && !connected && phase !== 'canceling' && phase !== 'disconnecting');
  const busyLook =
    busy || phase === 'connecting' || phase === 'canceling' || phase === 'disconnecting' || phase === 'reconnecting';

  const orbTitle = cancelOffer
    ? t('再次点击取消连接', 'Click again to cancel')
    : connected
      ? t('断开连接', 'Disconnect')
      : t('开启连接', 'Connect');
  const orbLabel = cancelOffer
    ? t('取消连接', 'Cancel connection')
    : connected
      ? t('断开连接', 'Disconnect')
      : t('连接', 'Connect');

  let title: string;
  if (phase === 'canceling') title = t('正在取消', 'Canceling');
  else if (phase === 'disconnecting') title = t('正在断开', 'Disconnecting');
  else if (phase === 'reconnecting') title = t('正在恢复', 'Reconnecting');
  else if (phase === 'connecting' || (busy && !connected)) title = t('正在连接', 'Connecting');
  else if (connected) title = t('已连接', 'Protected');
  else if (phase === 'failed') title = t('未能连接', 'Not connected');
  else title = t('未连接', 'Not connected');

  const latencyClass = stageLatencyClass(props.routeLatency);
  const pillDisabled = busyLook || testing;

  return (
    <section className="stage" data-phase={stagePhase(phase)} data-fx={effect}>
      <div className="stage-ambient" aria-hidden="true">
        <span />
        <span />
        <span />
      </div>

      <div className="stage-orb-area">
        <div className="orb-field" aria-hidden="true">
          <span className="orb-halo" />
          <span className="orb-ripple" />
          <span className="orb-ripple" />
          <span className="orb-ripple" />
          <span className="orb-particles">
            {gatherParticles.map((p, i) => (
              <i key={i} style={cssVars({ '--a': `${p.a}deg`, '--d': `${p.d}s`, '--r': `${p.r}px` })} />
            ))}
          </span>
          <svg className="orb-ring" viewBox="0 0 240 240">
            <defs>
              <linearGradient id="orbRingGradient" x1="0" y1="0" x2="1" y2="1">
                <stop offset="0%" stopColor="var(--aurora-a)" />
                <stop offset="55%" stopColor="var(--aurora-b)" />
                <stop offset="100%" stopColor="var(--aurora-c)" />
              </linearGradient>
            </defs>
            <circle className="orb-ring-track" cx="120" cy="120" r="112" />
            <circle className="orb-ring-arc" cx="120" cy="120" r="112" pathLength={100} />
          </svg>
        </div>

        {effect !== 'none' ? (
          <div className="orb-fx" key={effectCount} aria-hidden="true">
            <span className="orb-shock" />
            <span className="orb-shock orb-shock-late" />
            {effect === 'burst'
              ? burstSparks.map((s, i) => (
                  <i key={i} className="orb-spark" style={cssVars({ '--a': `${s.a}deg`, '--d': `${s.d}s` })} />
                ))
              : null}
          </div>
        ) : null}

        <button
          type="button"
          className="orb"
          onClick={props.onToggle}
          disabled={props.disabled}
          aria-busy={busyLook}
          title={orbTitle}
          aria-label={orbLabel}
        >
          <span className="orb-body" />
          <span className="orb-aurora" />
          <span className="orb-sheen" />
          <svg className="orb-glyph" viewBox="0 0 32 32" fill="none" aria-hidden="true">
            <path d="M16 4.5v11" />
            <path d="M8.6 9.4a10.5 10.5 0 1 0 14.8 0" />
          </svg>
        </button>
      </div>

      <div className="stage-status" aria-live="polite">
        <h2 className="stage-title" key={title}>
          {title}
        </h2>
        {connected && !busyLook ? (
          <p className="stage-sub stage-timer">
            <span>{props.elapsedLabel}</span>
          </p>
        ) : (
          <p className="stage-sub" key={props.hint}>
            {props.hint}
          </p>
        )}
      </div>

      <div className="stage-route">
        <div className="route-picker" ref={props.pickerRef}>
          <button
            type="button"
            className={props.routeMenuOpen ? 'location-select-trigger route-pill is-open' : 'location-select-trigger route-pill'}
            aria-label={t('选择线路', 'Choose route')}
            aria-haspopup="listbox"
            aria-expanded={props.routeMenuOpen}
            disabled={pillDisabled}
            onClick={props.onRouteMenu}
          >
            <span className={latencyClass ? `route-signal ${latencyClass}` : 'route-signal'} aria-hidden="true">
              <i />
              <i />
              <i />
            </span>
            {/* A name keeps its own direction: cut at its logical end on right-to-left pages too. */}
            <CutName className="route-name" text={props.routeName} />
            {/* "38 ms" reads in its own order on a right-to-left page. */}
            {testing ? (
              <span className="route-latency is-testing" dir="auto">
                {t('测速中…', 'Pinging…')}
              </span>
            ) : props.routeLatency !== undefined ? (
              <span className={`route-latency ${latencyClass}`} dir="auto">
                {props.routeLatency === null ? t('超时', 'Timeout') : `${props.routeLatency} ms`}
              </span>
            ) : null}
            <Icon name="down" className="route-trail route-chevron" />
          </button>
        </div>
        <button
          type="button"
          className="route-test"
          aria-label={t('测试线路', 'Test route')}
          title={t('测试线路', 'Test route')}
          disabled={pillDisabled}
          onClick={props.onTestRoute}
        >
          <Icon name="activity" className={testing ? 'is-spinning' : undefined} />
        </button>
      </div>

      <div className="stage-dock">
        <button
          type="button"
          className="dock-cell dock-split"
          role="switch"
          aria-checked={props.smartSplit}
          onClick={props.onSmartSplit}
        >
          <span className="dock-copy">
            <small>{t('智能分流', 'Smart routing')}</small>
            <strong>{props.smartSplit ? t('国内直连', 'Domestic direct') : t('全部代理', 'All via VPN')}</strong>
          </span>
          <span className={props.smartSplit ? 'dock-switch on' : 'dock-switch'} aria-hidden="true" />
        </button>
        <span className="dock-divider" aria-hidden="true" />
        <button type="button" className="dock-cell dock-plan" onClick={props.onPlan}>
          <span className="dock-copy">
            <small>{props.planLabel}</small>
            <strong>{props.planValue}</strong>
          </span>
          <span className="dock-action">
            <span className="dock-action-label">{props.planAction}</span>
            <Icon name="chevron" />
          </span>
        </button>
      </div>
    </section>
  );
}
