import { describe, expect, it } from 'vitest';
import casesText from '../../../tests/fixtures/public-address-cases.json?raw';
import { isPublicEndpointServer } from './publicAddress';
import { sanitizeSingboxOutbound } from './sanitize';

interface CaseGroup {
  about: string;
  public: string[];
  notPublic: string[];
}

// The table the desktop side's tests run too: one answer for every host text on both sides.
const { groups } = JSON.parse(casesText) as { groups: CaseGroup[] };

describe.each(groups)('isPublicEndpointServer: $about', (group) => {
  it.each([...group.public.map((host) => [host, true] as const), ...group.notPublic.map((host) => [host, false] as const)])(
    '%j is %j',
    (host, expected) => {
      expect(isPublicEndpointServer(host)).toBe(expected);
    },
  );
});

describe('isPublicEndpointServer beyond the shared table', () => {
  it.each([
    // a lone surrogate reaches the desktop side as U+FFFD; the page can still meet one
    ['ab\ud83c.com', false],
    ['\ud83cexample.com', false],
    // values that are not text are read as text
    [12345, false],
    [null, false],
    [undefined, false],
  ])('%j is %j', (value, expected) => {
    expect(isPublicEndpointServer(value)).toBe(expected);
  });

  it('a server in a test network\u2019s neighbouring block passes the sanitiser, one inside it does not', () => {
    const outbound = (server: string) => sanitizeSingboxOutbound({ type: 'trojan', server, server_port: 443, password: 'p' });
    expect(outbound('203.0.5.1')?.server).toBe('203.0.5.1');
    expect(outbound('::ffff:198.51.7.7')?.server).toBe('::ffff:198.51.7.7');
    expect(outbound('203.0.113.5')).toBeNull();
    expect(outbound('64:ff9b::10.1.1.1')).toBeNull();
  });
});
