// The account's session in the page: the start-up bootstrap, the one shared guest creation, the
// storing of a new session, the account's server list with its re-fetches, the VPN-session
// heartbeat, the login code, password change, guest binding, recovery e-mail, sign-out and account
// deletion.
import {
  ApiError,
  HEARTBEAT_SECONDS,
  type Account,
  type AuthResult,
  type DeleteAccountBody,
  type NodeList,
  type VpnSessionInfo,
} from '../../api/client';
import { errorText } from '../../bridge/tiko';
import { translate } from '../../i18n/translate';
import { hasServiceTime } from './accountState';
import { Timer, type AccountContext } from './context';

type Pair = readonly [chinese: string, english: string];

const M = {
  guestFailed: ['游客账户暂时无法创建，请检查网络后重试。', 'Could not initialize guest session. Please check your network and try again.'],
  guestAssigned: ['已为你分配游客 ID。', 'Guest ID assigned.'],
  signedIn: ['登录成功。', 'Signed in.'],
  sessionChanged: ['会话状态已变更，连接已断开。', 'Session changed. VPN disconnected.'],
  revealPrompt: ['请输入当前登录密码以查看或复制专属激活码：', 'Enter your current password to view or copy your activation code:'],
  revealFailed: ['密码校验未通过，无法显示完整激活码。', 'Could not verify password to reveal activation code.'],
  rotateConfirm: ['确定要生成新的激活码吗？旧激活码将立即失效（当前已连接设备不会断开）。', 'Generate a new activation code? Your previous code will stop working immediately.'],
  rotatePrompt: ['请输入当前登录密码以确认重置激活码：', 'Enter your current password to rotate your activation code:'],
  rotated: ['已生成新的专属登录激活码，请及时复制保存。', 'New activation code generated. Please copy and save it.'],
  rotateFailed: ['重置激活码失败，请稍后重试。', 'Could not rotate activation code.'],
  passwordUpdated: ['登录密码已更新。', 'Password updated.'],
  passwordFailed: ['修改密码失败，请检查当前密码。', 'Could not update password.'],
  bound: ['登录账号已绑定，会员和订单会保留。', 'Sign-in account linked. Membership and orders are preserved.'],
  bindFailed: ['绑定账号失败，请稍后重试。', 'Could not link account. Please try again later.'],
  codeSendFailed: ['发送验证码失败。', 'Could not send verification code.'],
  recoveryVerified: ['找回邮箱已验证。', 'Recovery email verified.'],
  verifyFailed: ['验证失败，请重试。', 'Verification failed. Please try again.'],
  signedOutGuest: ['已退出登录，已为你切换回游客模式。', 'Signed out and switched back to guest mode.'],
  signedOut: ['已退出登录。', 'Signed out.'],
  deleted: ['账户已注销，登录信息与相关数据已清除。', 'Account deleted. Its sign-in details and data have been erased.'],
  deleteFailed: ['无法注销账户，请检查密码或网络后重试。', 'Could not delete account. Check your password and try again.'],
} satisfies Record<string, Pair>;

export const SESSION_TEXTS = M;

export const REFETCH_DELAYS_MS = [2200, 6500] as const;
export const HEARTBEAT_MS = 30000;
export const COPIED_MS = 2000;

const isNumber = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);

