// The account flows of one page run, bound to its root store: the session, the sign-in form, the
// devices and invitations and the purchase, over one account state.
import { tiko } from '../../bridge/install';
import { usesOverseasPricing } from '../../i18n/languages';
import type { RootStore } from '../../state/rootStore';
import { browserFacilities } from '../../services/deps';
import { createAccountStateStore, initialAccountState, type AccountStateStore } from './accountState';
import { createContext, defaultAccountApi, type AccountDeps } from './context';
import { createDeviceFlows, type DeviceFlows } from './devicesFlow';
import { initialMethod } from './pricing';
import { createPurchaseFlows, type PurchaseFlows } from './purchase';
import { drawPaymentQr } from './qr';
import { createSessionFlows, type SessionFlows } from './session';
import { createSignInFlows, type SignInFlows } from './signIn';

export type AccountFlows = Omit<SessionFlows, 'start'> &
  SignInFlows &
  Omit<DeviceFlows, 'start'> &
  Omit<PurchaseFlows, 'start'> & {
    store: AccountStateStore;
    // Ends every timer and trigger; late answers change nothing afterwards.
    dispose(): void;
  };

export function createAccountFlows(root: RootStore, deps: AccountDeps): AccountFlows {
  const store = createAccountStateStore(initialAccountState(initialMethod(usesOverseasPricing(root.getState().language))));
  const ctx = createContext(root, store, deps);
  const session = createSessionFlows(ctx);
  const signIn = createSignInFlows(ctx, session);
  const devices = createDeviceFlows(ctx);
  const purchase = createPurchaseFlows(ctx, session);
  const stops = [session.start(), devices.start(), purchase.start()];
  const { start: _s, ...sessionOps } = session;
  const { start: _d, ...deviceOps } = devices;
  const { start: _p, ...purchaseOps } = purchase;
  return {
    ...sessionOps,
    ...signIn,
    ...deviceOps,
    ...purchaseOps,
    store,
    dispose() {
      stops.forEach((stop) => stop());
      ctx.end();
    },
  };
}

function localStorageOrUndefined(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function randomUUID(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function browserAccountDeps(): AccountDeps {
  return {
    bridge: tiko,
    api: defaultAccountApi,
    device: {
      storage: localStorageOrUndefined(),
      userAgent: navigator.userAgent,
      maxTouchPoints: navigator.maxTouchPoints ?? 0,
      randomUUID,
    },
    timers: {
      set: (callback, ms) => setTimeout(callback, ms),
      clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
    prompt: (message) => window.prompt(message),
    confirm: (message) => window.confirm(message),
    writeClipboard: (text) => browserFacilities.writeClipboard(text),
    drawQr: drawPaymentQr,
    events: {
      onFocus(listener) {
        window.addEventListener('focus', listener);
        return () => window.removeEventListener('focus', listener);
      },
      onVisibility(listener) {
        const handler = () => listener(document.visibilityState === 'hidden');
        document.addEventListener('visibilitychange', handler);
        return () => document.removeEventListener('visibilitychange', handler);
      },
    },
  };
}

const byRoot = new WeakMap<RootStore, AccountFlows>();

// The flows of a root store, made on first use with the browser's facilities.
export function accountFlowsFor(root: RootStore): AccountFlows {
  let flows = byRoot.get(root);
  if (!flows) {
    flows = createAccountFlows(root, browserAccountDeps());
    byRoot.set(root, flows);
  }
  return flows;
}

// Hands a root store flows made elsewhere (tests with their own facilities).
export function attachAccountFlows(root: RootStore, flows: AccountFlows): void {
  byRoot.set(root, flows);
}
