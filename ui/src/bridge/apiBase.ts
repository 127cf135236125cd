// The account service's base address as the page holds it, and the one-time signal that releases
// requests waiting for the native answer. The account client reads it from here.

// The maker's account service (the preview bridge's address and the native side's default).
export const DEFAULT_API_BASE_URL = 'https://api.dorvane.com/tiko-api';
// The local development endpoint the page starts with when no bridge names an address.
export const DEVELOPMENT_API_BASE_URL = 'http://127.0.0.1:4310';

const trimSlashes = (text: string) => text.replace(/\/+$/, '');

let baseUrl = DEVELOPMENT_API_BASE_URL;
let release: () => void = () => {};
let ready = new Promise<void>((resolve) => {
  release = resolve;
});

export function initialApiBaseUrl(bridgeBaseUrl: string | undefined): string {
  return trimSlashes(bridgeBaseUrl ? bridgeBaseUrl : DEVELOPMENT_API_BASE_URL);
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
