// The installation's device record and the login-code texts: pure helpers of the account flows.
import type { DeviceInfo, DevicePlatform } from '../../api/client';

export const DEVICE_ID_STORAGE_KEY = 'tiko.deviceId';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export interface DeviceEnvironment {
  storage?: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  userAgent: string;
  maxTouchPoints: number;
  randomUUID(): string;
}

export function devicePlatform(userAgent: string, maxTouchPoints: number): DevicePlatform {
  const ua = userAgent.toLowerCase();
  if (ua.includes('ipad') || (ua.includes('macintosh') && maxTouchPoints > 1)) return 'ipad';
  if (ua.includes('android')) return ua.includes('mobile') ? 'android' : 'tablet';
  if (ua.includes('iphone') || ua.includes('ipod')) return 'ios';
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('macintosh') || ua.includes('mac os')) return 'macos';
  if (ua.includes('linux')) return 'linux';
  return 'other';
}

const PLATFORM_NAMES: Record<DevicePlatform, string> = {
  windows: 'Windows',
  macos: 'macOS',
  linux: 'Linux',
  android: 'Android',
  tablet: 'Tablet',
  ios: 'iPhone',
  ipad: 'iPad',
  other: 'Desktop',
};

function storedDeviceId(env: DeviceEnvironment): string {
  let stored: string | null = null;
  try {
    stored = env.storage?.getItem(DEVICE_ID_STORAGE_KEY) ?? null;
  } catch {
    stored = null;
  }
  if (stored !== null && UUID.test(stored)) return stored;
  const id = env.randomUUID();
  try {
    env.storage?.setItem(DEVICE_ID_STORAGE_KEY, id);
  } catch {
    // Storage refused: this run still answers one id per call, the next call makes another.
  }
  return id;
}

// Built anew for every request that carries a device.
export function describeDevice(env: DeviceEnvironment): DeviceInfo {
  const id = storedDeviceId(env);
  const platform = devicePlatform(env.userAgent, env.maxTouchPoints);
  return { id, platform, name: `${PLATFORM_NAMES[platform]} · KAVRO · ${id.slice(0, 4).toUpperCase()}` };
}

const LOGIN_CODE_PREFIX = 'KAVR';

const groupsOfFour = (text: string) => (text.match(/.{1,4}/g) ?? []).join('-');

// What the login-code field holds after every change of its text.
export function formatLoginCode(input: string): string {
  const plain = input.toUpperCase().replace(/[^A-Z0-9]/g, '');
  if (plain === '') return '';
  if (LOGIN_CODE_PREFIX.startsWith(plain)) return plain;
  if (plain.startsWith(LOGIN_CODE_PREFIX)) {
    const rest = plain.slice(LOGIN_CODE_PREFIX.length, LOGIN_CODE_PREFIX.length + 12);
    return rest === '' ? LOGIN_CODE_PREFIX : `${LOGIN_CODE_PREFIX}-${groupsOfFour(rest)}`;
  }
  return groupsOfFour(plain.slice(0, 12));
}

export function maskLoginCode(code: string | null | undefined): string {
  const parts = (code ?? '').trim().split('-');
  if (parts.length === 4) return `KAVR-••••-••••-${parts[3]}`;
  return 'KAVR-••••-••••-••••';
}

// Icon of a device card.
export function deviceIcon(platform: string): 'phone' | 'tablet' | 'device' {
  if (platform === 'android' || platform === 'ios') return 'phone';
  if (platform === 'ipad' || platform === 'tablet') return 'tablet';
  return 'device';
}
