// What the connection controller, the route measurements and the update flow work with. The page
// hands in the real bridge, shell and browser facilities; tests hand in their own.
import type { Listen } from '../bridge/events';
import type { PlatformFlags } from '../bridge/platform';
import type { KeyValueStorage, TikoBridge } from '../bridge/tiko';
import { translate } from '../i18n/translate';
import type { RootStore } from '../state/rootStore';
import type { AccountLink } from './accountLink';
import type { ScreenStore } from './screenStore';
import type { Updater } from './updater';

export interface BrowserFacilities {
  // The browser's online flag.
  isOnline(): boolean;
  // Calls back on every "online" event; answers the function that stops it.
  onOnline(callback: () => void): () => void;
  // Writes a text to the clipboard; called while the user's click is being handled. The webview
  // takes a write only then: WebKitGTK refuses one made a second after the click, or after any
  // answer of the native side. A text that is still being made is given as a promise; the write
  // is then asked for at once and the text follows when it is ready.
  writeClipboard(text: string | Promise<string>): Promise<void>;
}

export interface ConnectionDeps {
  store: RootStore;
  screen: ScreenStore;
  account: AccountLink;
  bridge(): TikoBridge;
  platform(): PlatformFlags;
  storage?: KeyValueStorage;
  // The shell's application version.
  appVersion?(): Promise<string>;
  updater?: Updater;
  // The shell's operations on the page's own window.
  shellWindow?: {
    setAlwaysOnTop(value: boolean): Promise<unknown>;
    setCloseChoice?(choice: string | null): Promise<unknown>;
  };
  browser?: BrowserFacilities;
  // Subscribes to a native event; by default the shell's subscription.
  listen?: Listen;
  now?(): number;
  random?(): number;
  // Runs the callback before the next frame is drawn.
  nextFrame?(callback: () => void): void;
}

export const browserFacilities: BrowserFacilities = {
  isOnline: () => typeof navigator === 'undefined' || navigator.onLine !== false,
  onOnline(callback) {
    if (typeof window === 'undefined') return () => {};
    window.addEventListener('online', callback);
    return () => window.removeEventListener('online', callback);
  },
  writeClipboard(text) {
    if (typeof navigator === 'undefined' || !navigator.clipboard) return Promise.reject(new Error('clipboard unavailable'));
    const clipboard = navigator.clipboard;
    if (typeof text === 'string') return clipboard.writeText(text);
    if (typeof ClipboardItem === 'function' && typeof clipboard.write === 'function') {
      const blob = text.then((t) => new Blob([t], { type: 'text/plain' }));
      return clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
    }
    return text.then((t) => clipboard.writeText(t));
  },
};

// The browser's next frame; a timer of one frame's length where there is none.
export function nextAnimationFrame(callback: () => void): void {
    if (typeof requestAnimationFrame === 'function')
        requestAnimationFrame(() => callback());
    else
        setTimeout(callback, 16);
}

// The pair in the page's current language, looked up at the moment of showing it.
export function translatorOf(store: RootStore) {
  return (chinese: string, english: string) => translate(store.getState().language, chinese, english);
}

export function writeStored(storage: KeyValueStorage | undefined, key: string, value: string | null): void {
  try {
    if (value === null) storage?.removeItem(key);
    else storage?.setItem(key, value);
  } catch {
    // Storage full or disabled: the value still holds for this run.
  }
}

export const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export const ignore = () => {};
