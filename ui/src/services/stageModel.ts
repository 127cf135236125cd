// What the stage and the mini bar derive from the connection state: the route they name, the time
// label, the latency classes, the one-time effects and the decoration tables.
import { leftToRightRow } from '../i18n/bidi';
import type { LanguageCode } from '../i18n/languages';
import { displayNodeName } from '../i18n/nodeNames';
import type { Phase, RootState } from '../state/rootStore';
import { findRoute, type RouteLists } from './routes';

export interface ShownRoute {
  // The route whose latency is shown: '' for the automatic choice.
  id: string;
  // Its name in the page's language; null for the automatic choice.
  name: string | null;
}

// While connected, the server the connection runs on (with its chained exit, in the order the
// traffic takes), whoever made it, as far as the page knows it and lists it; else the selected route.
export function shownRoute(
  lists: RouteLists,
  state: Pick<RootState, 'connected' | 'runningNode' | 'runningChain' | 'selectedRoute'>,
  language: LanguageCode,
): ShownRoute {
  const name = (id: string) => {
    const route = findRoute(lists, id);
    return route ? displayNodeName(route.name, language) : null;
  };
  const running = state.connected && state.runningNode ? name(state.runningNode) : null;
  if (running === null) return { id: state.selectedRoute, name: name(state.selectedRoute) };
  const exit = state.runningChain ? name(state.runningChain) : null;
  return { id: state.runningNode, name: exit === null ? running : leftToRightRow([running, exit], ' → ') };
}

const two = (n: number) => String(n).padStart(2, '0');

// MM:SS, from one hour on HH:MM:SS; fractions dropped, negatives count as 0.
export function elapsedLabel(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? `${two(h)}:${two(m)}:${two(r)}` : `${two(m)}:${two(r)}`;
}

export type Latency = number | null | undefined;

// The stage's route pill: fast up to 150 ms, acceptable up to 260 ms.
export function stageLatencyClass(latency: Latency): string {
  if (latency === undefined) return '';
  if (latency === null) return 'is-timeout';
  if (latency <= 150) return 'is-fast';
  if (latency <= 260) return 'is-ok';
  return 'is-slow';
}

// The mini bar's pill: fast below 120 ms, acceptable below 260 ms.
export function miniLatencyClass(latency: Latency): string {
  if (latency === undefined) return '';
  if (latency === null) return 'is-timeout';
  if (latency < 120) return 'is-fast';
  if (latency < 260) return 'is-ok';
  return 'is-slow';
}

// The route menu's badge: fast up to 180 ms.
export function menuLatencyClass(latency: Latency): string {
  if (latency === undefined) return '';
  if (latency === null) return 'is-timeout';
  return latency <= 180 ? 'is-fast' : '';
}

export type StageEffect = 'none' | 'burst' | 'cancel' | 'implode' | 'fail';

export const EFFECT_MS = 1400;

// The effect a change of phase plays, or null for none.
export function effectFor(previous: Phase, next: Phase): StageEffect | null {
  if (next === 'connected' && previous !== 'connected') return 'burst';
  if (next === 'canceling' && previous !== 'canceling') return 'cancel';
  if (next === 'idle' && (previous === 'disconnecting' || previous === 'connected')) return 'implode';
  if (next === 'failed' && previous !== 'failed') return 'fail';
  return null;
}

export interface Particle {
  a: number;
  d: number;
  r: number;
}

const round = (n: number) => Math.round(n * 1000) / 1000;

export const gatherParticles: readonly Particle[] = Array.from({ length: 14 }, (_, i) => ({
  a: round((360 / 14) * i + (i % 2 === 1 ? 9 : -6)),
  d: round((0.137 * i) % 1.4),
  r: 128 + ((37 * i) % 26),
}));

export const burstSparks: readonly { a: number; d: number }[] = Array.from({ length: 12 }, (_, i) => ({
  a: (360 / 12) * i + 15,
  d: round((i % 3) * 0.04),
}));

// The phase as the stage's attribute: a reconnection looks like a connection.
export const stagePhase = (phase: Phase): Exclude<Phase, 'reconnecting'> =>
  phase === 'reconnecting' ? 'connecting' : phase;
