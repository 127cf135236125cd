// The page "account-details": the account view or the sign-in form, then the subscription-link
// panel that the settings screens hand in, and the account-deletion dialog.
import type { FormEvent, ReactNode } from 'react';
import type { Account } from '../../api/client';
import { Icon } from '../../components/Icon';
import { useRootKeys, useRootStore } from '../../state/RootState';
import { cutText } from '../../text/cut';
import { isRecoveryView, type AccountState } from './accountState';
import { maskLoginCode } from './device';
import { Dialog } from './Dialog';
import { SignInForm } from './SignInForm';
import { useAccountFlows, useAccountState, useTranslate } from './useAccount';

const USERNAME_PATTERN = '[A-Za-z0-9_]{4,24}';
export const SAMPLE_EMAIL = 'name@example.com';

const firstCharacter = (text: string | undefined) => (text ? (Array.from(text)[0] ?? '') : '');

export function AccountDetailsPage({ subscriptionPanel }: { subscriptionPanel?: ReactNode }) {
  const t = useTranslate();
  const root = useRootStore();
  const flows = useAccountFlows();
  const state = useAccountState();
  const { account, token, authView, guestView } = state;
  const recovery = isRecoveryView(authView);
  const guestWithToken = !!token && !!account?.isGuest;
  const showAccountView = !!account && !!token && !recovery && (!account.isGuest || guestView === 'profile');

  const chooseGuestView = (view: AccountState['guestView']) => {
    flows.store.update({ guestView: view });
    root.update({ error: '', notice: '' });
  };

  return (
    <section className="page-content narrow-content account-page">
      <header className="account-page-head">
        <button type="button" className="settings-back" onClick={() => root.update({ currentPage: 'account' })}>
          <Icon name="chevron" className="back-chevron" />
          <span>{t('设置', 'Settings')}</span>
        </button>
        <h2>{t('账户资料', 'Account details')}</h2>
      </header>

      {guestWithToken && !recovery ? (
        <div className="segmented account-mode-switch" role="tablist">
          <button
            type="button"
            role="tab"
            aria-selected={guestView === 'signin'}
            className={guestView === 'signin' ? 'is-active' : ''}
            onClick={() => chooseGuestView('signin')}
          >
            {t('激活码 / 账号登录', 'Code / Account sign-in')}
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={guestView === 'profile'}
            className={guestView === 'profile' ? 'is-active' : ''}
            onClick={() => chooseGuestView('profile')}
          >
            {t('当前游客与绑定', 'Current guest & bind')}
          </button>
        </div>
      ) : null}

      {showAccountView && account ? <AccountView account={account} /> : <SignInForm />}

      {subscriptionPanel}

      {state.deletionOpen && account ? <DeletionDialog account={account} /> : null}
    </section>
  );
}

