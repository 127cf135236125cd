// The full-size window: title bar, the main area with the notice bar and the current page, the
// update toast and the bottom navigation; the route menu, the sheets and the close dialog above.
import { lazy, Suspense, useLayoutEffect, useRef, type CSSProperties } from 'react';
import { Icon } from '../components/Icon';
import { localizeMessage, translatorFor } from '../i18n/translate';
import { ConnectionPage } from '../pages/connection/ConnectionPage';
import { accountDetailsView, agentPage, devicesPage, membershipPage, referralsPage } from '../pages/mounts';
import { usePageServices, useScreenSelect } from '../services/pageServices';
import { useRootKeys, useRootStore } from '../state/RootState';
import type { PageId } from '../state/rootStore';
import { CloseDialog } from './CloseDialog';
import { RouteMenu } from './RouteMenu';
import { SettingsSheets } from './SettingsSheets';
import { TitleBar } from './TitleBar';
import { UpdateToast } from './UpdateToast';
import type { ComponentType } from 'react';

// The window opens on the connection page; the settings pages are loaded when first shown.
const SettingsPage = lazy(() => import('../pages/settings/SettingsPage').then((m) => ({ default: m.SettingsPage })));
const SubscriptionPanel = lazy(() =>
  import('../pages/settings/SubscriptionPanel').then((m) => ({ default: m.SubscriptionPanel })),
);

function Unavailable() {
  const { language } = useRootKeys('language');
  const t = translatorFor(language);
  return (
    <section className="page-content page-unavailable">
      <p>{t('此页面暂不可用。', 'This page is not available.')}</p>
    </section>
  );
}

const mounted = (page: ComponentType | null): ComponentType => page ?? Unavailable;

function AccountDetailsPage() {
  const View = mounted(accountDetailsView);
  return (
    <>
      <View />
      <section className="page-content narrow-content account-details-subscription">
        <SubscriptionPanel />
      </section>
    </>
  );
}

const PAGES: Record<Exclude<PageId, 'connection'>, ComponentType> = {
  account: SettingsPage,
  'account-details': AccountDetailsPage,
  recharge: mounted(membershipPage),
  referrals: mounted(referralsPage),
  devices: mounted(devicesPage),
  mcp: mounted(agentPage),
};

const ACCOUNT_PAGES: readonly PageId[] = ['account', 'account-details', 'devices', 'referrals', 'mcp'];

// The only part of the frame that draws the notice and the error line: their coming and going draw
// nothing else.
function NoticeBar() {
  const store = useRootStore();
  const state = useRootKeys('language', 'notice', 'error');
  const t = translatorFor(state.language);
  const message = state.error || state.notice;
  if (!message) return null;
  return (
    <div className={state.error ? 'notice notice-error' : 'notice'} role="status">
      <span>{localizeMessage(state.language, message)}</span>
      <button type="button" aria-label={t('关闭提示', 'Dismiss notice')} onClick={store.dismissNotices}>
        ×
      </button>
    </div>
  );
}

function BottomNav() {
  const store = useRootStore();
  const { language, currentPage: page } = useRootKeys('language', 'currentPage');
  const t = translatorFor(language);
  const tab = page === 'connection' ? 0 : page === 'recharge' ? 1 : 2;
  const go = (target: PageId) => store.update({ currentPage: target });
  return (
    <nav className="bottom-nav" aria-label={t('主导航', 'Primary navigation')} style={{ '--tab': tab } as CSSProperties}>
      <span className="nav-indicator" aria-hidden="true" />
      <button type="button" className={page === 'connection' ? 'active' : undefined} onClick={() => go('connection')}>
        <svg className="nav-power-icon" viewBox="0 0 32 32" aria-hidden="true">
          <path d="M16 3v13M8.3 8.7a12 12 0 1 0 15.4 0" />
        </svg>
        <span>{t('连接', 'Connect')}</span>
      </button>
      <button type="button" className={page === 'recharge' ? 'active' : undefined} onClick={() => go('recharge')}>
        <Icon name="membership" />
        <span>{t('会员', 'Membership')}</span>
      </button>
      <button type="button" className={ACCOUNT_PAGES.includes(page) ? 'active' : undefined} onClick={() => go('account')}>
        <Icon name="user" />
        <span>{t('账户', 'Account')}</span>
      </button>
    </nav>
  );
}

export function Frame() {
  const { screen, account } = usePageServices();
  const { currentPage: page } = useRootKeys('currentPage');
  const openSheet = useScreenSelect((s) => s.openSheet);
  const closeDialogShown = useScreenSelect((s) => s.closeDialogShown);
  const mainRef = useRef<HTMLElement>(null);
  const pickerRef = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (mainRef.current) mainRef.current.scrollTop = 0;
    if (page !== 'connection' && screen.getState().routeMenuOpen) screen.update({ routeMenuOpen: false });
  }, [page, screen]);

  const toggleRouteMenu = () => {
    const opening = !screen.getState().routeMenuOpen;
    screen.update({ routeMenuOpen: opening });
    const { token, accountServers } = account.getState();
    if (opening && token && accountServers.length === 0) account.refreshAccountNodes(token).catch(() => {});
  };

  const mainClass =
    page === 'connection' ? 'main-area connection-main' : page === 'recharge' ? 'main-area membership-main' : 'main-area';
  const Page = page === 'connection' ? null : PAGES[page];

  return (
    <div className="app-shell">
      <TitleBar />
      <div className="workspace">
        <main className={mainClass} ref={mainRef}>
          <NoticeBar />
          {Page ? (
            <Suspense fallback={null}>
              <Page key={page} />
            </Suspense>
          ) : (
            <ConnectionPage pickerRef={pickerRef} onRouteMenu={toggleRouteMenu} />
          )}
        </main>
        <UpdateToast />
        <BottomNav />
      </div>
      {page === 'connection' ? <RouteMenu pickerRef={pickerRef} mainRef={mainRef} /> : null}
      {openSheet ? <SettingsSheets /> : null}
      {closeDialogShown ? <CloseDialog /> : null}
    </div>
  );
}
