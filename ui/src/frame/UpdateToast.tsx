// The notice of a known update, with its download progress, its action and a button that hides it
// until the next check. It takes its own place in the window's column, between the page and the
// navigation, so that it never lies over a control of either. A copy that cannot install the
// update is told how it gets updates instead of being offered the action.
import { Icon } from '../components/Icon';
import { localizeMessage, translatorFor } from '../i18n/translate';
import { installable, updateStatusLabel } from '../services/appUpdate';
import { usePageServices, useScreenSelect } from '../services/pageServices';
import type { ScreenState } from '../services/screenStore';
import { useRootSelect } from '../state/RootState';

// What the notice shows; none while no update is known or the notice is dismissed. The automatic
// checks change the update state with nothing to show: the notice does not draw again for them.
type Shown = Pick<ScreenState, 'update' | 'updateState' | 'updateProgress' | 'updateMessage'>;
const shownOf = (s: ScreenState): Shown | null =>
  s.update && !s.updateNoticeDismissed
    ? { update: s.update, updateState: s.updateState, updateProgress: s.updateProgress, updateMessage: s.updateMessage }
    : null;
const sameShown = (a: Shown | null, b: Shown | null) =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.update === b.update &&
    a.updateState === b.updateState &&
    a.updateProgress === b.updateProgress &&
    a.updateMessage === b.updateMessage);

export function UpdateToast() {
  const { update, deps } = usePageServices();
  const language = useRootSelect((s) => s.language);
  const screen = useScreenSelect(shownOf, sameShown);
  const t = translatorFor(language);
  if (!deps.platform().desktopHost || !screen?.update) return null;
  const working = screen.updateState === 'downloading' || screen.updateState === 'installing';
  const title = `${working ? updateStatusLabel(screen, t) : t('发现新版本', 'Update available')} · v${screen.update.version}`;
  const message = localizeMessage(language, screen.updateMessage || screen.update.note || '');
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