function AccountView({ account }: { account: Account }) {
  const t = useTranslate();
  const root = useRootStore();
  const flows = useAccountFlows();
  const state = useAccountState();
  const { fields, formBusy } = state;
  const guest = account.isGuest;

  const avatar = (firstCharacter(account.username) || firstCharacter(account.email) || 'K').toUpperCase();
  const name = guest ? t('游客账户', 'Guest account') : account.username || account.email || t('账户', 'Account');
  let line: string;
  if (guest) line = `${t('游客 ID：', 'Guest ID: ')}${cutText(account.id, 12)}${t(' · 可绑定登录信息', ' · bind sign-in details anytime')}`;
  else if (account.email && account.emailVerified) line = t('找回邮箱已验证', 'Recovery email verified');
  else if (account.email) line = t('邮箱待验证', 'Email pending verification');
  else line = t('未绑定找回邮箱', 'No recovery email');

  const switchAccount = () => {
    flows.store.update({ authView: 'login', guestView: 'signin' });
    root.update({ error: '', notice: '' });
  };

  const forgotPassword = () => {
    if (account.email) flows.store.setFields({ email: account.email });
    flows.store.update({ authView: 'forgot' });
    root.update({ error: '', notice: '' });
  };

  const submit = (action: () => Promise<void>) => (event: FormEvent) => {
    event.preventDefault();
    void action();
  };

  return (
    <div className="account-view">
      <div className="card account-user-card">
        <span className="account-avatar" aria-hidden="true">
          {avatar}
        </span>
        <div className="account-user-text">
          <strong>{name}</strong>
          <small>{line}</small>
        </div>
        {guest ? (
          <button type="button" className="quiet-button" onClick={switchAccount}>
            {t('切换账户', 'Switch account')}
          </button>
        ) : (
          <button type="button" className="quiet-button" onClick={() => void flows.signOut()}>
            {t('退出登录', 'Sign out')}
          </button>
        )}
      </div>

      {account.activationCode ? (
        <div className="card login-code-card">
          <h3>{t('专属登录激活码', 'Personal Activation Code')}</h3>
          <p className="muted">{t('可在任意设备免密一键登录，也可用于应急重设密码', 'Passwordless sign-in across devices & emergency password reset')}</p>
          <div className="login-code-actions">
            <button type="button" className="quiet-button" onClick={() => void flows.toggleLoginCode()}>
              {state.loginCodeShown ? t('隐藏', 'Hide') : t('显示', 'Show')}
            </button>
            <button type="button" className="quiet-button" onClick={() => void flows.copyLoginCode()}>
              {state.loginCodeCopied ? t('已复制 ✓', 'Copied ✓') : t('复制', 'Copy')}
            </button>
            <button type="button" className="quiet-button" disabled={formBusy} onClick={() => void flows.rotateLoginCode()}>
              {t('重置', 'Rotate')}
            </button>
          </div>
          <div className="activation-code-value" translate="no">
            {state.loginCodeShown ? account.activationCode : maskLoginCode(account.activationCode)}
          </div>
        </div>
      ) : null}

      {guest ? (
        <div className="card guest-bind-card">
          <h3>{t('绑定登录账号', 'Link a sign-in account')}</h3>
          <p className="muted">
            {t('可选。设置用户名与密码后，除了激活码也可使用账号密码登录。', 'Optional. Set a username and password in addition to your activation code.')}
          </p>
          <form className="account-form" onSubmit={submit(flows.submitGuestBind)}>
            <label className="form-field">
              <span>{t('用户名', 'Username')}</span>
              <input
                name="username"
                required
                minLength={4}
                maxLength={24}
                pattern={USERNAME_PATTERN}
                autoComplete="username"
                placeholder={t('4～24 位字母、数字或下划线', '4–24 letters, numbers, or _')}
                value={fields.username}
                onChange={(e) => flows.store.setFields({ username: e.target.value })}
              />
            </label>
            <label className="form-field">
              <span>{t('密码', 'Password')}</span>
              <input
                name="password"
                type="password"
                required
                minLength={6}
                maxLength={64}
                autoComplete="new-password"
                placeholder={t('设置 6 位以上登录密码', 'At least 6 characters')}
                value={fields.password}
                onChange={(e) => flows.store.setFields({ password: e.target.value })}
              />
            </label>
            <label className="form-field">
              <span>{t('找回邮箱（选填）', 'Recovery email (optional)')}</span>
              <input
                name="email"
                type="email"
                autoComplete="email"
                placeholder={SAMPLE_EMAIL}
                value={fields.email}
                onChange={(e) => flows.store.setFields({ email: e.target.value })}
              />
            </label>
            <button type="submit" className="primary-button" disabled={formBusy}>
              {formBusy ? t('绑定中…', 'Linking…') : t('绑定账号', 'Link account')}
            </button>
          </form>
        </div>
      ) : (
        <>
          <div className="card account-row recovery-email-row">
            <span>{t('找回邮箱', 'Recovery email')}</span>
            <strong>{account.email || t('尚未绑定', 'Not linked')}</strong>
            <em className={account.emailVerified ? 'settings-status online' : 'settings-status'}>
              {account.emailVerified ? t('已验证 ✓', 'Verified ✓') : t('待验证', 'Pending')}
            </em>
          </div>

          {!account.emailVerified ? (
            <div className="card recovery-email-card">
              <form className="account-form" onSubmit={submit(flows.sendRecoveryCode)}>
                <label className="form-field">
                  <span>{t('绑定找回邮箱', 'Link recovery email')}</span>
                  <input
                    name="recoveryEmail"
                    type="email"
                    required
                    autoComplete="email"
                    placeholder={SAMPLE_EMAIL}
                    value={fields.recoveryEmail}
                    onChange={(e) => flows.store.setFields({ recoveryEmail: e.target.value })}
                  />
                </label>
                <button type="submit" className="quiet-button" disabled={formBusy}>
                  {formBusy ? t('请稍候…', 'Please wait…') : t('发送验证码', 'Send code')}
                </button>
              </form>
              <form className="account-form" onSubmit={submit(flows.submitRecoveryCode)}>
                <label className="form-field">
                  <span>{t('邮箱验证码', 'Email verification code')}</span>
                  <input
                    name="recoveryCode"
                    inputMode="numeric"
                    required
                    maxLength={6}
                    autoComplete="one-time-code"
                    placeholder={t('6 位验证码', '6-digit code')}
                    value={fields.recoveryCode}
                    onChange={(e) => flows.store.setFields({ recoveryCode: e.target.value })}
                  />
                </label>
                <button type="submit" className="quiet-button" disabled={formBusy}>
                  {t('验证邮箱', 'Verify email')}
                </button>
              </form>
            </div>
          ) : null}

          <details className="card password-panel">
            <summary>
              <span>
                <strong>{t('修改登录密码', 'Change password')}</strong>
                <small>{t('更新当前账号密码，或通过邮箱验证码 / 激活码重设密码', 'Update your password, or reset via email code / activation code')}</small>
              </span>
              <Icon name="down" className="disclosure-chevron" />
            </summary>
            <form className="account-form" onSubmit={submit(flows.submitPasswordChange)}>
              <input
                name="currentPassword"
                type="password"
                required
                minLength={6}
                maxLength={64}
                autoComplete="current-password"
                aria-label={t('当前登录密码', 'Current password')}
                placeholder={t('当前登录密码', 'Current password')}
                value={fields.currentPassword}
                onChange={(e) => flows.store.setFields({ currentPassword: e.target.value })}
              />
              <input
                name="newPassword"
                type="password"
                required
                minLength={6}
                maxLength={64}
                autoComplete="new-password"
                aria-label={t('新登录密码（至少 6 位）', 'New password (min 6 chars)')}
                placeholder={t('新登录密码（至少 6 位）', 'New password (min 6 chars)')}
                value={fields.newPassword}
                onChange={(e) => flows.store.setFields({ newPassword: e.target.value })}
              />
              <div className="account-form-actions">
                <button type="submit" className="primary-button" disabled={formBusy}>
                  {formBusy ? t('请稍候…', 'Please wait…') : t('更新密码', 'Update password')}
                </button>
                <button type="button" className="text-button" onClick={forgotPassword}>
                  {t('忘记密码？', 'Forgot password?')}
                </button>
              </div>
            </form>
          </details>
        </>
      )}

      <div className="card danger-zone">
        <h3>{t('注销账户与数据清除', 'Delete account & data')}</h3>
        <p className="muted">{t('永久删除此账户、登录会话与历史记录，操作不可恢复。', 'Permanently erase this account, active sessions, and history.')}</p>
        <button
          type="button"
          className="danger-button"
          onClick={() => {
            flows.store.update({ deletionPassword: '', deletionOpen: true });
            root.update({ error: '' });
          }}
        >
          {t('注销账户', 'Delete account')}
        </button>
      </div>
    </div>
  );
}

