import { useEffect } from 'react';
import { platform, tiko } from './bridge/install';
import { DRAG_REGION_ATTRIBUTE, getVersion } from './bridge/shell';
import { applyLanguage } from './i18n/languages';
import { translatorFor } from './i18n/translate';
import { useRootState, useRootStore } from './state/RootState';

const drag = { [DRAG_REGION_ATTRIBUTE]: '' };

function storageOrUndefined(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

// The window's frame: the title bar that moves the window, the notice line and the area the
// screens fill.
export function App() {
  const store = useRootStore();
  const state = useRootState();
  const t = translatorFor(state.language);

  useEffect(() => {
    if (!platform().shellPresent) return;
    let live = true;
    getVersion().then(
      (version) => live && version && store.update({ appVersion: version }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [store]);

  // Runs after the first rendering and after every change of language.
  useEffect(() => {
    applyLanguage(state.language, {
      storage: storageOrUndefined(),
      root: document.documentElement,
      document,
      setTrayLanguage: platform().desktop ? (code) => tiko().setTrayLanguage(code) : undefined,
    });
  }, [state.language]);

  const message = state.error || state.notice;

  return (
    <div className="app-shell">
      <header className="titlebar" {...drag}>
        <div className="brand" {...drag}>
          <img className="brand-mark" src="/kavro-mark.svg" alt="" {...drag} />
          <span className="brand-name" {...drag}>
            {t('凯沃', 'KAVRO')}
          </span>
        </div>
      </header>
      <div className="workspace">
        <main className="main-area">
          {message ? (
            <div className={state.error ? 'notice notice-error' : 'notice'} role="status">
              <span>{message}</span>
              <button type="button" aria-label={t('关闭提示', 'Dismiss notice')} onClick={store.dismissNotices}>
                ×
              </button>
            </div>
          ) : null}
          <section className="page-content shell-home">
            <img className="shell-home-mark" src="/kavro-mark.svg" alt="KAVRO" />
            <p className="shell-home-version">v{state.appVersion}</p>
          </section>
        </main>
      </div>
    </div>
  );
}
