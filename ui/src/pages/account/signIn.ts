// The sign-in form's submit: sign-in by login code or password, registration, and the two
// password resets (by e-mail code, by login code).
import type { AuthView, LoginMode, RecoveryMode } from './accountState';
import { signedInWithDetails } from './accountState';
import type { AccountContext } from './context';
import type { SessionFlows } from './session';

type Pair = readonly [chinese: string, english: string];

const M = {
  registered: ['账户创建成功，已同步生成专属 KAVR 登录激活码。', 'Account created with your personal KAVR activation code.'],
  codeSignedIn: ['激活码登录成功，会员与节点权益已同步。', 'Signed in with activation code. Membership and routes synced.'],
  passwordReset: ['新密码已保存并自动登录。', 'New password saved and signed in.'],
  failed: ['操作失败，请稍后再试。', 'Action failed. Please try again later.'],
} satisfies Record<string, Pair>;

export interface SignInFlows {
  submitAuthForm(): Promise<void>;
  // The form's own controls: each also empties the error and the notice.
  setAuthView(view: AuthView): void;
  setLoginMode(mode: LoginMode): void;
  setRecoveryMode(mode: RecoveryMode): void;
}

// Error objects show their own message; anything else (a bare native text) the form's fallback.
function failureText(error: unknown, fallback: string): string {
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return fallback;
}

export function createSignInFlows(ctx: AccountContext, session: SessionFlows): SignInFlows {
  const { root, store, deps } = ctx;
  const api = deps.api;
  const t = (pair: Pair) => ctx.t(pair[0], pair[1]);

  async function run(): Promise<void> {
    const { authView: view, loginMode, recoveryMode } = store.getState();
    const fields = () => store.getState().fields;

    if (view === 'register') {
      await session.disconnectForAccountChange();
      const email = fields().email.trim();
      const answer = await api.register(fields().username, fields().password, email === '' ? undefined : email, ctx.describeDevice());
      store.setFields({ password: '' });
      store.update({ loginCodeShown: true });
      await session.applySession(answer, t(M.registered));
      return;
    }
    if (view === 'login' && loginMode === 'code') {
      await session.disconnectForAccountChange();
      const answer = await api.codeLogin(fields().loginCode, ctx.describeDevice());
      store.setFields({ loginCode: '' });
      await session.applySession(answer, t(M.codeSignedIn));
      return;
    }
    if (view === 'login') {
      await session.disconnectForAccountChange();
      const answer = await api.login(fields().username, fields().password, ctx.describeDevice());
      store.setFields({ password: '' });
      await session.applySession(answer);
      return;
    }
    if (recoveryMode === 'code') {
      await session.disconnectForAccountChange();
      const answer = await api.resetPasswordByCode(fields().loginCode, fields().password, ctx.describeDevice());
      store.setFields({ loginCode: '', password: '' });
      store.update({ authView: 'login' });
      await session.applySession(answer, t(M.passwordReset));
      return;
    }
    if (view === 'forgot') {
      const answer = await api.forgotPassword(fields().email, root.getState().language);
      store.update({ authView: 'reset' });
      if (answer?.message) root.showNotice(answer.message);
      return;
    }
    const { email, emailCode, password } = fields();
    const answer = await api.resetPassword(email, emailCode, password);
    if (signedInWithDetails(store.getState())) {
      await session.disconnectForAccountChange();
      await deps.bridge().clearSession();
      session.forgetGuestCreation();
      store.update({ token: null, account: null, accountServers: [], fullListReceived: false });
    }
    store.update({ loginMode: 'password', authView: 'login', guestView: 'signin' });
    store.setFields({ username: email, password: '', emailCode: '' });
    if (answer?.message) root.showNotice(answer.message);
  }

  const emptied = () => root.update({ error: '', notice: '' });

  return {
    async submitAuthForm() {
      store.update({ formBusy: true });
      emptied();
      try {
        await run();
      } catch (error) {
        root.showError(failureText(error, t(M.failed)));
      } finally {
        store.update({ formBusy: false });
      }
    },
    setAuthView(view) {
      store.update({ authView: view });
      emptied();
    },
    setLoginMode(mode) {
      store.update({ loginMode: mode });
      emptied();
    },
    setRecoveryMode(mode) {
      store.update({ recoveryMode: mode });
      emptied();
    },
  };
}
