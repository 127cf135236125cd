// The account state the page root holds beside its shared state: the session, the account and its
// servers, the account forms, the devices and invitations, and the purchase. One store per page
// run, read synchronously like the root store, so that an operation that has waited sees what a
// newer one has set meanwhile.
import type { Account, DeviceEntry, PaymentMethod, ReferralSummary } from '../../api/client';
import type { ServerNode } from '../../bridge/tiko';
import type { Period } from './pricing';

export type AuthView = 'login' | 'register' | 'forgot' | 'reset';
export type LoginMode = 'code' | 'password';
export type RecoveryMode = 'email' | 'code';
export type GuestView = 'signin' | 'profile';
export type PurchaseTab = 'subscription' | 'traffic';
export type DataPack = 'lite' | 'standard' | 'plus' | 'extended' | 'ultra';
export type PaymentStatus = 'pending' | 'paid' | 'failed';

export interface FormFields {
  email: string;
  username: string;
  password: string;
  emailCode: string;
  loginCode: string;
  currentPassword: string;
  newPassword: string;
  recoveryEmail: string;
  recoveryCode: string;
}

// The QR payment in progress.
export interface PaymentView {
  orderId: string;
  image: string;
  redirectUrl: string;
  method: PaymentMethod;
  label: string;
  amount: number;
  currency: 'cny' | 'usd';
  settledCny?: number;
  status: PaymentStatus;
  open: boolean;
}

export interface AccountState {
  token: string | null;
  account: Account | null;
  accountServers: ServerNode[];
  nodesLoading: boolean;
  fullListReceived: boolean;
  deviceLimit: number;
  devicesOnline: number;
  loginCodeShown: boolean;
  loginCodeCopied: boolean;
  // Shared by the account forms, the sign-in form, the payment and the subscription-link panel.
  formBusy: boolean;
  guestView: GuestView;
  authView: AuthView;
  loginMode: LoginMode;
  recoveryMode: RecoveryMode;
  fields: FormFields;
  deletionOpen: boolean;
  deletionPassword: string;
  deleting: boolean;

  deviceList: DeviceEntry[];
  deviceListLoading: boolean;
  removalEntry: DeviceEntry | null;
  referralSummary: ReferralSummary | null;
  inviteCode: string;

  purchaseTab: PurchaseTab;
  period: Period;
  method: PaymentMethod;
  dataPack: DataPack;
  checkoutOpened: boolean;
  checkingPayment: boolean;
  payment: PaymentView | null;
}

export const DEFAULT_DEVICE_LIMIT = 5;

export const EMPTY_FIELDS: FormFields = Object.freeze({
  email: '',
  username: '',
  password: '',
  emailCode: '',
  loginCode: '',
  currentPassword: '',
  newPassword: '',
  recoveryEmail: '',
  recoveryCode: '',
});

export function initialAccountState(method: PaymentMethod): AccountState {
  return {
    token: null,
    account: null,
    accountServers: [],
    nodesLoading: false,
    fullListReceived: false,
    deviceLimit: DEFAULT_DEVICE_LIMIT,
    devicesOnline: 0,
    loginCodeShown: false,
    loginCodeCopied: false,
    formBusy: false,
    guestView: 'signin',
    authView: 'login',
    loginMode: 'code',
    recoveryMode: 'email',
    fields: { ...EMPTY_FIELDS },
    deletionOpen: false,
    deletionPassword: '',
    deleting: false,
    deviceList: [],
    deviceListLoading: false,
    removalEntry: null,
    referralSummary: null,
    inviteCode: '',
    purchaseTab: 'subscription',
    period: 'monthly',
    method,
    dataPack: 'standard',
    checkoutOpened: false,
    checkingPayment: false,
    payment: null,
  };
}

export const hasServiceTime = (state: Pick<AccountState, 'account'>) => (state.account?.remainingDays ?? 0) > 0;
export const shownDeviceLimit = (state: Pick<AccountState, 'deviceLimit'>) => Math.max(DEFAULT_DEVICE_LIMIT, state.deviceLimit);
export const isRecoveryView = (view: AuthView) => view === 'forgot' || view === 'reset';
// An account with sign-in details (not a guest) is held.
export const signedInWithDetails = (state: Pick<AccountState, 'account'>) => !!state.account && !state.account.isGuest;

type Patch = Partial<AccountState> | ((state: AccountState) => Partial<AccountState>);

export interface AccountStateStore {
  getState(): AccountState;
  subscribe(listener: () => void): () => void;
  update(patch: Patch): void;
  setFields(fields: Partial<FormFields>): void;
}

export function createAccountStateStore(initial: AccountState): AccountStateStore {
  let state = initial;
  const listeners = new Set<() => void>();
  const update = (patch: Patch) => {
    const changes = typeof patch === 'function' ? patch(state) : patch;
    state = { ...state, ...changes };
    for (const listener of [...listeners]) listener();
  };
  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    update,
    setFields: (fields) => update((s) => ({ fields: { ...s.fields, ...fields } })),
  };
}
