import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createRootStore, initialRootState, miniExpanded, NOTICE_EXPIRY_MS } from './rootStore';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('notices', () => {
  it.each([
    ['账户线路和本机订阅已刷新。', ''],
    ['Switching to US · Ohio…', ''],
    ['正在切换到 美国-俄亥俄…', '正在切换到 美国-俄亥俄…'],
    ['正在切換至 美國 · 俄亥俄…', '正在切換至 美國 · 俄亥俄…'],
  ])('%j is %j after the expiry', (text, after) => {
    const store = createRootStore();
    store.showNotice(text);
    vi.advanceTimersByTime(NOTICE_EXPIRY_MS - 1);
    expect(store.getState().notice).toBe(text);
    vi.advanceTimersByTime(1);
    expect(store.getState().notice).toBe(after);
  });

  it('restarts the expiry for a newer notice, and a progress notice stops it', () => {
    const store = createRootStore();
    store.showNotice('first');
    vi.advanceTimersByTime(2000);
    store.showNotice('second');
    vi.advanceTimersByTime(2000);
    expect(store.getState().notice).toBe('second');
    vi.advanceTimersByTime(800);
    expect(store.getState().notice).toBe('');

    store.showNotice('done');
    vi.advanceTimersByTime(1000);
    store.showNotice('正在连接…');
    vi.advanceTimersByTime(10 * NOTICE_EXPIRY_MS);
    expect(store.getState().notice).toBe('正在连接…');
  });

  it('never expires the error; dismissing empties both lines', () => {
    const store = createRootStore();
    store.showError('连接失败。');
    store.showNotice('已断开。');
    vi.advanceTimersByTime(10 * NOTICE_EXPIRY_MS);
    expect(store.getState()).toMatchObject({ error: '连接失败。', notice: '' });
    store.showNotice('again');
    store.dismissNotices();
    expect(store.getState()).toMatchObject({ error: '', notice: '' });
  });

  it('tells subscribers about every change', () => {
    const store = createRootStore();
    const seen: string[] = [];
    const stop = store.subscribe(() => seen.push(store.getState().notice));
    store.showNotice('a');
    vi.advanceTimersByTime(NOTICE_EXPIRY_MS);
    stop();
    store.showNotice('b');
    expect(seen).toEqual(['a', '']);
  });
});

describe('attempts and the busy guard', () => {
  it('leaves a superseded operation without effect on the guard', () => {
    const store = createRootStore();
    expect(store.takeBusyGuard()).toBe(true);
    const first = store.nextAttempt();
    expect(store.takeBusyGuard()).toBe(false);

    // A disconnect takes a newer number while the first operation waits.
    const second = store.nextAttempt();
    expect([store.isCurrent(first), store.isCurrent(second)]).toEqual([false, true]);
    store.releaseBusyGuard(first);
    expect(store.getState().busyGuard).toBe(true);
    store.releaseBusyGuard(second);
    expect(store.getState().busyGuard).toBe(false);

    store.takeBusyGuard();
    store.nextAttempt();
    store.clearBusyGuard();
    expect(store.getState().busyGuard).toBe(false);
  });
});

describe('mini bar', () => {
  it('reads "mini" and "miniHover" from the address', () => {
    expect(initialRootState({ search: '?mini=1&miniHover=1' })).toMatchObject({ mini: true, hovered: true });
    expect(initialRootState({ search: '?mini=true&miniHover=0' })).toMatchObject({ mini: false, hovered: false });
    expect(initialRootState({})).toMatchObject({ mini: false, hovered: false });
  });

  it('keeps the bar open for a while, a newer request restarting the wait', () => {
    const store = createRootStore();
    store.expandBarFor(1000);
    expect(miniExpanded(store.getState())).toBe(true);
    vi.advanceTimersByTime(900);
    store.expandBarFor(1000);
    vi.advanceTimersByTime(900);
    expect(store.getState().busyExpansion).toBe(true);
    vi.advanceTimersByTime(100);
    expect(miniExpanded(store.getState())).toBe(false);
  });

  it('shows an action label for 1800 ms; an empty label stays until replaced', () => {
    const store = createRootStore();
    store.showActionLabel('已切换');
    vi.advanceTimersByTime(1799);
    expect(store.getState().actionLabel).toBe('已切换');
    store.showActionLabel('');
    vi.advanceTimersByTime(5000);
    expect(store.getState().actionLabel).toBe('');
    store.showActionLabel('x', 100);
    vi.advanceTimersByTime(100);
    expect(store.getState().actionLabel).toBe('');
  });

  it.each([
    [{ phase: 'connecting' }, true],
    [{ phase: 'reconnecting' }, true],
    [{ phase: 'canceling' }, true],
    [{ phase: 'disconnecting' }, false],
    [{ testing: true }, true],
    [{ hovered: true }, true],
    [{}, false],
  ] as const)('%j is expanded: %s', (patch, expected) => {
    expect(miniExpanded({ ...initialRootState(), ...patch })).toBe(expected);
  });
});

describe('initial values from storage', () => {
  it.each([
    [{}, true, ''],
    [{ 'tiko.smartSplit': 'false', 'tiko.chainExitNodeId': 'direct:a' }, false, 'direct:a'],
    [{ 'tiko.smartSplit': 'yes' }, true, ''],
  ])('%j', (entries, smartSplit, chainExit) => {
    const storage = { getItem: (k: string) => (entries as Record<string, string>)[k] ?? null };
    expect(initialRootState({ storage })).toMatchObject({ smartSplit, chainExit, appVersion: '1.0.6', currentPage: 'connection' });
  });
});
