// The window's own flows: the close request with its remembered choice, and mini mode with the
// bar's hover state. Window commands are fire-and-forget: their failures are not reported.
import { miniExpanded } from '../state/rootStore';
import { translatorOf, ignore, writeStored, type ConnectionDeps } from './deps';
import { STORAGE_KEYS } from './screenStore';

// "minimize" stands in for "tray" while no tray host could bring a hidden window back.
export type CloseChoice = 'tray' | 'minimize' | 'exit';

export const HOVER_LEAVE_MS = 140;

export interface WindowFlows {
  requestClose(): void;
  confirmClose(choice: CloseChoice, remember: boolean): void;
  // Asks the host whether a tray host is there now; the close dialog follows the answer.
  refreshTrayAvailable(): void;
  enterMiniMode(): void;
  restoreFromMiniMode(): void;
  pointerEnterBar(): void;
  pointerLeaveBar(): void;
  // Keeps the native bar's size and keep-on-top in step while mini; answers the stop function.
  start(): () => void;
}

export function createWindowFlows(deps: ConnectionDeps): WindowFlows {
  const { store, screen } = deps;
  const tr = translatorOf(store);
  const tiko = () => deps.bridge();
  const fire = (call: () => Promise<unknown>) => {
    try {
      call().catch(ignore);
    } catch {
      // A missing window operation changes nothing.
    }
  };
  let hoverTimer: ReturnType<typeof setTimeout> | null = null;
  const cancelHover = () => {
    if (hoverTimer !== null) clearTimeout(hoverTimer);
    hoverTimer = null;
  };
  const keepOnTop = () => screen.getState().alwaysOnTop;

  function storedChoice(): string | null {
    try {
      return deps.storage?.getItem(STORAGE_KEYS.closeChoice) ?? null;
    } catch {
      return null;
    }
  }

  // The window host follows the remembered choice for a close that no page hears (while the page
  // is reloading, or cannot come back): it hears the stored value at start and every new one.
  function tellHostTheChoice(choice: string | null): void {
    const shellWindow = deps.shellWindow;
    if (!deps.platform().shellPresent || !shellWindow?.setCloseChoice) return;
    fire(() => shellWindow.setCloseChoice!(choice));
  }

  function requestClose(): void {
    if (deps.platform().shellPresent) {
      const choice = storedChoice();
      if (choice === 'tray') return fire(() => tiko().close());
      if (choice === 'minimize') return fire(() => tiko().minimize());
      if (choice === 'exit') return fire(() => tiko().exit());
    }
    if (store.getState().mini) {
      cancelHover();
      store.update({ hovered: false, mini: false });
      fire(() => tiko().setMiniMode(false, false, keepOnTop()));
    }
    screen.update({ closeDialogShown: true });
  }

  function confirmClose(choice: CloseChoice, remember: boolean): void {
    if (remember) {
      writeStored(deps.storage, STORAGE_KEYS.closeChoice, choice);
      tellHostTheChoice(choice);
    }
    if (deps.platform().shellPresent) {
      const commands = { tray: () => tiko().close(), minimize: () => tiko().minimize(), exit: () => tiko().exit() };
      fire(commands[choice]);
    } else {
      store.showNotice(
        choice !== 'exit'
          ? tr('预览模式：最小化到托盘仅在桌面应用中生效。', 'Preview mode: Minimize to tray is only available in the desktop app.')
          : tr('预览模式：退出操作仅在桌面应用中生效。', 'Preview mode: Exit is only available in the desktop app.'),
      );
    }
    screen.update({ closeDialogShown: false });
  }

  function refreshTrayAvailable(): void {
    if (!deps.platform().shellPresent) return;
    const bridge = tiko();
    if (!bridge.getTrayAvailable) return;
    fire(() => bridge.getTrayAvailable!().then((available) => screen.update({ trayAvailable: available !== false })));
  }

  function enterMiniMode(): void {
    cancelHover();
    screen.update({ routeMenuOpen: false, languageMenuOpen: false });
    store.update({ hovered: false, mini: true });
  }

  function restoreFromMiniMode(): void {
    cancelHover();
    store.update({ hovered: false, mini: false });
    // Restarting the expansion timer at 0 is the store's way of cancelling it.
    store.expandBarFor(0);
    store.update({ busyExpansion: false });
    fire(() => tiko().setMiniMode(false, false, keepOnTop()));
  }

  function pointerEnterBar(): void {
    cancelHover();
    if (!store.getState().hovered) store.update({ hovered: true });
  }

  function pointerLeaveBar(): void {
    cancelHover();
    hoverTimer = setTimeout(() => {
      hoverTimer = null;
      store.update({ hovered: false });
    }, HOVER_LEAVE_MS);
  }

  function start(): () => void {
    let last = '';
    let lastPin: boolean | null = null;
    const follow = () => {
      const s = store.getState();
      if (!s.mini) {
        last = '';
        const pin = keepOnTop();
        if (deps.platform().shellPresent && deps.shellWindow && pin !== lastPin) {
          lastPin = pin;
          fire(() => deps.shellWindow!.setAlwaysOnTop(pin));
        }
        return;
      }
      lastPin = null;
      const expanded = miniExpanded(s);
      const key = `${expanded}|${keepOnTop()}`;
      if (key === last) return;
      last = key;
      fire(() => tiko().setMiniMode(true, expanded, keepOnTop()));
    };
    const stops = [store.subscribe(follow), screen.subscribe(follow)];
    follow();
    refreshTrayAvailable();
    tellHostTheChoice(storedChoice());
    return () => {
      cancelHover();
      stops.forEach((stop) => stop());
    };
  }

  return { requestClose, confirmClose, refreshTrayAvailable, enterMiniMode, restoreFromMiniMode, pointerEnterBar, pointerLeaveBar, start };
}
