// What the account flows reach outside the page's state: the bridge, the account service client,
// storage, timers and the browser's prompts, clipboard and window events. Tests hand their own.
import { apiClient, createCheckout, createQrPayment, plans } from '../../api/client';
import type { TikoBridge } from '../../bridge/tiko';
import { translate } from '../../i18n/translate';
import type { RootStore, Timers } from '../../state/rootStore';
import type { AccountStateStore } from './accountState';
import { describeDevice, type DeviceEnvironment } from './device';

export type AccountApi = typeof apiClient & {
  plans: typeof plans;
  createCheckout: typeof createCheckout;
  createQrPayment: typeof createQrPayment;
};

export const defaultAccountApi: AccountApi = { ...apiClient, plans, createCheckout, createQrPayment };

export interface PageEvents {
  // Window focus; answers the function that ends the subscription.
  onFocus(listener: () => void): () => void;
  // Document visibility changes, with whether the document is now hidden.
  onVisibility(listener: (hidden: boolean) => void): () => void;
}

export interface AccountDeps {
  bridge(): TikoBridge;
  api: AccountApi;
  device: DeviceEnvironment;
  timers: Timers;
  prompt(message: string): string | null;
  confirm(message: string): boolean;
  // Called while the user's click is being handled (the webview refuses a later write); a text
  // still being made is given as a promise and follows when it is ready.
  writeClipboard(text: string | Promise<string>): Promise<void>;
  // A PNG data URL of the QR code of a payload.
  drawQr(payload: string): Promise<string>;
  events: PageEvents;
}

export interface AccountContext {
  root: RootStore;
  store: AccountStateStore;
  deps: AccountDeps;
  // A pair in the page's current language.
  t(chinese: string, english: string): string;
  describeDevice(): ReturnType<typeof describeDevice>;
  // True once the page has gone away: late answers change nothing then.
  gone(): boolean;
}

export function createContext(root: RootStore, store: AccountStateStore, deps: AccountDeps): AccountContext & { end(): void } {
  let ended = false;
  return {
    root,
    store,
    deps,
    t: (chinese, english) => translate(root.getState().language, chinese, english),
    describeDevice: () => describeDevice(deps.device),
    gone: () => ended,
    end: () => {
      ended = true;
    },
  };
}

// Runs a timer that the flows can cancel; one handle per use.
export class Timer {
  private handle: unknown = null;

  constructor(private readonly timers: Timers) {}

  start(callback: () => void, ms: number): void {
    this.cancel();
    this.handle = this.timers.set(() => {
      this.handle = null;
      callback();
    }, ms);
  }

  cancel(): void {
    if (this.handle !== null) this.timers.clear(this.handle);
    this.handle = null;
  }

  get pending(): boolean {
    return this.handle !== null;
  }
}