function DeletionDialog({ account }: { account: Account }) {
  const t = useTranslate();
  const flows = useAccountFlows();
  const { deleting, deletionPassword } = useAccountState();
  const { error } = useRootKeys('error');
  const needsPassword = !account.isGuest && account.hasPassword !== false;
  const close = () => flows.store.update({ deletionOpen: false });

  return (
    <Dialog titleId="account-delete-title" className="account-delete-dialog" closable={!deleting} onClose={close}>
      <p className="settings-kicker">KAVRO / PRIVACY &amp; DATA</p>
      <h3 id="account-delete-title">{t('确认永久注销账户？', 'Permanently delete account?')}</h3>
      <p className="muted">
        {t(
          '注销后，登录信息、设备会话、订单与奖励记录将被删除，剩余会员时长无法恢复。',
          'Your sign-in details, device sessions, orders and reward records will be deleted, and remaining membership time cannot be restored.',
        )}
      </p>
      <form
        className="account-form"
        onSubmit={(event) => {
          event.preventDefault();
          void flows.submitAccountDeletion();
        }}
      >
        {needsPassword ? (
          <label className="form-field">
            <span>{t('输入当前登录密码确认', 'Confirm your password')}</span>
            <input
              name="deletionPassword"
              type="password"
              required
              autoComplete="current-password"
              placeholder={t('输入登录密码', 'Enter your password')}
              value={deletionPassword}
              onChange={(e) => flows.store.update({ deletionPassword: e.target.value })}
            />
          </label>
        ) : null}
        {error ? (
          <p className="form-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="dialog-actions">
          <button type="button" className="quiet-button" disabled={deleting} onClick={close}>
            {t('取消', 'Cancel')}
          </button>
          <button type="submit" className="danger-button" disabled={deleting || (needsPassword && deletionPassword === '')}>
            {deleting ? t('正在注销…', 'Deleting…') : t('永久删除账户', 'Delete permanently')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
