import { describe, expect, it } from 'vitest';
import { fallbackApiBaseUrl, initialApiBaseUrl } from './apiBase';

describe('the account service address before the bridge answers', () => {
  it.each([
    [undefined, false, 'https://api.dorvane.com/tiko-api'],
    ['', false, 'https://api.dorvane.com/tiko-api'],
    [undefined, true, 'http://127.0.0.1:4310'],
    ['https://svc.example/tiko-api///', false, 'https://svc.example/tiko-api'],
    ['https://svc.example/tiko-api/', true, 'https://svc.example/tiko-api'],
  ])('bridge %j, development %s: %j', (bridge, development, expected) => {
    expect(initialApiBaseUrl(bridge, development)).toBe(expected);
  });

  it('never falls back to plain HTTP in a release build', () => {
    expect(fallbackApiBaseUrl(false)).toMatch(/^https:\/\//);
  });
});
