// The frameless window's own title bar: the brand (which moves the window), the language menu and
// the window controls.
import { useEffect, useRef } from 'react';
import { platform } from '../bridge/install';
import { DRAG_REGION_ATTRIBUTE } from '../bridge/shell';
import { Icon } from '../components/Icon';
import { languageChoiceOrder, languageEntry, type LanguageCode } from '../i18n/languages';
import { translatorFor } from '../i18n/translate';
import { usePageServices, useScreenSelect } from '../services/pageServices';
import { setAlwaysOnTop } from '../services/preferences';
import { useRootKeys, useRootStore } from '../state/RootState';

const drag = { [DRAG_REGION_ATTRIBUTE]: '' };

export function TitleBar() {
  const { screen, windowFlows, deps } = usePageServices();
  const store = useRootStore();
  const { language } = useRootKeys('language');
  const t = translatorFor(language);
  const wrapRef = useRef<HTMLDivElement>(null);
  const menuOpen = useScreenSelect((s) => s.languageMenuOpen);
  const pinned = useScreenSelect((s) => s.alwaysOnTop);

  useEffect(() => {
    if (!menuOpen) return;
    const close = () => screen.update({ languageMenuOpen: false });
    const onDown = (event: MouseEvent) => {
      if (!wrapRef.current?.contains(event.target as Node)) close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, [menuOpen, screen]);

  const choose = (code: LanguageCode) => {
    screen.update({ languageMenuOpen: false });
    store.update({ language: code });
  };

  return (
    <header className="titlebar" {...drag}>
      <div className="brand" {...drag}>
        <img className="brand-mark" src="/kavro-mark.svg" alt="" {...drag} />
        <span className="brand-name" {...drag}>
          {t('凯沃', 'KAVRO')}
        </span>
      </div>
      <div className="titlebar-right">
        <div className="titlebar-lang-wrap" ref={wrapRef}>
          <button
            type="button"
            className={menuOpen ? 'titlebar-lang-btn is-open' : 'titlebar-lang-btn'}
            title={t('快速切换语言', 'Switch language')}
            aria-label={t('快速切换语言', 'Switch language')}
            aria-haspopup="listbox"
            aria-expanded={menuOpen}
            onClick={() => screen.update({ languageMenuOpen: !menuOpen })}
          >
            <Icon name="language" />
            <span>{languageEntry(language).short}</span>
          </button>
          {menuOpen ? (
            <div className="titlebar-lang-menu" role="listbox" aria-label={t('显示语言', 'Language')}>
              {languageChoiceOrder(language).map((entry) => {
                const active = entry.code === language;
                return (
                  <button
                    key={entry.code}
                    type="button"
                    role="option"
                    aria-selected={active}
                    className={active ? 'is-active' : undefined}
                    onClick={() => choose(entry.code)}
                  >
                    <span>{entry.label}</span>
                    {active ? <span aria-hidden="true">✓</span> : null}
                  </button>
                );
              })}
            </div>
          ) : null}
        </div>
        <div className="window-controls">
          <button
            type="button"
            className="window-control mini-mode-control"
            title={t('迷你小窗模式', 'Mini floating bar')}
            aria-label={t('迷你小窗模式', 'Mini floating bar')}
            onClick={windowFlows.enterMiniMode}
          >
            <Icon name="miniWindow" />
          </button>
          {platform().shellPresent ? (
            <button
              type="button"
              className={pinned ? 'window-control pin-control is-pinned' : 'window-control pin-control'}
              title={pinned ? t('取消窗口置顶', 'Unpin window') : t('窗口置顶', 'Keep window on top')}
              aria-label={pinned ? t('取消窗口置顶', 'Unpin window') : t('窗口置顶', 'Keep window on top')}
              aria-pressed={pinned}
              onClick={() => setAlwaysOnTop(screen, deps.storage, !pinned)}
            >
              <Icon name="pin" />
            </button>
          ) : null}
          <button
            type="button"
            className="window-control"
            aria-label={t('最小化', 'Minimize')}
            title={t('最小化', 'Minimize')}
            onClick={() => deps.bridge().minimize().catch(() => {})}
          >
            −
          </button>
          <button
            type="button"
            className="window-control close"
            aria-label={t('关闭', 'Close')}
            title={t('关闭', 'Close')}
            onClick={windowFlows.requestClose}
          >
            ×
          </button>
        </div>
      </div>
    </header>
  );
}
