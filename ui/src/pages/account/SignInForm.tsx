// The sign-in card: login code or password sign-in, registration, and the two password resets.
import { localizeMessage } from '../../i18n/translate';
import { useRootKeys } from '../../state/RootState';
import { isRecoveryView, signedInWithDetails } from './accountState';
import { formatLoginCode } from './device';
import { useAccountFlows, useAccountState, useTranslate } from './useAccount';

const USERNAME_PATTERN = '[A-Za-z0-9_]{4,24}';
const SAMPLE_EMAIL = 'name@example.com';

export function SignInForm() {
  const t = useTranslate();
  const flows = useAccountFlows();
  const state = useAccountState();
  const { error, notice, language } = useRootKeys('error', 'notice', 'language');
  const { authView: view, loginMode, recoveryMode, fields, formBusy: busy } = state;
  const recovery = isRecoveryView(view);
  const login = view === 'login';
  const register = view === 'register';
  const byCode = (login && loginMode === 'code') || (recovery && recoveryMode === 'code');
  const byPassword = login && loginMode === 'password';
  const byEmail = recovery && recoveryMode === 'email';

  let title: string;
  let line: string;
  if (login) {
    title = t('登录 KAVRO', 'Sign in to KAVRO');
    line =
      loginMode === 'code'
        ? t('输入专属 KAVR 激活码一键免密登录并同步会员。', 'Enter your KAVR activation code for instant passwordless sign-in.')
        : t('使用用户名或绑定邮箱登录。', 'Sign in with your username or recovery email.');
  } else if (register) {
    title = t('创建账户', 'Create account');
    line = t(
      '创建用户名和密码（同时自动生成专属 KAVR 激活码），邮箱选填。',
      'Create a username and password (also generates a KAVR code). Email is optional.',
    );
  } else {
    title = view === 'forgot' ? t('找回或重设密码', 'Reset password') : t('设置新密码', 'Set a new password');
    if (recoveryMode === 'code') line = t('使用您的专属 KAVR 激活码直接重设登录密码。', 'Use your personal KAVR activation code to set a new password.');
    else if (view === 'forgot') line = t('输入绑定邮箱，我们将发送 6 位重置验证码。', 'Enter your recovery email to receive a 6-digit reset code.');
    else line = t('输入邮件中的 6 位验证码并设置新登录密码。', 'Enter the 6-digit email code and set a new password.');
  }

  let submitLabel: string;
  if (busy) submitLabel = t('请稍候…', 'Please wait…');
  else if (login) submitLabel = loginMode === 'code' ? t('使用激活码立即登录', 'Sign in with code') : t('登录账户', 'Sign in');
  else if (register) submitLabel = t('创建账户', 'Create account');
  else if (recoveryMode === 'code') submitLabel = t('验证激活码并更新密码', 'Reset password & sign in');
  else if (view === 'forgot') submitLabel = t('发送重置验证码', 'Send reset code');
  else submitLabel = t('更新密码', 'Update password');

  const tab = (active: boolean, label: string, choose: () => void) => (
    <button type="button" role="tab" aria-selected={active} className={active ? 'is-active' : ''} onClick={choose}>
      {label}
    </button>
  );

  return (
    <div className="card auth-card">
      <div className="auth-heading">
        <img className="auth-mark" src="/kavro-mark.svg" alt="" />
        <div>
          <h3>{title}</h3>
          <p className="muted">{line}</p>
        </div>
      </div>

      {login ? (
        <div className="segmented auth-mode-tabs" role="tablist">
          {tab(loginMode === 'code', t('🔑 激活码登录', '🔑 Activation code'), () => flows.setLoginMode('code'))}
          {tab(loginMode === 'password', t('👤 密码登录', '👤 Password'), () => flows.setLoginMode('password'))}
        </div>
      ) : null}
      {recovery ? (
        <div className="segmented auth-mode-tabs" role="tablist">
          {tab(recoveryMode === 'email', t('📧 邮箱验证码找回', '📧 Email code'), () => flows.setRecoveryMode('email'))}
          {tab(recoveryMode === 'code', t('🔑 激活码重设密码', '🔑 Activation code'), () => flows.setRecoveryMode('code'))}
        </div>
      ) : null}

      <form
        className="account-form auth-form"
        onSubmit={(event) => {
          event.preventDefault();
          void flows.submitAuthForm();
        }}
      >
        {byCode ? (
          <label className="form-field">
            <span>{t('专属 KAVR 激活码', 'KAVR Activation Code')}</span>
            <input
              name="loginCode"
              className="login-code-input"
              required
              maxLength={24}
              autoComplete="off"
              spellCheck={false}
              autoCapitalize="characters"
              placeholder="KAVR-XXXX-XXXX-XXXX"
              value={fields.loginCode}
              onChange={(e) => flows.store.setFields({ loginCode: formatLoginCode(e.target.value) })}
            />
          </label>
        ) : null}
        {register || byPassword ? (
          <label className="form-field">
            <span>{register ? t('用户名', 'Username') : t('用户名或邮箱', 'Username or email')}</span>
            <input
              name="username"
              required
              minLength={register ? 4 : undefined}
              maxLength={register ? 24 : 254}
              pattern={register ? USERNAME_PATTERN : undefined}
              autoComplete="username"
              placeholder={register ? t('4～24 位字母、数字或下划线', '4–24 letters, numbers, or _') : t('输入用户名或邮箱', 'Enter username or email')}
              value={fields.username}
              onChange={(e) => flows.store.setFields({ username: e.target.value })}
            />
          </label>
        ) : null}
        {register || byEmail ? (
          <label className="form-field">
            <span>{register ? t('找回邮箱（选填）', 'Recovery email (optional)') : t('邮箱地址', 'Email address')}</span>
            <input
              name="email"
              type="email"
              required={!register}
              autoComplete="email"
              placeholder={register ? t('推荐填写，用于接收验证码找回密码', 'Recommended for 6-digit code recovery') : SAMPLE_EMAIL}
              value={fields.email}
              onChange={(e) => flows.store.setFields({ email: e.target.value })}
            />
          </label>
        ) : null}
        {byPassword || register || (view === 'reset' && recoveryMode === 'email') || (recovery && recoveryMode === 'code') ? (
          <label className="form-field">
            <span>{recovery ? t('新密码', 'New password') : t('登录密码', 'Password')}</span>
            <input
              name="password"
              type="password"
              required
              minLength={6}
              maxLength={64}
              autoComplete={login ? 'current-password' : 'new-password'}
              placeholder={login ? t('输入登录密码', 'Enter your password') : t('设置 6 位以上登录密码', 'At least 6 characters')}
              value={fields.password}
              onChange={(e) => flows.store.setFields({ password: e.target.value })}
            />
          </label>
        ) : null}
        {view === 'reset' && recoveryMode === 'email' ? (
          <label className="form-field">
            <span>{t('邮箱验证码', 'Email code')}</span>
            <span className="form-field-row">
              <input
                name="emailCode"
                inputMode="numeric"
                required
                maxLength={6}
                autoComplete="one-time-code"
                placeholder={t('6 位验证码', '6-digit code')}
                value={fields.emailCode}
                onChange={(e) => flows.store.setFields({ emailCode: e.target.value })}
              />
              <button type="button" className="quiet-button" onClick={() => flows.setAuthView('forgot')}>
                {t('重发验证码', 'Resend code')}
              </button>
            </span>
          </label>
        ) : null}

        {error ? (
          <p className="form-error" role="alert">
            {localizeMessage(language, error)}
          </p>
        ) : null}
        {notice ? (
          <p className="form-notice" role="status">
            {localizeMessage(language, notice)}
          </p>
        ) : null}
        <button type="submit" className="primary-button auth-submit" disabled={busy}>
          {submitLabel}
        </button>
      </form>

      <div className="auth-links">
        {login ? (
          <>
            <button type="button" className="text-link" onClick={() => flows.setAuthView('register')}>
              {t('免费注册账号', 'Create account')}
            </button>
            <button type="button" className="text-link" onClick={() => flows.setAuthView('forgot')}>
              {t('忘记密码？找回密码', 'Forgot password?')}
            </button>
          </>
        ) : (
          <>
            <button type="button" className="text-link" onClick={() => flows.setAuthView('login')}>
              {recovery && signedInWithDetails(state) ? t('返回账户资料', 'Back to account') : t('返回登录', 'Back to sign in')}
            </button>
            {register ? (
              <button type="button" className="text-link" onClick={() => flows.setAuthView('login')}>
                {t('已有激活码或账户？', 'Have a code or account?')}
              </button>
            ) : null}
          </>
        )}
      </div>
    </div>
  );
}
