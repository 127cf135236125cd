// The seam between the connection screens and the account flows. The connection controller, the
// route measurements and the settings page reach the account only through this interface; the
// account flows implement it. Until they are mounted, `createNoAccountLink` stands for a page
// without an account: no token, no account servers, and every flow that needs one fails.
import type { Account, AuthResult, NodeList, VpnSessionInfo } from '../api/client';
import type { ServerNode } from '../bridge/tiko';

export interface AccountSnapshot {
  // Session token of the signed-in account (guest or not).
  token: string | null;
  account: Account | null;
  // The `nodes` of the last server list applied.
  accountServers: ServerNode[];
  // A server-list request is in flight.
  nodesLoading: boolean;
  // The account's `maxDevices` as last reported; 5 before any report.
  deviceLimit: number;
  // Shared by the account forms, the payment and the subscription-link panel.
  formBusy: boolean;
}

export type AccountDetailsView = 'login' | 'forgot';

export interface AccountDetailsRequest {
  view: AccountDetailsView;
  // Put into the sign-in form's e-mail field (password reset).
  email?: string;
  // A guest without service time sees the sign-in tab.
  guestSignIn?: boolean;
}

export interface AccountLink {
  getState(): AccountSnapshot;
  subscribe(listener: () => void): () => void;

  // The start-up bootstrap of the session; run once by the page's start-up.
  bootstrapAccount(): Promise<void>;
  // Settles when the start-up bootstrap has ended, successfully or not.
  whenBootstrapped(): Promise<void>;
  // The one shared guest creation; the caller applies the answer.
  ensureGuestSession(): Promise<AuthResult>;
  // Stores and adopts a session; an empty notice shows none.
  applySession(auth: AuthResult, notice: string, registerDevice?: boolean): Promise<void>;
  // At most one request per token in flight; answers the list, or null when none came.
  refreshAccountNodes(token: string): Promise<NodeList | null>;
  applyNodeList(list: NodeList): void;
  // Starts the VPN session of a connection through an account server and adopts its figures.
  startVpnSession(token: string): Promise<VpnSessionInfo>;
  stopVpnSession(token: string): Promise<void>;
  // The account refresh of the membership page: account, plans, orders and servers together.
  refreshAccount(token: string): Promise<void>;
  signOut(): Promise<void>;
  setFormBusy(busy: boolean): void;
  // Prepares the views of the page "account-details"; the caller then goes there.
  prepareAccountDetails(request: AccountDetailsRequest): void;
  // Opens the device list (with a token): goes to "devices" and loads the list.
  openDeviceList(): void;
}

export function createNoAccountLink(): AccountLink {
  let state: AccountSnapshot = {
    token: null,
    account: null,
    accountServers: [],
    nodesLoading: false,
    deviceLimit: 5,
    formBusy: false,
  };
  const listeners = new Set<() => void>();
  // Rejections without a text: every caller shows its own fallback sentence.
  const unavailable = () => Promise.reject(undefined);
  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    bootstrapAccount: () => Promise.resolve(),
    whenBootstrapped: () => Promise.resolve(),
    ensureGuestSession: unavailable,
    applySession: unavailable,
    refreshAccountNodes: () => Promise.resolve(null),
    applyNodeList: () => {},
    startVpnSession: unavailable,
    stopVpnSession: () => Promise.resolve(),
    refreshAccount: () => Promise.resolve(),
    signOut: () => Promise.resolve(),
    setFormBusy(busy) {
      if (state.formBusy === busy) return;
      state = { ...state, formBusy: busy };
      for (const listener of [...listeners]) listener();
    },
    prepareAccountDetails: () => {},
    openDeviceList: () => {},
  };
}
