// The account service's base address as the page holds it, and the one-time signal that releases
// requests waiting for the native answer. The account client reads it from here.

import { DEVELOPMENT_BUILD } from '../buildKind';

// The maker's account service (the preview bridge's address and the native side's default).
export const DEFAULT_API_BASE_URL = 'https://api.dorvane.com/tiko-api';
// The local development endpoint, plain HTTP: only a development build starts with it.
export const DEVELOPMENT_API_BASE_URL = 'http://127.0.0.1:4310';

// Where requests go while no bridge names an address (and after a failed native answer). A
// release build never falls back to the plain-HTTP development endpoint: the session token would
// travel in the clear to whatever listens on that port. Written as one constant expression, so
// that a release page does not even contain the development address.
export const FALLBACK_API_BASE_URL = DEVELOPMENT_BUILD ? DEVELOPMENT_API_BASE_URL : DEFAULT_API_BASE_URL;

const trimSlashes = (text: string) => text.replace(/\/+$/, '');

let baseUrl = FALLBACK_API_BASE_URL;
let release: () => void = () => {};
let ready = new Promise<void>((resolve) => {
  release = resolve;
});

export function initialApiBaseUrl(bridgeBaseUrl: string | undefined): string {
  return trimSlashes(bridgeBaseUrl ? bridgeBaseUrl : FALLBACK_API_BASE_URL);
}

export function resetApiBaseUrl(initial: string): void {
  baseUrl = trimSlashes(initial);
  ready = new Promise<void>((resolve) => {
    release = resolve;
  });
}

// Replaces the address by a non-empty text (trailing "/" removed) and releases waiting requests.
export function setApiBaseUrl(text: string): void {
  if (text) baseUrl = trimSlashes(text);
  release();
}

export function getApiBaseUrl(): string {
  return baseUrl;
}

// Resolves with the address once the bridge has handed it over.
export async function apiBaseUrlReady(): Promise<string> {
  await ready;
  return baseUrl;
}
