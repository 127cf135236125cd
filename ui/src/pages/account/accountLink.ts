// The account flows as the connection screens and the settings page reach them: the session and
// server list they need, the VPN-session calls with the counts they carry, and the settings page's
// ways into the account pages.
import type { AuthResult, NodeList, VpnSessionInfo } from '../../api/client';
import type { RootStore } from '../../state/rootStore';
import type { AccountState } from './accountState';
import { accountFlowsFor, type AccountFlows } from './flows';

export interface AccountDetailsRequest {
  view: 'login' | 'forgot';
  email?: string;
  guestSignIn?: boolean;
}

export interface AccountLinkOf {
  getState(): AccountState;
  subscribe(listener: () => void): () => void;
  bootstrapAccount(): Promise<void>;
  whenBootstrapped(): Promise<void>;
  ensureGuestSession(): Promise<AuthResult>;
  applySession(auth: AuthResult, notice: string, registerDevice?: boolean): Promise<void>;
  refreshAccountNodes(token: string): Promise<NodeList | null>;
  applyNodeList(list: NodeList): void;
  startVpnSession(token: string): Promise<VpnSessionInfo>;
  stopVpnSession(token: string): Promise<void>;
  refreshAccount(token: string): Promise<void>;
  signOut(): Promise<void>;
  setFormBusy(busy: boolean): void;
  prepareAccountDetails(request: AccountDetailsRequest): void;
  openDeviceList(): void;
}

export function accountLinkOf(flows: AccountFlows): AccountLinkOf {
  const { store } = flows;
  return {
    getState: store.getState,
    subscribe: store.subscribe,
    bootstrapAccount: () => flows.bootstrapAccount(),
    whenBootstrapped: () => flows.bootstrapCompletion(),
    ensureGuestSession: () => flows.ensureGuestSession(),
    applySession: (auth, notice, registerDevice) => flows.applySession(auth, notice, registerDevice),
    refreshAccountNodes: (token) => flows.refreshAccountNodes(token),
    applyNodeList: (list) => flows.applyNodeList(list),
    startVpnSession: (token) => flows.startVpnSession(token),
    stopVpnSession: (token) => flows.stopVpnSession(token),
    refreshAccount: () => flows.refreshMembership(),
    signOut: () => flows.signOut(),
    setFormBusy: (busy) => store.update({ formBusy: busy }),
    prepareAccountDetails(request) {
      if (request.email !== undefined) store.setFields({ email: request.email });
      store.update(request.guestSignIn ? { authView: request.view, guestView: 'signin' } : { authView: request.view });
    },
    openDeviceList: () => void flows.openDeviceList(),
  };
}

// The link of a root store's account flows.
export function createAccountLink(root: RootStore): AccountLinkOf {
  return accountLinkOf(accountFlowsFor(root));
}
