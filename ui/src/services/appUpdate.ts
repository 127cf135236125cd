// The application update: a quiet check 2200 ms after start and every hour, a check on request,
// and the download and installation of a known update with its progress. Only the desktop host
// runs it; elsewhere every operation does nothing. An update that this copy cannot install (the
// host says how the copy gets updates) is shown, never offered for installation: its control checks
// again instead.
import { errorText } from '../bridge/tiko';
import type { Translate } from '../i18n/translate';
import { ignore, translatorOf, type ConnectionDeps } from './deps';
import type { ScreenState } from './screenStore';
import type { DownloadEvent, UpdateHandle } from './updater';

export const CHECK_TIMEOUT_MS = 15000;
export const INSTALL_TIMEOUT_MS = 120000;
export const FIRST_CHECK_MS = 2200;
export const CHECK_PERIOD_MS = 3_600_000;

export interface AppUpdate {
  checkForUpdate(silent: boolean): Promise<void>;
  installUpdate(): Promise<void>;
  runUpdateAction(): Promise<void>;
  // Hides the update notice until the next check.
  dismissNotice(): void;
  // The timers; answers the function that stops them and releases a held update.
  start(): () => void;
}

type UpdateView = Pick<ScreenState, 'updateState' | 'update' | 'updateProgress'>;

export const installable = (update: UpdateHandle) => update.installable !== false;

// The text of the update control.
export function updateStatusLabel(view: UpdateView, t: Translate): string {
  switch (view.updateState) {
    case 'checking':
      return t('检查中…', 'Checking…');
    case 'downloading':
      return view.updateProgress === null
        ? t('下载中…', 'Downloading…')
        : t(`下载中 ${view.updateProgress}%`, `Downloading ${view.updateProgress}%`);
    case 'installing':
      return t('正在安装…', 'Installing…');
    default:
      break;
  }
  if (view.update) return installable(view.update) ? t('更新并重启', 'Update & restart') : t('发现新版本', 'Update available');
  if (view.updateState === 'latest') return t('重新检查', 'Check again');
  if (view.updateState === 'error') return t('重试', 'Retry');
  return t('检查更新', 'Check for updates');
}

export function createAppUpdate(deps: ConnectionDeps): AppUpdate {
  const { screen, store } = deps;
  const tr = translatorOf(store);
  const enabled = () => deps.platform().desktopHost && deps.updater !== undefined;
  const busy = () => screen.getState().updateChecking || screen.getState().updateInstalling;

  async function checkForUpdate(silent: boolean): Promise<void> {
    if (!enabled() || busy()) return;
    const updater = deps.updater!;
    screen.update({ updateChecking: true, updateState: 'checking', updateMessage: '', updateNoticeDismissed: false });
    try {
      const found = await updater.check(CHECK_TIMEOUT_MS);
      const earlier = screen.getState().update;
      if (earlier && earlier !== found) updater.release(earlier).catch(ignore);
      screen.update({ update: found, updateProgress: null, updateState: found ? 'available' : 'latest' });
      if (!found && !silent) {
        const version = store.getState().appVersion;
        screen.update({
          updateMessage: tr(`当前已是最新版本 v${version}。`, `You're on the latest version, v${version}.`),
        });
      }
    } catch (failure) {
      if (screen.getState().update) screen.update({ updateState: 'available' });
      else {
        screen.update({ updateState: 'error' });
        if (!silent) {
          screen.update({
            updateMessage: errorText(failure, tr('检查更新失败，请稍后重试。', 'Could not check for updates. Try again later.')),
          });
        }
      }
    } finally {
      screen.update({ updateChecking: false });
    }
  }

  async function installUpdate(): Promise<void> {
    if (!enabled() || busy()) return;
    const update = screen.getState().update;
    if (!update || !installable(update)) {
      await checkForUpdate(false);
      return;
    }
    const updater = deps.updater!;
    screen.update({ updateInstalling: true, updateState: 'downloading', updateProgress: 0, updateMessage: '' });
    let total = 0;
    let received = 0;
    const onEvent = (event: DownloadEvent) => {
      if (event.event === 'Started') {
        // A download that starts over from its first byte announces itself again, and the
        // progress that goes back with it is explained by the host's reason.
        const size = event.data?.contentLength;
        total = typeof size === 'number' && size > 0 ? size : 0;
        received = 0;
        const reason = event.data?.reason;
        if (typeof reason === 'string' && reason !== '') screen.update({ updateMessage: reason, updateProgress: 0 });
      } else if (event.event === 'Progress') {
        const chunk = event.data?.chunkLength;
        received += typeof chunk === 'number' && chunk > 0 ? chunk : 0;
        if (total > 0) screen.update({ updateProgress: Math.min(100, Math.floor((received * 100) / total)) });
      } else if (event.event === 'Finished') {
        screen.update({ updateProgress: 100, updateState: 'installing' });
      }
    };
    try {
      await updater.downloadAndInstall(update, onEvent, INSTALL_TIMEOUT_MS);
    } catch (failure) {
      screen.update({
        updateState: 'available',
        updateProgress: null,
        updateMessage: errorText(
          failure,
          tr('下载或安装更新失败，请重试。', 'The update could not be downloaded or installed. Try again.'),
        ),
      });
    } finally {
      screen.update({ updateInstalling: false });
    }
  }

  async function runUpdateAction(): Promise<void> {
    const update = screen.getState().update;
    if (update && installable(update)) await installUpdate();
    else await checkForUpdate(false);
  }

  function dismissNotice(): void {
    screen.update({ updateNoticeDismissed: true });
  }

  function start(): () => void {
    if (!enabled()) return () => {};
    let hourly: ReturnType<typeof setInterval> | null = null;
    const first = setTimeout(() => {
      void checkForUpdate(true);
      hourly = setInterval(() => void checkForUpdate(true), CHECK_PERIOD_MS);
    }, FIRST_CHECK_MS);
    return () => {
      clearTimeout(first);
      if (hourly !== null) clearInterval(hourly);
      const held = screen.getState().update;
      if (held) deps.updater!.release(held).catch(ignore);
    };
  }

  return { checkForUpdate, installUpdate, runUpdateAction, dismissNotice, start };
}