export interface SessionFlows {
  bootstrapAccount(): Promise<void>;
  // Settles when the start-up bootstrap has ended (at once before it has started).
  bootstrapCompletion(): Promise<void>;
  ensureGuestSession(): Promise<AuthResult>;
  applySession(auth: AuthResult, notice?: string, registerDevice?: boolean): Promise<void>;
  applyAccount(account: Account): void;
  refreshAccountNodes(token?: string | null): Promise<NodeList | null>;
  applyNodeList(list: NodeList): void;
  scheduleNodeRefetch(token: string): void;
  // The token for a flow that needs one: the held one, else the stored one after the bootstrap,
  // else a new guest applied without a notice (or with the notice given).
  tokenForFlow(guestNotice?: string): Promise<string>;
  forgetGuestCreation(): void;
  // The VPN session of a connection through an account server; the start adopts the counts its
  // answer carries, the stop never fails.
  startVpnSession(token: string): Promise<VpnSessionInfo>;
  stopVpnSession(token: string): Promise<void>;
  // Records the counts of a VPN-session answer.
  applySessionInfo(info: { maxDevices?: unknown; onlineDevices?: unknown } | null | undefined): void;
  revealLoginCode(): Promise<string | null>;
  toggleLoginCode(): Promise<void>;
  copyLoginCode(): Promise<void>;
  rotateLoginCode(): Promise<void>;
  submitPasswordChange(): Promise<void>;
  submitGuestBind(): Promise<void>;
  sendRecoveryCode(): Promise<void>;
  submitRecoveryCode(): Promise<void>;
  signOut(): Promise<void>;
  submitAccountDeletion(): Promise<void>;
  disconnectForAccountChange(): Promise<void>;
  setConnectionHooks(hooks: { disconnectForAccountChange?: () => Promise<void> }): void;
  // Starts the triggers and timers that follow the state; answers the function that ends them.
  start(): () => void;
}

