// The sheets the settings page opens: ad blocking, help and about.
import { useState, type ReactNode } from 'react';
import { englishPlural } from '../i18n/plural';
import { localizeMessage, translatorFor, type Translate } from '../i18n/translate';
import { usePageServices, useScreenState } from '../services/pageServices';
import type { SheetId } from '../services/screenStore';
import { useRootKeys, useRootStore } from '../state/RootState';
import { parseAllowlist } from './allowlist';

export const PRODUCT_SITE = 'https://kavro.app';
export const SUPPORT_ADDRESS = 'support@kavro.app';

function Sheet({ t, onClose, children }: { t: Translate; onClose(): void; children: ReactNode }) {
  return (
    <div
      className="settings-modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="settings-modal" role="dialog" aria-modal="true" aria-labelledby="settings-modal-title">
        <button type="button" className="settings-modal-close" aria-label={t('关闭', 'Close')} onClick={onClose}>
          ×
        </button>
        {children}
      </div>
    </div>
  );
}

function AdblockSheet({ t }: { t: Translate }) {
  const { screen, controller, deps } = usePageServices();
  const store = useRootStore();
  const state = useRootKeys('busyGuard', 'testing', 'error', 'language');
  const screenState = useScreenState();
  // Filled from the current allowlist each time the sheet opens.
  const [text, setText] = useState(() => screen.getState().adblockAllowlist.join('\n'));
  const [message, setMessage] = useState('');
  const busy = screenState.adblockBusy;
  // Both operations are refused while another one holds the connection (a change being made or
  // followed, a route test): their buttons say so instead of dropping the press.
  const held = busy || state.busyGuard || state.testing;

  const updateRules = async () => {
    const s = store.getState();
    if (s.busyGuard || s.testing || screen.getState().adblockBusy) return;
    screen.update({ adblockBusy: true });
    store.update({ error: '' });
    setMessage('');
    try {
      const answer = await deps.bridge().updateAdblockRules();
      screen.update({ adblockRuleCount: typeof answer?.ruleCount === 'number' ? answer.ruleCount : 0 });
      const tr = translatorFor(store.getState().language);
      setMessage(
        store.getState().connected && screen.getState().adblockEnabled
          ? tr('规则已更新，重新连接后生效。', 'Rules updated. Reconnect to apply them.')
          : tr('广告拦截规则已更新。', 'Ad blocking rules updated.'),
      );
    } catch {
      const tr = translatorFor(store.getState().language);
      store.showError(
        tr('规则更新失败，请检查网络；继续使用现有规则。', 'Update failed. Check your connection; existing rules remain in use.'),
      );
    } finally {
      screen.update({ adblockBusy: false });
    }
  };

  return (
    <>
      <p className="settings-kicker">KAVRO / DNS PROTECTION</p>
      <h2 id="settings-modal-title">{t('广告拦截设置', 'Ad blocking')}</h2>
      <p className="settings-modal-text">
        {t(
          `当前规则包含 ${screenState.adblockRuleCount} 个域名。仅 VPN 连接期间有效，无法移除所有视频广告。`,
          `${screenState.adblockRuleCount} ${englishPlural(screenState.adblockRuleCount, 'domain', 'domains')}. Active only while connected; some video ads cannot be blocked.`,
        )}
      </p>
      <label className="adblock-allowlist">
        <strong>{t('允许名单', 'Allowlist')}</strong>
        <small>{t('每行输入一个域名，包含其子域名。', 'Enter one domain per line; subdomains are included.')}</small>
        <textarea
          rows={5}
          value={text}
          placeholder={'example.com\nlogin.example.org'}
          onChange={(event) => setText(event.target.value)}
        />
      </label>
      {state.error ? (
        <p className="adblock-error" role="alert">
          {localizeMessage(state.language, state.error)}
        </p>
      ) : null}
      {message ? (
        <p className="adblock-message" role="status">
          {message}
        </p>
      ) : null}
      <div className="settings-modal-actions">
        <button type="button" className="quiet-button" disabled={held} onClick={() => void updateRules()}>
          {busy ? t('处理中…', 'Working…') : t('更新规则', 'Update rules')}
        </button>
        <button
          type="button"
          className="primary-button"
          disabled={held}
          onClick={() => void controller.saveAdblockSettings(screen.getState().adblockEnabled, parseAllowlist(text))}
        >
          {t('保存允许名单', 'Save allowlist')}
        </button>
      </div>
      <p className="adblock-source">
        {t(
          '规则来自公开的 StevenBlack/hosts 列表（MIT 许可）；更新规则需要联网。',
          'Rules come from the public StevenBlack/hosts list (MIT licence); updating them needs internet access.',
        )}
      </p>
    </>
  );
}

function HelpSheet({ t }: { t: Translate }) {
  return (
    <>
      <p className="settings-kicker">KAVRO / SUPPORT</p>
      <h2 id="settings-modal-title">{t('连接帮助', 'Connection help')}</h2>
      <ol className="settings-help-list">
        <li>{t('先检查账户套餐或订阅是否有效，再尝试刷新线路。', 'Check your membership or subscription, then refresh routes.')}</li>
        <li>
          {t(
            '线路测试失败时，切换网络后再次测试；更新规则可能会触发重连。',
            'If route tests fail, change networks and retry. Updating rules may reconnect the tunnel.',
          )}
        </li>
        <li>
          {t(
            '仍无法连接时，复制连接诊断并邮件发送给客服。摘要不含账号和节点配置。',
            'If the issue continues, copy diagnostics and email support. The summary excludes account and route configuration.',
          )}
        </li>
      </ol>
      <p className="settings-help-contact">
        {t('客服邮箱：', 'Support email: ')}
        <a href={`mailto:${SUPPORT_ADDRESS}`}>{SUPPORT_ADDRESS}</a>
      </p>
    </>
  );
}

function AboutSheet({ t }: { t: Translate }) {
  const { deps } = usePageServices();
  const { appVersion } = useRootKeys('appVersion');
  // Outside its host the page names the system this program is built for.
  const platformWord = (deps.platform().diagnosticsName ?? 'Linux').toUpperCase();
  return (
    <>
      <img className="settings-about-mark" src="/kavro-mark.svg" alt="" />
      <p className="settings-kicker">KAVRO / {platformWord}</p>
      <h2 id="settings-modal-title">KAVRO</h2>
      <p className="settings-modal-text">
        {t('为日常浏览、工作与游戏提供加密连接。', 'Encrypted connections for browsing, work and games.')}
      </p>
      <p className="settings-about-version">
        <span>{t('应用版本', 'App version')}</span>
        <strong className="tabular">v{appVersion}</strong>
      </p>
      <p className="settings-about-site">{PRODUCT_SITE.replace('https://', '')}</p>
    </>
  );
}

export function SettingsSheets() {
  const { screen } = usePageServices();
  const { language } = useRootKeys('language');
  const screenState = useScreenState();
  const t = translatorFor(language);
  const sheet: SheetId | null = screenState.openSheet;
  if (!sheet) return null;
  const close = () => screen.update({ openSheet: null });
  return (
    <Sheet t={t} onClose={close} key={sheet}>
      {sheet === 'adblock' ? <AdblockSheet t={t} /> : sheet === 'help' ? <HelpSheet t={t} /> : <AboutSheet t={t} />}
    </Sheet>
  );
}

