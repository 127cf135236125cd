// The account flows as the connection screens and the settings page reach them: the session and
// server list they need, the VPN-session calls with the counts they carry, and the settings page's
// ways into the account pages.
import type { AccountLink } from '../../services/accountLink';
import type { RootStore } from '../../state/rootStore';
import type { AccountState } from './accountState';
import { accountFlowsFor, type AccountFlows } from './flows';

// The account flows as the frame's `AccountLink`; `getState` answers the whole account state,
// of which the link's snapshot is a part.
export type AccountLinkOf = Omit<AccountLink, 'getState'> & { getState(): AccountState };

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
