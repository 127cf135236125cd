// The subscription-link panel at the foot of "account-details": import, status, figures, removal.
import { useState, type FormEvent } from 'react';
import { errorText } from '../../bridge/tiko';
import { Icon } from '../../components/Icon';
import { formatDateTime, subscriptionDaysLeft } from '../../i18n/format';
import { englishPlural } from '../../i18n/plural';
import { translatorFor } from '../../i18n/translate';
import { importedServersOf } from '../../services/controller';
import { useAccountState, usePageServices } from '../../services/pageServices';
import { isDirect, nodeRoute } from '../../services/routes';
import { useRootKeys, useRootStore } from '../../state/RootState';
import { EMPTY_SUBSCRIPTION } from '../../state/rootStore';
import { trafficLeft } from './subscriptionFigures';

// Only an error object (the subscription parser's way) shows its own message; every text of the
// native commands gives way to the panel's sentence.
function objectMessage(failure: unknown, fallback: string): string {
  return typeof failure === 'string' ? fallback : errorText(failure, fallback);
}

export function SubscriptionPanel() {
  const { controller, account, deps } = usePageServices();
  const store = useRootStore();
  const state = useRootKeys('language', 'subscription', 'importedServers');
  const accountState = useAccountState();
  const t = translatorFor(state.language);
  const [url, setUrl] = useState('');
  const busy = accountState.formBusy;
  const view = state.subscription;
  const count = state.importedServers.length;
  const tr = () => translatorFor(store.getState().language);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    account.setFormBusy(true);
    store.update({ error: '', notice: '' });
    try {
      const saved = await deps.bridge().importSubscription(url.trim());
      const imported = importedServersOf(Array.isArray(saved.nodes) ? saved.nodes : []);
      store.update({ subscription: saved, importedServers: imported, selectedRoute: imported[0]?.id ?? '' });
      controller.setChainExit('');
      setUrl('');
      store.showNotice(
        tr()(`订阅导入成功，已添加 ${imported.length} 条线路。`, `Subscription imported (${imported.length} ${englishPlural(imported.length, 'route', 'routes')} added).`),
      );
    } catch (failure) {
      store.showError(
        objectMessage(failure, tr()('导入订阅失败，请检查链接后重试。', 'Could not import subscription. Check the URL and try again.')),
      );
    } finally {
      account.setFormBusy(false);
    }
  };

  const remove = async () => {
    const s = store.getState();
    if (s.busyGuard || s.testing) return;
    store.update({ busyGuard: true });
    store.nextAttempt();
    account.setFormBusy(true);
    store.update({ error: '' });
    try {
      await deps.bridge().removeSubscription();
      const selected = store.getState().selectedRoute;
      const firstAccount = account.getState().accountServers.map((n) => nodeRoute(n).id).find((id) => id !== '');
      store.update({
        subscription: EMPTY_SUBSCRIPTION,
        importedServers: [],
        selectedRoute: isDirect(selected) ? (firstAccount ?? '') : selected,
      });
      controller.setChainExit('');
      const status = await deps.bridge().getVpnStatus();
      const connected = status.connected === true;
      store.update({ connected, phase: connected ? 'connected' : 'idle' });
      store.showNotice(tr()('已移除本机保存的订阅链接。', 'Removed saved subscription link.'));
    } catch (failure) {
      store.showError(objectMessage(failure, tr()('移除订阅失败。', 'Could not remove subscription.')));
    } finally {
      store.clearBusyGuard();
      account.setFormBusy(false);
    }
  };

  const traffic = trafficLeft(view.traffic);
  return (
    <details className="subscription-panel subscription-disclosure">
      <summary className="subscription-panel-heading">
        <span className="subscription-panel-title">
          <strong>{t('订阅链接', 'Subscription link')}</strong>
          <small>
            {view.configured
              ? t(`${count} 条线路已导入`, `${count} ${englishPlural(count, 'route', 'routes')} imported`)
              : t(
                  '支持 Base64、Clash YAML、sing-box JSON，以及常见节点协议。',
                  'Supports Base64, Clash YAML, sing-box JSON and common proxy protocols.',
                )}
          </small>
        </span>
        <Icon name="down" className="subscription-icon disclosure-chevron" />
      </summary>
      <form className="subscription-form" onSubmit={(event) => void submit(event)}>
        <input
          type="url"
          required
          autoComplete="off"
          spellCheck={false}
          aria-label={t('线路订阅链接', 'Subscription URL')}
          placeholder={t('粘贴 HTTP 或 HTTPS 订阅链接', 'Paste an HTTP or HTTPS subscription URL')}
          value={url}
          onChange={(event) => setUrl(event.target.value)}
        />
        <button type="submit" className="primary-button" disabled={busy}>
          {busy ? t('导入中…', 'Importing…') : t('导入线路', 'Import')}
        </button>
      </form>
      {view.configured ? (
        <>
          <div className="subscription-status">
            <div>
              <strong>{t(`${count} 条线路已导入`, `${count} ${englishPlural(count, 'route', 'routes')} imported`)}</strong>
              <small>
                {view.host}
                {view.updatedAt ? ` · ${formatDateTime(view.updatedAt, state.language)}` : ''}
              </small>
            </div>
            <button type="button" className="quiet-button" disabled={busy} onClick={() => void remove()}>
              {t('移除', 'Remove')}
            </button>
          </div>
          <div className="subscription-metrics">
            <div>
              <small>{t('剩余流量', 'Traffic remaining')}</small>
              <strong className="tabular">{traffic ?? t('未提供', 'Not provided')}</strong>
            </div>
            <div>
              <small>{t('剩余天数', 'Days remaining')}</small>
              <strong className="tabular">{subscriptionDaysLeft(view.expireAt, state.language)}</strong>
            </div>
          </div>
        </>
      ) : (
        <p className="subscription-empty">{t('尚未导入订阅链接。', 'No subscription imported yet.')}</p>
      )}
      <p className="subscription-security">
        {t(
          '订阅信息加密保存在本机；如服务商支持，建议优先使用 HTTPS。',
          'Subscription data is encrypted on this device. Use HTTPS when supported.',
        )}
      </p>
    </details>
  );
}
