// The page "referrals": the account's invite code, the invitation figures and rewards, and the
// link to a friend's invite code.
import { Icon } from '../../components/Icon';
import { formatDateTime, formatDays } from '../../i18n/format';
import { useRootKeys, useRootStore } from '../../state/RootState';
import { useAccountFlows, useAccountState, useTranslate } from './useAccount';

export const INVITE_CODE_LENGTH = 10;

export function ReferralsPage() {
  const t = useTranslate();
  const root = useRootStore();
  const { language } = useRootKeys('language');
  const flows = useAccountFlows();
  const { account, referralSummary: summary, inviteCode, formBusy } = useAccountState();
  const code = account?.referralCode;
  const linked = !!account?.referralBound;
  const canLink = !!account && !linked && !formBusy && inviteCode.trim().length === INVITE_CODE_LENGTH;

  const figure = (label: string, value: string, line: string) => (
    <div className="referral-figure">
      <small>{label}</small>
      <strong className="tabular">{value}</strong>
      <small>{line}</small>
    </div>
  );

  return (
    <section className="page-content narrow-content referrals-page">
      <header className="account-page-head">
        <button type="button" className="settings-back" onClick={() => root.update({ currentPage: 'account' })}>
          <Icon name="chevron" className="back-chevron" />
          <span>{t('返回', 'Back')}</span>
        </button>
        <p className="settings-kicker">INVITE &amp; EARN</p>
        <h2>{t('推荐有奖', 'Invite & earn')}</h2>
        <p className="muted">
          {t(
            '邀请好友使用KAVRO，好友首次充值成功后，你可获得该套餐时长的 20%。',
            'Invite friends. Earn 20% of their first plan duration after their first successful payment.',
          )}
        </p>
      </header>

      <div className="card referral-code-card">
        <small>{t('你的专属邀请码', 'YOUR INVITE CODE')}</small>
        <strong className="referral-code" translate="no">
          {code || t('加载中…', 'Loading…')}
        </strong>
        <button type="button" className="primary-button" disabled={!code} onClick={() => void flows.copyInviteMessage()}>
          {t('复制邀请文案', 'Copy invite message')}
        </button>
        <p className="muted">
          {t('把邀请码发给好友。好友需要在首次充值前，在本页绑定你的邀请码。', 'Share your code. Friends must link it here before their first payment.')}
        </p>
      </div>

      <div className="card referral-figures">
        {figure(t('已邀请好友', 'Friends invited'), summary ? String(summary.invitedCount) : '—', t('绑定过你邀请码的账户', 'Accounts linked to your code'))}
        {figure(t('成功推荐', 'Successful invites'), summary ? String(summary.rewardedCount) : '—', t('好友已完成首次充值', 'Friends completed a first payment'))}
        {figure(
          t('累计奖励', 'Total rewards'),
          summary ? formatDays(summary.totalBonusDays, language) : '—',
          t('已加到你的会员时长', 'Added to your membership'),
        )}
      </div>

      <div className="card referral-link-card">
        <div>
          <h3>{t('有好友的邀请码？', 'Have a friend’s invite code?')}</h3>
          <p className="muted">
            {linked
              ? t('你已绑定好友邀请码。', 'An invite code is already linked to this account.')
              : t(
                  '绑定后，好友首次充值成功，邀请人会获得时长奖励。每个账户只能绑定一次，充值后不能补绑。',
                  'Link it before your first payment. The inviter earns bonus time after your first successful payment. One code per account.',
                )}
          </p>
        </div>
        <form
          className="referral-form"
          onSubmit={(event) => {
            event.preventDefault();
            if (canLink) void flows.submitReferralCode();
          }}
        >
          <input
            name="inviteCode"
            aria-label={t('好友邀请码', 'Friend invite code')}
            maxLength={INVITE_CODE_LENGTH}
            autoComplete="off"
            spellCheck={false}
            placeholder={t('输入 10 位邀请码', 'Enter 10-character code')}
            disabled={!account || linked}
            value={inviteCode}
            onChange={(e) => flows.setInviteCode(e.target.value)}
          />
          <button type="submit" className="primary-button" disabled={!canLink}>
            {linked ? t('已绑定', 'Linked') : formBusy ? t('绑定中…', 'Linking…') : t('绑定', 'Link code')}
          </button>
        </form>
      </div>

      <div className="card referral-rewards">
        <div className="referral-rewards-head">
          <h3>{t('最近奖励', 'Recent rewards')}</h3>
          <small>{t('仅显示最近 10 条', 'Showing up to 10')}</small>
        </div>
        {summary && summary.rewards?.length ? (
          <ul>
            {summary.rewards.map((reward) => (
              <li key={reward.id} className="referral-reward-row">
                <span>
                  <strong>{reward.label}</strong>
                  <small className="tabular">{formatDateTime(reward.createdAt, language)}</small>
                </span>
                <em className="tabular">+{formatDays(reward.bonusDays, language)}</em>
              </li>
            ))}
          </ul>
        ) : (
          <div className="referral-empty">
            <Icon name="users" />
            <small>{t('还没有奖励记录，邀请好友即可开始累计会员时长。', 'No rewards yet. Invite friends to start earning membership time.')}</small>
          </div>
        )}
      </div>

      <p className="referral-footnote">
        {t(
          '奖励说明：好友首次充值成功后发放，奖励时长为所购套餐天数的 20%（向下取整），自动加到你的会员有效期；同一好友仅奖励一次，不可折现或转让。',
          'Rewards are granted after a friend’s first successful payment: 20% of plan days, rounded down, added to your membership. One reward per friend; not redeemable or transferable.',
        )}
      </p>
    </section>
  );
}
