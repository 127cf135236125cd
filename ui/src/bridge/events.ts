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

// Subscribes and resolves once the registration has completed, with the function that ends the
// subscription: every event the native side sends after that reaches `handler`. For a caller that
// asks for something whose first events come at once. A failed registration resolves too, with
// nothing to end: the caller goes on without live updates, as with `subscribe`.
export async function subscribeFirst(
  event: string,
  handler: (payload: unknown) => void,
  register: Listen = listen,
): Promise<() => void> {
  try {
    return await register(event, handler);
  } catch {
    return () => {};
  }
}
