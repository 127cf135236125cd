// Subscriptions to the native events. A subscription belongs to a screen: ending it before the
// registration has completed ends the registration as soon as it completes.
import { listen } from './shell';

export const EVENT_CLOSE_REQUESTED = 'close-requested';
export const EVENT_NODE_PING_PROGRESS = 'node-ping-progress';
export const EVENT_MCP_STATE_CHANGED = 'mcp-state-changed';

export interface NodePingProgress {
  runId: string;
  nodeId: string;
  latencyMs: number | null;
}

export type Listen = (event: string, handler: (payload: unknown) => void) => Promise<() => void>;

// Subscribes and answers the function that ends the subscription. A failed registration is
// ignored: the feature then simply lacks its live updates.
export function subscribe(event: string, handler: (payload: unknown) => void, register: Listen = listen): () => void {
  let ended = false;
  let unlisten: (() => void) | null = null;
  register(event, (payload) => {
    if (!ended) handler(payload);
  }).then(
    (stop) => {
      if (ended) stop();
      else unlisten = stop;
    },
    () => {},
  );
  return () => {
    if (ended) return;
    ended = true;
    if (unlisten) unlisten();
  };
}
