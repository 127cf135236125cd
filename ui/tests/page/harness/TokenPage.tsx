// The style sheet's token page: the frame, the shared controls, every colour token, every icon and
// text in the page's language, drawn with the real style sheet. Screenshots and computed-style
// checks are taken of it.
import { useEffect, type CSSProperties } from 'react';
import { platform, tiko } from '../../../src/bridge/install';
import { Icon, ICON_NAMES } from '../../../src/components/Icon';
import { formatDays, planLabel } from '../../../src/i18n/format';
import { applyLanguage, initialLanguage, languageEntry } from '../../../src/i18n/languages';
import { displayNodeName } from '../../../src/i18n/nodeNames';
import { translatorFor } from '../../../src/i18n/translate';

export const COLOUR_TOKENS = [
  '--bg', '--surface', '--glass', '--glass-strong', '--fill', '--fill-strong', '--hairline', '--hairline-strong',
  '--text', '--text-2', '--text-3', '--ink', '--ink-text', '--accent', '--accent-tint', '--danger', '--aurora-a',
  '--aurora-b', '--aurora-c', '--idle-wave',
];

const grid: CSSProperties = { display: 'grid', gridTemplateColumns: 'repeat(5, 1fr)', gap: 6, padding: 10 };
const swatchLabel: CSSProperties = { fontSize: 8.5, color: 'var(--text-2)', textAlign: 'center', marginTop: 2 };

export function TokenPage() {
  const query = new URLSearchParams(location.search);
  const language = initialLanguage();
  const t = translatorFor(language);

  useEffect(() => {
    const theme = query.get('theme');
    if (theme) document.documentElement.setAttribute('data-theme', theme);
    applyLanguage(language, {
      root: document.documentElement,
      document,
      setTrayLanguage: platform().desktop ? (code) => tiko().setTrayLanguage(code) : undefined,
    });
  });

  return (
    <div className="app-shell">
      <header className="titlebar">
        <div className="brand">
          <img className="brand-mark" src="/kavro-mark.svg" alt="" />
          <span>{t('凯沃', 'KAVRO')}</span>
        </div>
        <div className="titlebar-right">
          <div className="titlebar-lang-wrap">
            <button type="button" className="titlebar-lang-btn">
              <Icon name="language" />
              {languageEntry(language).short}
            </button>
          </div>
          <div className="window-controls">
            <button type="button" className="window-control mini-mode-control">
              <Icon name="miniWindow" />
            </button>
            <button type="button" className="window-control pin-control is-pinned">
              <Icon name="pin" />
            </button>
            <button type="button" className="window-control close">
              ×
            </button>
          </div>
        </div>
      </header>
      <div className="workspace">
        <main className="main-area">
          <div className="notice" role="status">
            <span>{t('已连接', 'Protected')} · {displayNodeName('美国3-俄亥俄', language)}</span>
            <button type="button">×</button>
          </div>
          <div className="notice notice-error" role="alert">
            <span>{t('关闭KAVRO', 'Close KAVRO')}</span>
            <button type="button">×</button>
          </div>
          <section className="page-content tokens-page" style={{ display: 'flex', flexDirection: 'column', gap: 10, paddingTop: 12 }}>
            <h2 style={{ margin: 0 }}>{planLabel('yearly', 'KavroPlus 12 个月会员', language)}</h2>
            <p style={{ margin: 0, color: 'var(--text-2)', fontSize: 12 }}>
              {formatDays(21, language)} · 简体中文 繁體中文 日本語 한국어 العربية فارسی Ελληνικά
            </p>
            <div className="card" data-testid="swatches" style={grid}>
              {COLOUR_TOKENS.map((token) => (
                <div key={token}>
                  <div
                    data-token={token}
                    style={{ height: 22, borderRadius: 6, background: `var(${token})`, border: '1px solid var(--hairline)' }}
                  />
                  <div style={swatchLabel}>{token.slice(2)}</div>
                </div>
              ))}
            </div>
            <div className="card" style={{ ...grid, gridTemplateColumns: 'repeat(8, 1fr)', color: 'var(--text)' }}>
              {ICON_NAMES.map((name) => (
                <div key={name} title={name} style={{ display: 'grid', placeItems: 'center' }}>
                  <Icon name={name} />
                </div>
              ))}
            </div>
            <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
              <button type="button" className="primary-button" style={{ flex: 1 }}>
                {t('连接 VPN', 'Connect VPN')}
              </button>
              <button type="button" className="quiet-button" style={{ minHeight: 44, padding: '0 14px' }}>
                {t('复制', 'Copy')}
              </button>
              <button type="button" className="toggle on" aria-label="on" />
              <button type="button" className="toggle" aria-label="off" />
            </div>
            <div className="segmented" style={{ display: 'flex' }}>
              <button type="button" className="is-active">
                {t('显示', 'Show')}
              </button>
              <button type="button">{t('隐藏', 'Hide')}</button>
              <button type="button">{t('重置', 'Reset')}</button>
            </div>
          </section>
        </main>
      </div>
      <nav className="bottom-nav" style={{ ['--tab' as string]: 1, flex: 'none' }}>
        <span className="nav-indicator" />
        <button type="button">
          <svg className="nav-power-icon" viewBox="0 0 32 32">
            <path d="M16 3v13M8.3 8.7a12 12 0 1 0 15.4 0" />
          </svg>
          <span>{t('连接', 'Connect')}</span>
        </button>
        <button type="button" className="active">
          <Icon name="membership" />
          <span>{t('会员', 'Membership')}</span>
        </button>
        <button type="button">
          <Icon name="user" />
          <span>{t('账户', 'Account')}</span>
        </button>
      </nav>
    </div>
  );
}
