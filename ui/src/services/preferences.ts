// The page's own preferences: appearance, keep on top and connect on launch. Each is written back
// under its key once at start and on every change.
import { useEffect } from 'react';
import type { KeyValueStorage } from '../bridge/tiko';
import { writeStored } from './deps';
import { STORAGE_KEYS, type ScreenStore, type Theme } from './screenStore';

export function setTheme(screen: ScreenStore, storage: KeyValueStorage | undefined, theme: Theme): void {
  screen.update({ theme });
  writeStored(storage, STORAGE_KEYS.theme, theme);
}

export function setAlwaysOnTop(screen: ScreenStore, storage: KeyValueStorage | undefined, value: boolean): void {
  screen.update({ alwaysOnTop: value });
  writeStored(storage, STORAGE_KEYS.alwaysOnTop, String(value));
}

export function setAutoConnect(screen: ScreenStore, storage: KeyValueStorage | undefined, value: boolean): void {
  screen.update({ autoConnect: value });
  writeStored(storage, STORAGE_KEYS.autoConnect, String(value));
}

export function writePreferences(screen: ScreenStore, storage: KeyValueStorage | undefined): void {
  const { theme, alwaysOnTop, autoConnect } = screen.getState();
  writeStored(storage, STORAGE_KEYS.theme, theme);
  writeStored(storage, STORAGE_KEYS.alwaysOnTop, String(alwaysOnTop));
  writeStored(storage, STORAGE_KEYS.autoConnect, String(autoConnect));
}

// The root element's data-theme: the chosen theme, or the system's scheme while "system" is
// chosen, following its changes.
export function useThemeAttribute(theme: Theme): void {
  useEffect(() => {
    const root = document.documentElement;
    if (theme !== 'system') {
      root.setAttribute('data-theme', theme);
      return;
    }
    const query = window.matchMedia?.('(prefers-color-scheme: dark)');
    const apply = () => root.setAttribute('data-theme', query?.matches ? 'dark' : 'light');
    apply();
    query?.addEventListener?.('change', apply);
    return () => query?.removeEventListener?.('change', apply);
  }, [theme]);
}
