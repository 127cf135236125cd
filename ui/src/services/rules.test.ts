// The pure rules of the connection screens: route choice, labels, classes, effects, the route
// menu's placement, the allowlist and the subscription figures.
import { describe, expect, it } from 'vitest';
import { parseAllowlist } from '../frame/allowlist';
import { routeMenuPosition } from '../frame/routeMenuPlacement';
import { trafficLeft } from '../pages/settings/subscriptionFigures';
import { median } from './measurements';
import { connectTarget, fastestRoute, reconnectTarget, routeLatency } from './routes';
import { effectFor, elapsedLabel, gatherParticles, menuLatencyClass, miniLatencyClass, stageLatencyClass } from './stageModel';

const imported = [
  { id: 'direct:a', name: 'A', region: '' },
  { id: 'direct:b', name: 'B', region: '' },
];
const account = [{ id: 'm1', name: 'M1' }, { id: 'm2', name: 'M2' }];

describe('route rules', () => {
  it('the fastest route is the smallest value above 0; the first wins a tie', () => {
    const lists = { imported, account };
    expect(fastestRoute(lists, { 'direct:a': 0, 'direct:b': 90, m1: 90, m2: null })?.id).toBe('direct:b');
    expect(fastestRoute(lists, { 'direct:a': null, m2: Number.NaN })).toBeUndefined();
  });

  it.each([
    ['selected imported server', 'direct:b', true, {}, imported, 'direct:b'],
    ['signed out: first imported', 'm2', false, {}, imported, 'direct:a'],
    ['automatic: fastest', '', true, { m2: 20, 'direct:a': 50 }, imported, 'm2'],
    ['automatic, nothing measured: first imported', '', true, {}, imported, 'direct:a'],
    ['selected account server', 'm2', true, {}, imported, 'm2'],
    ['automatic without imported servers: first account server', '', true, {}, [], 'm1'],
  ])('connect target: %s', (_name, selected, signedIn, latency, imp, expected) => {
    expect(connectTarget({ imported: imp, account, selected, latency, signedIn })).toBe(expected);
  });

  it('reconnect target: selected, else first imported, else first account server, else none', () => {
    expect(reconnectTarget({ imported, account, selected: 'm2' })).toBe('m2');
    expect(reconnectTarget({ imported, account, selected: '' })).toBe('direct:a');
    expect(reconnectTarget({ imported: [], account, selected: '' })).toBe('m1');
    expect(reconnectTarget({ imported: [], account: [], selected: '' })).toBeUndefined();
  });

  it('the stage shows the selected route, else the fastest, else the first route', () => {
    const latency = { 'direct:a': 80, m1: 30 };
    expect(routeLatency({ imported, account, selected: 'direct:b', latency })).toBeUndefined();
    expect(routeLatency({ imported, account, selected: '', latency })).toBe(30);
    expect(routeLatency({ imported, account, selected: '', latency: { 'direct:a': null } })).toBeNull();
  });
});

describe('stage model', () => {
  it.each([
    [0, '00:00'],
    [65, '01:05'],
    [3725, '01:02:05'],
    [59.9, '00:59'],
    [-4, '00:00'],
  ])('%s seconds read %s', (seconds, label) => expect(elapsedLabel(seconds)).toBe(label));

  it.each([
    [undefined, '', '', ''],
    [null, 'is-timeout', 'is-timeout', 'is-timeout'],
    [119, 'is-fast', 'is-fast', 'is-fast'],
    [120, 'is-fast', 'is-ok', 'is-fast'],
    [150, 'is-fast', 'is-ok', 'is-fast'],
    [180, 'is-ok', 'is-ok', 'is-fast'],
    [181, 'is-ok', 'is-ok', ''],
    [260, 'is-ok', 'is-slow', ''],
    [261, 'is-slow', 'is-slow', ''],
  ])('latency %s: stage %j, mini bar %j, route menu %j', (ms, stage, mini, menu) => {
    expect([stageLatencyClass(ms), miniLatencyClass(ms), menuLatencyClass(ms)]).toEqual([stage, mini, menu]);
  });

  it.each([
    ['idle', 'connected', 'burst'],
    ['reconnecting', 'connected', 'burst'],
    ['connected', 'connected', null],
    ['connecting', 'canceling', 'cancel'],
    ['connected', 'idle', 'implode'],
    ['disconnecting', 'idle', 'implode'],
    ['canceling', 'idle', null],
    ['connecting', 'failed', 'fail'],
    ['failed', 'idle', null],
  ] as const)('%s → %s plays %s', (from, to, effect) => expect(effectFor(from, to)).toBe(effect));

  it('lays out the particles by the table', () => {
    expect(gatherParticles[0]).toEqual({ a: -6, d: 0, r: 128 });
    expect(gatherParticles[1]).toEqual({ a: 34.714, d: 0.137, r: 139 });
    expect(gatherParticles[13].r).toBe(128 + ((37 * 13) % 26));
  });
});

describe('route menu placement', () => {
  const main = { top: 52, bottom: 600, left: 0, right: 380, width: 380 };
  const trigger = (top: number, height = 52, left = 22, width = 272) => ({
    top,
    bottom: top + height,
    left,
    right: left + width,
    width,
  });

  it('opens above with at most 320 pixels when there is more room above', () => {
    const t = trigger(600 - 100 + 8 - 52);
    expect(routeMenuPosition(t, main, 380)).toEqual({ top: t.top - 6, left: 22, width: 272, maxHeight: 320, above: true });
  });

  it('opens below with at least 96 pixels on a tie', () => {
    const tight = { top: 0, bottom: 160, left: 0, right: 380, width: 380 };
    const t = { top: 58, bottom: 102, left: 22, right: 294, width: 272 };
    expect(routeMenuPosition(t, tight, 380)).toMatchObject({ above: false, maxHeight: 96, top: 108 });
  });

  it('a narrow trigger gets 190 pixels, right-aligned and kept 8 pixels inside the window', () => {
    expect(routeMenuPosition(trigger(300, 52, 150, 120), main, 380)).toMatchObject({ width: 190, left: 80 });
    expect(routeMenuPosition(trigger(300, 52, 10, 120), main, 380)).toMatchObject({ width: 190, left: 8 });
    expect(routeMenuPosition(trigger(300, 52, 0, 400), main, 380)).toMatchObject({ width: 364, left: 8 });
  });
});

describe('inputs and figures', () => {
  it('parses the allowlist at line feeds and both commas', () => {
    expect(parseAllowlist('Example.com, ads.test，\n\n  x.org  ')).toEqual(['example.com', 'ads.test', 'x.org']);
    expect(parseAllowlist('a.com\na.com')).toEqual(['a.com', 'a.com']);
  });

  it.each([
    [{ totalBytes: 10 * 1024 ** 3, uploadBytes: 9 * 1024 ** 3, downloadBytes: 0.5 * 1024 ** 3 }, '512 MB'],
    [{ totalBytes: 1073741824, uploadBytes: 0, downloadBytes: 0 }, '1.00 GB'],
    [{ totalBytes: 524288000, uploadBytes: 0, downloadBytes: 0 }, '500 MB'],
    [{ totalBytes: 100, uploadBytes: 500, downloadBytes: 0 }, '0 MB'],
    [null, null],
  ])('traffic %j leaves %j', (traffic, left) => expect(trafficLeft(traffic)).toBe(left));

  it.each([
    [[40, null, 105], 72.5],
    [[30, 10, 20], 20],
    [[null, null, null], null],
  ])('the median of %j is %j', (samples, value) => expect(median(samples)).toBe(value));
});
