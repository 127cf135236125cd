import { describe, expect, it } from 'vitest';
import { describeDevice, deviceIcon, devicePlatform, formatLoginCode, maskLoginCode, DEVICE_ID_STORAGE_KEY } from './device';

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return { data, getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
}

const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36';

describe('describeDevice', () => {
  it('replaces a stored text that is no UUID, then answers the same id', () => {
    const storage = memoryStorage({ [DEVICE_ID_STORAGE_KEY]: 'not-a-uuid' });
    let n = 0;
    const env = { storage, userAgent: WINDOWS_UA, maxTouchPoints: 0, randomUUID: () => `ab${n++}d1e2f-0000-4000-8000-000000000000` };
    const first = describeDevice(env);
    expect(first).toEqual({ id: 'ab0d1e2f-0000-4000-8000-000000000000', platform: 'windows', name: 'Windows · KAVRO · AB0D' });
    expect(storage.data.get(DEVICE_ID_STORAGE_KEY)).toBe(first.id);
    expect(describeDevice(env)).toEqual(first);
  });

  it('keeps a stored UUID in either case', () => {
    const id = 'ABCDEF01-2345-4678-9ABC-DEF012345678';
    const env = { storage: memoryStorage({ [DEVICE_ID_STORAGE_KEY]: id }), userAgent: 'X11; Linux x86_64', maxTouchPoints: 0, randomUUID: () => 'unused' };
    expect(describeDevice(env)).toEqual({ id, platform: 'linux', name: 'Linux · KAVRO · ABCD' });
  });

  it.each([
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 0, 'ipad'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 5, 'ipad'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 0, 'macos'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile Safari', 5, 'android'],
    ['Mozilla/5.0 (Linux; Android 13; SM-X700) Safari', 5, 'tablet'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 5, 'ios'],
    ['Mozilla/5.0 (iPod touch; CPU iPhone OS 12_0)', 5, 'ios'],
    [WINDOWS_UA, 0, 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 0, 'linux'],
    ['curl/8.0', 0, 'other'],
  ])('%s (%i touch points) is %s', (ua, touch, platform) => {
    expect(devicePlatform(ua, touch)).toBe(platform);
  });
});

describe('login code', () => {
  it.each([
    ['', ''],
    ['ka', 'KA'],
    ['kavr', 'KAVR'],
    ['k a-v r 12ab', 'KAVR-12AB'],
    ['kavr-demo 2025--test', 'KAVR-DEMO-2025-TEST'],
    ['kavr demo2025testEXTRA', 'KAVR-DEMO-2025-TEST'],
    ['abcd efgh-ijkl mnop', 'ABCD-EFGH-IJKL'],
    ['ab1', 'AB1'],
    ['--', ''],
    ['kb', 'KB'],
  ])('formatLoginCode(%j) is %j', (input, out) => {
    expect(formatLoginCode(input)).toBe(out);
  });

  it.each([
    ['KAVR-ABCD-EFGH-WXYZ', 'KAVR-••••-••••-WXYZ'],
    ['  KAVR-••••-••••-WXYZ ', 'KAVR-••••-••••-WXYZ'],
    ['KAVR-ABCD', 'KAVR-••••-••••-••••'],
    ['', 'KAVR-••••-••••-••••'],
    [undefined, 'KAVR-••••-••••-••••'],
  ])('maskLoginCode(%j) is %j', (code, out) => {
    expect(maskLoginCode(code)).toBe(out);
  });

  it.each([
    ['android', 'phone'],
    ['ios', 'phone'],
    ['ipad', 'tablet'],
    ['tablet', 'tablet'],
    ['windows', 'device'],
    ['something', 'device'],
  ])('deviceIcon(%s) is %s', (platform, icon) => {
    expect(deviceIcon(platform)).toBe(icon);
  });
});
