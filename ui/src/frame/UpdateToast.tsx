// The notice of a known update, with its download progress, its action and a button that hides it
// until the next check. It takes its own place in the window's column, between the page and the
// navigation, so that it never lies over a control of either. A copy that cannot install the
// update is told how it gets updates instead of being offered the action.
import { Icon } from '../components/Icon';
import { localizeMessage, translatorFor } from '../i18n/translate';
import { installable, updateStatusLabel } from '../services/appUpdate';
import { usePageServices, useScreenState } from '../services/pageServices';
import { useRootState } from '../state/RootState';

export function UpdateToast() {
  const { update, deps } = usePageServices();
  const state = useRootState();
  const screen = useScreenState();
  const t = translatorFor(state.language);
  if (!deps.platform().desktopHost || !screen.update || screen.updateNoticeDismissed) return null;
  const working = screen.updateState === 'downloading' || screen.updateState === 'installing';
  const title = `${working ? updateStatusLabel(screen, t) : t('发现新版本', 'Update available')} · v${screen.update.version}`;
  const message = localizeMessage(state.language, screen.updateMessage || screen.update.note || '');
  const dismiss = t('关闭更新提示', 'Dismiss update notice');
  return (
    <aside className="app-update-toast" role="status" aria-live="polite">
      <Icon name="refresh" />
      <div className="app-update-copy">
        <strong>{title}</strong>
        {message ? <small title={message}>{message}</small> : null}
        {screen.updateState === 'downloading' ? (
          <div className="app-update-progress">
            <span style={{ width: `${screen.updateProgress ? screen.updateProgress : 4}%` }} />
          </div>
        ) : null}
      </div>
      {installable(screen.update) ? (
        <button
          type="button"
          className="app-update-action"
          disabled={screen.updateState === 'checking' || working}
          onClick={() => void update.runUpdateAction()}
        >
          {screen.updateMessage && !working ? t('重试', 'Retry') : t('更新并重启', 'Update & restart')}
        </button>
      ) : null}
      <button type="button" className="app-update-dismiss" aria-label={dismiss} title={dismiss} onClick={update.dismissNotice}>
        ×
      </button>
    </aside>
  );
}
