// What the page does first, before anything is drawn: mark the document with its platform,
// install the desktop bridge (shell present) or the preview bridge (ordinary browser), and hand
// the account service's base address to the account client.
import { getApiBaseUrl, initialApiBaseUrl, resetApiBaseUrl, setApiBaseUrl, DEFAULT_API_BASE_URL } from './apiBase';
import { detectPlatform, type PlatformFlags } from './platform';
import { getShell, type KavroShell } from './shell';
import {
  createDesktopBridge,
  createPreviewBridge,
  type KeyValueStorage,
  type SubscriptionParser,
  type TikoBridge,
} from './tiko';

declare global {
  interface Window {
    tiko?: TikoBridge;
  }
}

let platformFlags: PlatformFlags = {
  shellPresent: false,
  desktop: false,
  desktopHost: false,
  platformClass: null,
  diagnosticsName: null,
};

export function platform(): PlatformFlags {
  return platformFlags;
}

// The page's bridge; installed by `startPage`.
export function tiko(): TikoBridge {
  if (!window.tiko) throw new Error('bridge not installed');
  return window.tiko;
}

function localStorageOrUndefined(): KeyValueStorage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

// The subscription parser is a document of its own, loaded only when a subscription is imported.
// A document that cannot be loaded fails the import with this error.
let subscriptionParserLoader: () => Promise<SubscriptionParser> = () =>
  import('../subscription/subscription').catch(() => Promise.reject(new Error('订阅解析器不可用。')));

export function setSubscriptionParserLoader(loader: () => Promise<SubscriptionParser>): void {
  subscriptionParserLoader = loader;
}

export interface StartOptions {
  shell?: KavroShell;
  userAgent?: string;
}

export function startPage(options: StartOptions = {}): PlatformFlags {
  const shell = 'shell' in options ? options.shell : getShell(window);
  platformFlags = detectPlatform(options.userAgent ?? navigator.userAgent, shell);

  const root = document.documentElement;
  root.classList.add('ui-v2');
  if (platformFlags.platformClass) root.classList.add(platformFlags.platformClass);

  const storage = localStorageOrUndefined();
  if (shell) {
    const bridge = createDesktopBridge({
      invoke: (command, args) => shell.invoke(command, args),
      storage,
      loadSubscriptionParser: () => subscriptionParserLoader(),
    });
    window.tiko = bridge;
    resetApiBaseUrl(initialApiBaseUrl(undefined));
    shell.invoke('get_api_base_url', {}).then(
      (answer) => {
        const text = typeof answer === 'string' ? answer : '';
        bridge.apiBaseUrl = text;
        setApiBaseUrl(text);
      },
      () => setApiBaseUrl(''),
    );
  } else {
    if (!window.tiko) {
      window.tiko = createPreviewBridge({
        apiBaseUrl: DEFAULT_API_BASE_URL,
        storage,
        openWindow: (url, target, features) => window.open(url, target, features),
      });
    }
    resetApiBaseUrl(initialApiBaseUrl(window.tiko.apiBaseUrl));
    setApiBaseUrl(window.tiko.apiBaseUrl ?? '');
  }
  return platformFlags;
}

export { getApiBaseUrl };
