// The account screens in a frame like the window's, over a root store and the account flows that
// the tests reach through `window.account`. The browser's prompt, confirmation and clipboard are
// scripted by the tests.
import { useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { platform, tiko } from '../../../src/bridge/install';
import { Icon } from '../../../src/components/Icon';
import { applyLanguage } from '../../../src/i18n/languages';
import { translatorFor } from '../../../src/i18n/translate';
import {
  AccountDetailsPage,
  attachAccountFlows,
  browserAccountDeps,
  createAccountFlows,
  DevicesPage,
  MembershipPage,
  ReferralsPage,
  type AccountFlows,
} from '../../../src/pages/account';
import { RootStateProvider, useRootState, useRootStore } from '../../../src/state/RootState';
import { createRootStore, type RootStore } from '../../../src/state/rootStore';

interface Scripted {
  prompts: string[];
  promptAnswers: (string | null)[];
  confirms: string[];
  confirmAnswer: boolean;
  clipboard: string[];
  clipboardFails: boolean;
  qrDrawn: string[];
}

declare global {
  interface Window {
    account: { root: RootStore; flows: AccountFlows; scripted: Scripted };
  }
}

function Frame() {
  const root = useRootStore();
  const state = useRootState();
  const t = translatorFor(state.language);
  useEffect(() => {
    applyLanguage(state.language, {
      root: document.documentElement,
      document,
      setTrayLanguage: platform().desktop ? (code) => tiko().setTrayLanguage(code) : undefined,
    });
  }, [state.language]);
  const message = state.error || state.notice;
  const page = state.currentPage;
  const tab = page === 'connection' ? 0 : page === 'recharge' ? 1 : 2;
  return (
    <div className="app-shell">
      <header className="titlebar">
        <div className="brand">
          <img className="brand-mark" src="/kavro-mark.svg" alt="" />
          <span className="brand-name">{t('凯沃', 'KAVRO')}</span>
        </div>
      </header>
      <div className="workspace">
        <main className={page === 'recharge' ? 'main-area membership-main' : 'main-area'} data-page={page}>
          {message ? (
            <div className={state.error ? 'notice notice-error' : 'notice'} role="status">
              <span>{message}</span>
              <button type="button" aria-label={t('关闭提示', 'Dismiss notice')} onClick={root.dismissNotices}>
                ×
              </button>
            </div>
          ) : null}
          {page === 'account-details' ? <AccountDetailsPage /> : null}
          {page === 'devices' ? <DevicesPage /> : null}
          {page === 'referrals' ? <ReferralsPage /> : null}
          {page === 'recharge' ? <MembershipPage /> : null}
          {page === 'connection' || page === 'account' || page === 'mcp' ? <section className="page-content" data-placeholder={page} /> : null}
        </main>
      </div>
      <nav className="bottom-nav" style={{ ['--tab' as string]: tab }}>
        <span className="nav-indicator" />
        <button type="button" className={tab === 0 ? 'active' : ''} onClick={() => root.update({ currentPage: 'connection' })}>
          <svg className="nav-power-icon" viewBox="0 0 32 32" aria-hidden="true">
            <path d="M16 3v13M8.3 8.7a12 12 0 1 0 15.4 0" />
          </svg>
          <span>{t('连接', 'Connect')}</span>
        </button>
        <button type="button" className={tab === 1 ? 'active' : ''} onClick={() => root.update({ currentPage: 'recharge' })}>
          <Icon name="membership" />
          <span>{t('会员', 'Membership')}</span>
        </button>
        <button type="button" className={tab === 2 ? 'active' : ''} onClick={() => root.update({ currentPage: 'account-details' })}>
          <Icon name="user" />
          <span>{t('账户', 'Account')}</span>
        </button>
      </nav>
    </div>
  );
}

export function mountAccountHarness(element: HTMLElement, query: URLSearchParams) {
  const theme = query.get('theme');
  if (theme) document.documentElement.setAttribute('data-theme', theme);
  const root = createRootStore({ storage: localStorage, search: location.search });
  const scripted: Scripted = {
    prompts: [],
    promptAnswers: [],
    confirms: [],
    confirmAnswer: true,
    clipboard: [],
    clipboardFails: false,
    qrDrawn: [],
  };
  const deps = browserAccountDeps();
  const flows = createAccountFlows(root, {
    ...deps,
    prompt(message) {
      scripted.prompts.push(message);
      return scripted.promptAnswers.length ? (scripted.promptAnswers.shift() as string | null) : null;
    },
    confirm(message) {
      scripted.confirms.push(message);
      return scripted.confirmAnswer;
    },
    async writeClipboard(text) {
      if (scripted.clipboardFails) throw new DOMException('denied', 'NotAllowedError');
      scripted.clipboard.push(await text);
    },
    async drawQr(payload) {
      scripted.qrDrawn.push(payload);
      return deps.drawQr(payload);
    },
  });
  attachAccountFlows(root, flows);
  window.account = { root, flows, scripted };
  const page = query.get('page');
  if (page) root.update({ currentPage: page as never });
  if (query.get('bootstrap') !== '0') void flows.bootstrapAccount();
  createRoot(element).render(
    <RootStateProvider store={root}>
      <Frame />
    </RootStateProvider>,
  );
}
