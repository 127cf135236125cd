// The route rules every connection operation shares: which server a connect, a rebuild or a test
// goes to. Imported servers are the subscription's ("direct:" ids); account servers are the
// account service's list; all routes means the imported ones followed by the account ones.
import type { ServerNode } from '../bridge/tiko';
import type { ServerSummary } from '../state/rootStore';

export interface Route {
  id: string;
  name: string;
}

export const DIRECT_PREFIX = 'direct:';

export const isDirect = (id: string | null | undefined): boolean => !!id && id.startsWith(DIRECT_PREFIX);

function text(value: unknown): string {
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';
}

// An account server as the service listed it; only its id and name matter to the page.
export function nodeRoute(node: ServerNode | ServerSummary): Route {
  const record = node as Record<string, unknown>;
  return { id: text(record.id), name: text(record.name) };
}

export interface RouteLists {
  imported: readonly ServerSummary[];
  account: readonly ServerNode[];
}

export function allRoutes(lists: RouteLists): Route[] {
  return [...lists.imported.map(nodeRoute), ...lists.account.map(nodeRoute)].filter((r) => r.id !== '');
}

export function findRoute(lists: RouteLists, id: string): Route | undefined {
  if (!id) return undefined;
  return allRoutes(lists).find((r) => r.id === id);
}

const measured = (value: number | null | undefined): value is number =>
  typeof value === 'number' && Number.isFinite(value) && value > 0;

// The route with the smallest measured latency above 0; the first wins a tie. The route list
// follows a speed test with it every frame: it walks the lists without copying them.
export function fastestRoute(lists: RouteLists, latency: Readonly<Record<string, number | null>>): Route | undefined {
  let best: ServerNode | ServerSummary | undefined;
  let bestMs = Infinity;
  for (const list of [lists.imported, lists.account]) {
    for (const server of list) {
      const id = text((server as Record<string, unknown>).id);
      if (id === '' || !Object.hasOwn(latency, id)) continue;
      const ms = latency[id];
      if (measured(ms) && ms < bestMs) {
        best = server;
        bestMs = ms;
      }
    }
  }
  return best && nodeRoute(best);
}

export interface TargetInputs extends RouteLists {
  selected: string;
  latency: Readonly<Record<string, number | null>>;
  signedIn: boolean;
}

const firstId = (list: readonly (ServerNode | ServerSummary)[]): string | undefined =>
  list.map((n) => nodeRoute(n).id).find((id) => id !== '');

// Where a new connection (and the route test) goes.
export function connectTarget(inputs: TargetInputs): string | undefined {
  const { selected } = inputs;
  if (selected && inputs.imported.some((s) => s.id === selected)) return selected;
  const firstImported = firstId(inputs.imported);
  if (!inputs.signedIn && firstImported) return firstImported;
  if (!selected) {
    const fastest = fastestRoute(inputs, inputs.latency);
    if (fastest) return fastest.id;
    if (firstImported) return firstImported;
  }
  if (selected) return selected;
  return firstId(inputs.account);
}

// Where a rebuild of a running connection goes.
export function reconnectTarget(inputs: RouteLists & { selected: string }): string | undefined {
  return inputs.selected || firstId(inputs.imported) || firstId(inputs.account);
}

// The latency the stage shows: the selected route's entry; with automatic selection the fastest
// route's, else the first route's; undefined when unmeasured.
export function routeLatency(inputs: RouteLists & { selected: string; latency: Readonly<Record<string, number | null>> }):
  | number
  | null
  | undefined {
  const entry = (id: string | undefined) =>
    id !== undefined && Object.hasOwn(inputs.latency, id) ? inputs.latency[id] : undefined;
  if (inputs.selected) return entry(inputs.selected);
  const fastest = fastestRoute(inputs, inputs.latency);
  if (fastest) return entry(fastest.id);
  return entry(allRoutes(inputs)[0]?.id);
}
