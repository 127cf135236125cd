// The notice of a known update, with its download progress and its action.
import { Icon } from '../components/Icon';
import { localizeMessage, translatorFor } from '../i18n/translate';
import { updateStatusLabel } from '../services/appUpdate';
import { usePageServices, useScreenState } from '../services/pageServices';
import { useRootState } from '../state/RootState';

export function UpdateToast() {
  const { update, deps } = usePageServices();
  const state = useRootState();
  const screen = useScreenState();
  const t = translatorFor(state.language);
  if (!deps.platform().desktopHost || !screen.update) return null;
  const working = screen.updateState === 'downloading' || screen.updateState === 'installing';
  const title = `${working ? updateStatusLabel(screen, t) : t('发现新版本', 'Update available')} · v${screen.update.version}`;
  const message = localizeMessage(state.language, screen.updateMessage);
  return (
    <aside className="app-update-toast" role="status" aria-live="polite" title={message || undefined}>
      <Icon name="refresh" />
      <div className="app-update-copy">
        <strong>{title}</strong>
        {message ? <small>{message}</small> : null}
        {screen.updateState === 'downloading' ? (
          <div className="app-update-progress">
            <span style={{ width: `${screen.updateProgress ? screen.updateProgress : 4}%` }} />
          </div>
        ) : null}
      </div>
      <button
        type="button"
        className="app-update-action"
        disabled={screen.updateState === 'checking' || working}
        onClick={() => void update.runUpdateAction()}
      >
        {message ? t('重试', 'Retry') : t('更新并重启', 'Update & restart')}
      </button>
    </aside>
  );
}