export function createSessionFlows(ctx: AccountContext): SessionFlows {
  const { root, store, deps } = ctx;
  const bridge = () => deps.bridge();
  const api = deps.api;
  const t = (pair: Pair) => ctx.t(pair[0], pair[1]);

  let bootstrap: Promise<void> | null = null;
  let sharedGuest: Promise<AuthResult> | null = null;
  let nodesInFlight: { token: string; result: Promise<NodeList | null> } | null = null;
  const refetchTimers = REFETCH_DELAYS_MS.map(() => new Timer(deps.timers));
  const copiedTimer = new Timer(deps.timers);
  let accountChangeHook: (() => Promise<void>) | null = null;

  const cancelRefetches = () => refetchTimers.forEach((timer) => timer.cancel());

  function applyAccount(account: Account): void {
    store.update((s) => ({ account, deviceLimit: isNumber(account.maxDevices) ? account.maxDevices : s.deviceLimit }));
  }

  function applySessionInfo(info: { maxDevices?: unknown; onlineDevices?: unknown } | null | undefined): void {
    if (!info || typeof info !== 'object') return;
    store.update((s) => ({
      deviceLimit: isNumber(info.maxDevices) ? info.maxDevices : s.deviceLimit,
      devicesOnline: isNumber(info.onlineDevices) ? info.onlineDevices : s.devicesOnline,
    }));
  }

  function applyNodeList(list: NodeList): void {
    const nodes = Array.isArray(list?.nodes) ? list.nodes : [];
    store.update((s) => ({
      accountServers: nodes,
      fullListReceived: s.fullListReceived || nodes.length > 0,
      deviceLimit: isNumber(list?.maxDevices) ? list.maxDevices : s.deviceLimit,
    }));
    const selected = root.getState().selectedRoute;
    const listed = nodes.some((node) => node.id === selected);
    if (selected === '' || selected.startsWith('direct:') || listed) return;
    root.update({ selectedRoute: typeof list.defaultNodeId === 'string' ? list.defaultNodeId : '' });
  }

  function refreshAccountNodes(token?: string | null): Promise<NodeList | null> {
    const wanted = token ?? store.getState().token;
    if (!wanted) return Promise.resolve(null);
    if (nodesInFlight && nodesInFlight.token === wanted) return nodesInFlight.result;
    store.update({ nodesLoading: true });
    const entry = { token: wanted, result: Promise.resolve<NodeList | null>(null) };
    entry.result = api.nodes(wanted).then(
      (list) => {
        // The servers of a session that has been replaced meanwhile are not this page's any more.
        if (ctx.gone() || store.getState().token !== wanted) return null;
        applyNodeList(list);
        return list;
      },
      () => null,
    );
    entry.result.then(() => {
      if (nodesInFlight !== entry) return;
      nodesInFlight = null;
      store.update({ nodesLoading: false });
    });
    nodesInFlight = entry;
    return entry.result;
  }

  function scheduleNodeRefetch(token: string): void {
    cancelRefetches();
    refetchTimers.forEach((timer, i) =>
      timer.start(() => {
        if (!store.getState().fullListReceived) void refreshAccountNodes(token);
      }, REFETCH_DELAYS_MS[i]),
    );
  }

  const fewServers = (list: NodeList | null) => !list || !Array.isArray(list.nodes) || list.nodes.length <= 1;

  async function applySession(auth: AuthResult, notice?: string, registerDevice = false): Promise<void> {
    cancelRefetches();
    store.update({ fullListReceived: false, accountServers: [] });
    await bridge().setSession(auth.token);
    if (!auth.account?.isGuest) sharedGuest = null;
    const token = auth.token;
    store.update({ token });
    applyAccount(auth.account);
    root.update({ error: '' });
    const text = notice ?? t(M.signedIn);
    if (text !== '') root.showNotice(text);

    if (registerDevice) {
      try {
        await api.registerDevice(token, ctx.describeDevice());
        const { account } = await api.account(token);
        if (store.getState().token === token && account) applyAccount(account);
      } catch {
        // The session stands without the registration.
      }
    }

    api.plans(token).then(
      (answer) => store.getState().token === token && root.update({ plans: Array.isArray(answer?.plans) ? answer.plans : [] }),
      () => {},
    );
    api.orders(token).then(
      (answer) => store.getState().token === token && root.update({ orders: Array.isArray(answer?.orders) ? answer.orders : [] }),
      () => {},
    );

    const list = await refreshAccountNodes(token);
    if (store.getState().token !== token) return;
    if (!list || (hasServiceTime(store.getState()) && fewServers(list))) scheduleNodeRefetch(token);
  }

  function ensureGuestSession(): Promise<AuthResult> {
    if (sharedGuest) return sharedGuest;
    const creation = (async () => {
      const auth = await api.createGuest(ctx.describeDevice());
      await bridge().setSession(auth.token);
      return auth;
    })();
    sharedGuest = creation;
    creation.catch(() => {
      if (sharedGuest === creation) sharedGuest = null;
    });
    return creation;
  }

  function bootstrapAccount(): Promise<void> {
    if (bootstrap) return bootstrap;
    // Its texts are in the start-up language.
    const language = root.getState().language;
    const tStart = (pair: Pair) => translate(language, pair[0], pair[1]);
    bootstrap = (async () => {
      try {
        const stored = await bridge().getSession();
        if (ctx.gone()) return;
        if (stored) {
          try {
            const { account } = await api.account(stored);
            if (ctx.gone()) return;
            await applySession({ token: stored, account }, '', true);
            return;
          } catch (error) {
            if (!(error instanceof ApiError && error.status === 401)) throw error;
            await bridge().clearSession();
          }
        }
        const guest = await ensureGuestSession();
        if (ctx.gone()) return;
        await applySession(guest, tStart(M.guestAssigned));
      } catch (error) {
        if (!ctx.gone()) root.showError(errorText(error, tStart(M.guestFailed)));
      }
    })();
    return bootstrap;
  }

  async function tokenForFlow(guestNotice = ''): Promise<string> {
    const held = store.getState().token;
    if (held) return held;
    await bootstrapCompletion();
    const current = store.getState().token;
    if (current) return current;
    const stored = await bridge().getSession();
    if (stored) return stored;
    const guest = await ensureGuestSession();
    await applySession(guest, guestNotice);
    return guest.token;
  }

  function bootstrapCompletion(): Promise<void> {
    return bootstrap ?? Promise.resolve();
  }

  // Login code.
  async function revealLoginCode(): Promise<string | null> {
    const { account } = store.getState();
    const code = account?.activationCode;
    if (!account || !code) return null;
    if (account.activationCodeMasked !== true && !code.includes('•')) return code;
    const token = store.getState().token;
    if (!token) return null;
    let password: string | undefined;
    if (!account.isGuest && account.hasPassword !== false) {
      const answer = deps.prompt(t(M.revealPrompt));
      if (!answer) return null;
      password = answer;
    }
    try {
      const { activationCode } = await api.revealActivationCode(token, password);
      store.update((s) => ({
        account: s.account ? { ...s.account, activationCode, activationCodeMasked: false } : s.account,
      }));
      return activationCode;
    } catch (error) {
      root.showError(errorText(error, t(M.revealFailed)));
      return null;
    }
  }

  async function toggleLoginCode(): Promise<void> {
    if (store.getState().loginCodeShown) {
      store.update({ loginCodeShown: false });
      return;
    }
    if (await revealLoginCode()) store.update({ loginCodeShown: true });
  }

  async function copyLoginCode(): Promise<void> {
    // The clipboard is asked at the click itself: the webview refuses a write made after the
    // password prompt or the service's answer. A code still to be revealed follows once it is.
    const shown = store.getState().account;
    if (!shown?.activationCode) return;
    const known = shown.activationCodeMasked !== true && !shown.activationCode.includes('•');
    let reveal!: (code: string | null) => void;
    const revealed = new Promise<string | null>((resolve) => (reveal = resolve));
    const written = known
      ? null
      : deps.writeClipboard(revealed.then((c) => c ?? Promise.reject(new Error('no activation code'))));
    written?.catch(() => {});
    const code = await revealLoginCode();
    reveal(code);
    if (!code) return;
    try {
      await (written ?? deps.writeClipboard(code));
      store.update({ loginCodeCopied: true });
      copiedTimer.start(() => store.update({ loginCodeCopied: false }), COPIED_MS);
    } catch {
      root.showNotice(code);
    }
  }

  async function rotateLoginCode(): Promise<void> {
    const { token, account, formBusy } = store.getState();
    if (!token || !account || formBusy) return;
    if (!deps.confirm(t(M.rotateConfirm))) return;
    let password: string | undefined;
    if (!account.isGuest && account.hasPassword !== false) {
      const answer = deps.prompt(t(M.rotatePrompt));
      if (!answer) return;
      password = answer;
    }
    store.update({ formBusy: true });
    root.update({ error: '', notice: '' });
    try {
      const { activationCode } = await api.rotateActivationCode(token, password);
      store.update((s) => ({
        loginCodeShown: true,
        account: s.account ? { ...s.account, activationCode, activationCodeMasked: false } : s.account,
      }));
      root.showNotice(t(M.rotated));
    } catch (error) {
      root.showError(errorText(error, t(M.rotateFailed)));
    } finally {
      store.update({ formBusy: false });
    }
  }

  // Runs one account form: busy meanwhile, error and notice emptied first.
  async function formAction(action: () => Promise<void>, fallback: Pair): Promise<void> {
    store.update({ formBusy: true });
    root.update({ error: '', notice: '' });
    try {
      await action();
    } catch (error) {
      root.showError(errorText(error, t(fallback)));
    } finally {
      store.update({ formBusy: false });
    }
  }

  async function submitPasswordChange(): Promise<void> {
    const { token, account } = store.getState();
    if (!token || !account || account.isGuest) return;
    await formAction(async () => {
      const { currentPassword, newPassword } = store.getState().fields;
      const answer = await api.changePassword(token, currentPassword, newPassword, ctx.describeDevice());
      store.setFields({ currentPassword: '', newPassword: '' });
      await applySession(answer, t(M.passwordUpdated));
    }, M.passwordFailed);
  }

  async function submitGuestBind(): Promise<void> {
    const { token, account } = store.getState();
    if (!token || !account || !account.isGuest) return;
    await formAction(async () => {
      const { username, password, email } = store.getState().fields;
      const trimmed = email.trim();
      const answer = await api.bindGuest(token, username, password, trimmed === '' ? undefined : trimmed, ctx.describeDevice());
      await applySession(answer, t(M.bound));
      store.setFields({ password: '' });
    }, M.bindFailed);
  }

  async function sendRecoveryCode(): Promise<void> {
    const { token } = store.getState();
    if (!token) return;
    await formAction(async () => {
      const answer = await api.setRecoveryEmail(token, store.getState().fields.recoveryEmail, root.getState().language);
      if (answer?.message) root.showNotice(answer.message);
    }, M.codeSendFailed);
  }

  async function submitRecoveryCode(): Promise<void> {
    const { token } = store.getState();
    if (!token) return;
    await formAction(async () => {
      const { recoveryEmail, recoveryCode } = store.getState().fields;
      const answer = await api.verifyRecoveryEmail(token, recoveryEmail, recoveryCode);
      if (answer?.account) store.update({ account: answer.account });
      root.showNotice(t(M.recoveryVerified));
    }, M.verifyFailed);
  }

  // The session and the page's hold on it end; the connection is already down.
  function dropSession(): void {
    sharedGuest = null;
    cancelRefetches();
    store.update({ token: null, account: null, accountServers: [], fullListReceived: false, loginCodeShown: false });
    root.update({ plans: [], orders: [], elapsedSeconds: 0, connected: false, phase: 'idle' });
  }

  async function signOut(): Promise<void> {
    const rs = root.getState();
    if (rs.busyGuard || rs.testing) return;
    root.takeBusyGuard();
    root.nextAttempt();
    root.update({ wanted: false });
    try {
      await bridge().disconnect();
      const token = store.getState().token;
      if (token) {
        await api.stopVpnSession(token).catch(() => {});
        await api.logoutDevice(token).catch(() => {});
      }
      await bridge().clearSession();
      dropSession();
      const imported = root.getState().importedServers;
      root.update({ selectedRoute: imported[0]?.id ?? '', currentPage: 'connection' });
      try {
        const guest = await ensureGuestSession();
        await applySession(guest, t(M.signedOutGuest));
      } catch {
        root.showNotice(t(M.signedOut));
      }
    } catch {
      // A native failure ends the sign-out where it happened.
    } finally {
      root.clearBusyGuard();
    }
  }

  async function submitAccountDeletion(): Promise<void> {
    const { token, account, deleting, deletionPassword } = store.getState();
    if (!token || !account || deleting) return;
    store.update({ deleting: true });
    root.update({ error: '' });
    const body: DeleteAccountBody =
      account.isGuest || account.hasPassword === false ? { confirmDelete: true } : { password: deletionPassword };
    try {
      await api.deleteAccount(token, body);
      if (root.getState().connected) {
        root.update({ wanted: false });
        await bridge().disconnect().catch(() => {});
      }
      await bridge().clearSession().catch(() => {});
      dropSession();
      store.update({ deletionPassword: '', deletionOpen: false, authView: 'login' });
      root.update({ currentPage: 'account-details' });
      root.showNotice(t(M.deleted));
    } catch (error) {
      root.showError(errorText(error, t(M.deleteFailed)));
    } finally {
      store.update({ deleting: false });
    }
  }

  // The controller's quiet teardown before a sign-in replaces the session; the controller may hand
  // its own through `setConnectionHooks`.
  async function ownDisconnectForAccountChange(): Promise<void> {
    const rs = root.getState();
    if (!rs.connected && !rs.busy) return;
    root.nextAttempt();
    root.update({ wanted: false });
    await bridge().disconnect().catch(() => {});
    const token = store.getState().token;
    if (token) await api.stopVpnSession(token).catch(() => {});
    root.update({ connected: false, busy: false, phase: 'idle', elapsedSeconds: 0 });
    root.clearBusyGuard();
  }

  function disconnectForAccountChange(): Promise<void> {
    return accountChangeHook ? accountChangeHook() : ownDisconnectForAccountChange();
  }

  // Heartbeat of the VPN session while connected through an account server.
  function startHeartbeat(): () => void {
    const timer = new Timer(deps.timers);
    let generation = 0;
    let key = '';

    const beat = (token: string, own: number) => {
      api.heartbeatVpnSession(token, HEARTBEAT_SECONDS).then(
        (info) => {
          if (own === generation) applySessionInfo(info);
        },
        (error) => {
          if (own !== generation) return;
          if (!(error instanceof ApiError) || ![401, 403, 429].includes(error.status)) return;
          root.update({ wanted: false });
          bridge().disconnect().catch(() => {});
          root.update({ connected: false, phase: 'idle', elapsedSeconds: 0 });
          root.showError(errorText(error, t(M.sessionChanged)));
          if (error.status === 401) {
            bridge().clearSession().catch(() => {});
            store.update({ token: null, account: null });
          }
        },
      );
      schedule(token, own);
    };

    const schedule = (token: string, own: number) => timer.start(() => own === generation && beat(token, own), HEARTBEAT_MS);

    const follow = () => {
      const rs = root.getState();
      const { token } = store.getState();
      const next = [rs.connected, token, rs.selectedRoute, rs.language].join('\u0000');
      if (next === key) return;
      key = next;
      generation += 1;
      timer.cancel();
      if (rs.connected && token && !rs.selectedRoute.startsWith('direct:')) schedule(token, generation);
    };

    const offRoot = root.subscribe(follow);
    const offStore = store.subscribe(follow);
    follow();
    return () => {
      offRoot();
      offStore();
      generation += 1;
      timer.cancel();
    };
  }

  // The state's own triggers: the server list, the guest view.
  function startTriggers(): () => void {
    let last = { token: null as string | null, service: false, guest: false, page: '' };
    let first = true;

    const follow = () => {
      const s = store.getState();
      const rs = root.getState();
      const now = { token: s.token, service: hasServiceTime(s), guest: !!s.account?.isGuest, page: rs.currentPage };
      const tokenOrService = first || now.token !== last.token || now.service !== last.service;
      const guestFlags = first || now.service !== last.service || now.guest !== last.guest;
      const pageChanged = first || now.page !== last.page;
      last = now;
      first = false;

      if (guestFlags && now.guest && now.service && s.guestView !== 'profile') store.update({ guestView: 'profile' });

      if (tokenOrService) {
        if (!now.token) {
          cancelRefetches();
          if (store.getState().fullListReceived) store.update({ fullListReceived: false });
        } else if (now.service && !store.getState().fullListReceived) {
          const token = now.token;
          void refreshAccountNodes(token).then((list) => {
            if (fewServers(list) && store.getState().token === token) scheduleNodeRefetch(token);
          });
        }
      }
      if ((tokenOrService || pageChanged) && now.page === 'connection' && now.token && store.getState().accountServers.length === 0) {
        void refreshAccountNodes(now.token);
      }
    };

    const offRoot = root.subscribe(follow);
    const offStore = store.subscribe(follow);
    follow();
    return () => {
      offRoot();
      offStore();
    };
  }

  function start(): () => void {
    const stops = [startHeartbeat(), startTriggers()];
    return () => {
      stops.forEach((stop) => stop());
      cancelRefetches();
      copiedTimer.cancel();
    };
  }

  return {
    bootstrapAccount,
    bootstrapCompletion,
    ensureGuestSession,
    applySession,
    applyAccount,
    refreshAccountNodes,
    applyNodeList,
    scheduleNodeRefetch,
    tokenForFlow,
    forgetGuestCreation: () => {
      sharedGuest = null;
    },
    async startVpnSession(token) {
      const info = await api.startVpnSession(token);
      applySessionInfo(info);
      return info;
    },
    stopVpnSession: (token) =>
      api.stopVpnSession(token).then(
        () => undefined,
        () => undefined,
      ),
    applySessionInfo,
    revealLoginCode,
    toggleLoginCode,
    copyLoginCode,
    rotateLoginCode,
    submitPasswordChange,
    submitGuestBind,
    sendRecoveryCode,
    submitRecoveryCode,
    signOut,
    submitAccountDeletion,
    disconnectForAccountChange,
    setConnectionHooks(hooks) {
      accountChangeHook = hooks.disconnectForAccountChange ?? null;
    },
    start,
  };
}
