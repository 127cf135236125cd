// The account and billing service client: one request function and one operation per endpoint.
// The page reaches the service only through here.
import { apiBaseUrlReady } from '../bridge/apiBase';
import type { ServerNode } from '../bridge/tiko';

// The client's own texts; they stay Chinese here and are shown in the page's language.
export const REQUEST_FAILED_MESSAGE = '请求失败，请稍后重试。';
export const TIMEOUT_MESSAGE = '网络响应超时，请检查网络连接后重试。';
// A service that cannot be reached at all: the browser engine's own text for it ("Load failed",
// "Failed to fetch") means nothing to a user.
export const UNREACHABLE_MESSAGE = '无法连接账户服务。';

export const DEFAULT_TIMEOUT_MS = 15000;
export const NODES_TIMEOUT_MS = 35000;
export const HEARTBEAT_SECONDS = 30;

// A refusal by the service (any non-2xx answer) or a time-out (status 408, code "timeout").
export class ApiError extends Error {
  readonly status: number;
  readonly code?: string;

  constructor(status: number, message: string, code?: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

export type DevicePlatform = 'windows' | 'macos' | 'linux' | 'android' | 'tablet' | 'ios' | 'ipad' | 'other';

export interface DeviceInfo {
  id: string;
  name: string;
  platform: DevicePlatform | string;
}

export interface Account {
  id: string;
  isGuest: boolean;
  username?: string;
  email?: string;
  emailVerified: boolean;
  hasPassword?: boolean;
  activationCode?: string;
  activationCodeMasked?: boolean;
  remainingDays: number;
  subscriptionEndsAt?: string;
  referralCode?: string;
  referralBound: boolean;
  maxDevices?: number;
}

export interface AuthResult {
  token: string;
  account: Account;
}

export interface NodeList {
  nodes: ServerNode[];
  defaultNodeId?: string;
  maxDevices?: number;
}

export interface VpnSessionInfo {
  maxDevices?: number;
  onlineDevices?: number;
}

export interface DeviceEntry {
  id: string;
  name: string;
  platform: DevicePlatform | string;
  isOnline: boolean;
  isCurrent: boolean;
  lastSeenAt: string;
}

export interface DeviceList {
  devices: DeviceEntry[];
  maxDevices?: number;
  onlineCount?: number;
}

export interface BillingPlan {
  id: string;
  currency: string;
  amount: number;
  usdAmount?: number;
  available: boolean;
  paymentProvider: string;
  paymentMethods?: string[];
  label?: string;
}

export interface QrPaymentResult {
  orderId: string;
  qrImageDataUrl?: string;
  qrImageUrl?: string;
  qrPayload: string;
  redirectUrl?: string;
  displayAmount?: number;
  amount?: number;
  currency?: string;
}

export interface ReferralReward {
  id: string;
  label: string;
  createdAt: string;
  bonusDays: number;
}

export interface ReferralSummary {
  invitedCount: number;
  rewardedCount: number;
  totalBonusDays: number;
  rewards: ReferralReward[];
}

export type OrderStatus = 'paid' | 'failed' | string;
export type PaymentMethod = 'card' | 'alipay' | 'wechat_pay';
export type DeleteAccountBody = { confirmDelete: true } | { password: string };

type JsonObject = Record<string, unknown>;

// An answer body that is empty, not JSON or unreadable counts as the empty object.
async function readBody(response: Response): Promise<unknown> {
  try {
    const text = await response.text();
    if (text === '') return {};
    const value: unknown = JSON.parse(text);
    return value === null ? {} : value;
  } catch {
    return {};
  }
}

function member(body: unknown, name: string): string | undefined {
  if (body === null || typeof body !== 'object') return undefined;
  const value = (body as JsonObject)[name];
  return typeof value === 'string' && value !== '' ? value : undefined;
}

// Sends one request to the service once its base address is known. The time-out covers the
// request until the answer's status and headers have arrived.
export async function apiRequest<T = unknown>(
  path: string,
  token?: string | null,
  body?: unknown,
  method?: string,
  timeoutMs: number = DEFAULT_TIMEOUT_MS,
): Promise<T> {
  const base = await apiBaseUrlReady();
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;

  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);

  let response: Response;
  try {
    response = await fetch(base + path, {
      method: method ?? (body === undefined ? 'GET' : 'POST'),
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: controller.signal,
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch (error) {
    if (timedOut) throw new ApiError(408, TIMEOUT_MESSAGE, 'timeout');
    if (error instanceof TypeError) throw new ApiError(0, UNREACHABLE_MESSAGE, 'unreachable');
    throw error;
  } finally {
    clearTimeout(timer);
  }

  const answer = await readBody(response);
  if (response.status < 200 || response.status > 299) {
    throw new ApiError(response.status, member(answer, 'message') ?? REQUEST_FAILED_MESSAGE, member(answer, 'error'));
  }
  return answer as T;
}

const segment = (id: string) => encodeURIComponent(id);

export const apiClient = {
  createGuest: (device: DeviceInfo) => apiRequest<AuthResult>('/api/auth/guest', null, { device }),
  register: (username: string, password: string, email: string | undefined, device: DeviceInfo) =>
    apiRequest<AuthResult>('/api/auth/register', null, { username, password, email, device }),
  verifyEmail: (email: string, code: string, device: DeviceInfo) =>
    apiRequest<AuthResult>('/api/auth/verify-email', null, { email, code, device }),
  login: (account: string, password: string, device: DeviceInfo) =>
    apiRequest<AuthResult>('/api/auth/login', null, { account, password, device }),
  codeLogin: (code: string, device: DeviceInfo) => apiRequest<AuthResult>('/api/auth/code-login', null, { code, device }),
  forgotPassword: (email: string, locale: string) =>
    apiRequest<{ message?: string }>('/api/auth/forgot-password', null, { email, locale }),
  resetPassword: (email: string, code: string, password: string) =>
    apiRequest<{ message?: string }>('/api/auth/reset-password', null, { email, code, password }),
  resetPasswordByCode: (code: string, password: string, device: DeviceInfo) =>
    apiRequest<AuthResult>('/api/auth/reset-password-by-code', null, { code, password, device }),

  account: (token: string) => apiRequest<{ account: Account }>('/api/account', token),
  revealActivationCode: (token: string, currentPassword?: string) =>
    apiRequest<{ activationCode: string }>('/api/account/activation-code/reveal', token, { currentPassword }),
  rotateActivationCode: (token: string, currentPassword?: string) =>
    apiRequest<{ activationCode: string }>('/api/account/activation-code/rotate', token, { currentPassword }),
  changePassword: (token: string, currentPassword: string, newPassword: string, device: DeviceInfo) =>
    apiRequest<AuthResult>('/api/account/password', token, { currentPassword, newPassword, device }),
  bindGuest: (token: string, username: string, password: string, email: string | undefined, device: DeviceInfo) =>
    apiRequest<AuthResult>('/api/account/bind', token, { username, password, email, device }),
  deleteAccount: (token: string, body: DeleteAccountBody) => apiRequest<unknown>('/api/account', token, body, 'DELETE'),

  registerDevice: (token: string, device: DeviceInfo) =>
    apiRequest<unknown>('/api/account/devices/register', token, { device }),
  devices: (token: string) => apiRequest<DeviceList>('/api/account/devices', token),
  revokeDevice: (token: string, id: string) =>
    apiRequest<unknown>(`/api/account/devices/${segment(id)}`, token, undefined, 'DELETE'),
  logoutDevice: (token: string) => apiRequest<unknown>('/api/account/devices/logout', token, {}),

  setRecoveryEmail: (token: string, email: string, locale: string) =>
    apiRequest<{ message?: string }>('/api/account/recovery-email', token, { email, locale }),
  verifyRecoveryEmail: (token: string, email: string, code: string) =>
    apiRequest<{ account: Account }>('/api/account/recovery-email/verify', token, { email, code }),

  orders: (token: string) => apiRequest<{ orders: unknown[] }>('/api/billing/orders', token),
  order: (token: string, orderId: string) =>
    apiRequest<{ order: { status: OrderStatus } }>(`/api/billing/orders/${segment(orderId)}`, token),

  referrals: (token: string) => apiRequest<ReferralSummary>('/api/referrals', token),
  bindReferralCode: (token: string, code: string) =>
    apiRequest<{ message?: string }>('/api/referrals/bind', token, { code }),

  nodes: (token: string) => apiRequest<NodeList>('/api/client/nodes', token, undefined, undefined, NODES_TIMEOUT_MS),
  startVpnSession: (token: string) => apiRequest<VpnSessionInfo>('/api/client/session/start', token, {}),
  heartbeatVpnSession: (token: string, elapsedSeconds: number = HEARTBEAT_SECONDS) =>
    apiRequest<VpnSessionInfo>('/api/client/session/heartbeat', token, { elapsedSeconds }),
  stopVpnSession: (token: string) => apiRequest<unknown>('/api/client/session/stop', token, {}),
};

// The plan catalogue; the token goes along only when there is one.
export const plans = (token?: string | null) =>
  apiRequest<{ plans: BillingPlan[] }>('/api/billing/plans?catalog=v2', token ?? null);

export const createCheckout = (
  token: string,
  planId: string,
  expectedAmount: number,
  expectedCurrency: string,
  paymentMethod: PaymentMethod | undefined,
  locale: string,
) =>
  apiRequest<{ checkoutUrl: string }>('/api/billing/checkout', token, {
    planId,
    expectedAmount,
    expectedCurrency,
    paymentMethod,
    locale,
  });

export const createQrPayment = (
  token: string,
  planId: string,
  expectedAmount: number,
  expectedCurrency: string,
  paymentMethod: PaymentMethod,
  locale: string,
) =>
  apiRequest<QrPaymentResult>('/api/billing/qr', token, { planId, expectedAmount, expectedCurrency, paymentMethod, locale });
