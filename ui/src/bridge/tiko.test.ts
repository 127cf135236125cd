import { describe, expect, it } from 'vitest';
import { subscribe } from './events';
import { detectPlatform } from './platform';
import type { KavroShell } from './shell';
import {
  CHAIN_EXIT_STORAGE_KEY,
  createDesktopBridge,
  createPreviewBridge,
  errorText,
  type KeyValueStorage,
} from './tiko';

function memoryStorage(entries: Record<string, string> = {}): KeyValueStorage {
  const map = new Map(Object.entries(entries));
  return {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  };
}

function recordingBridge(storage?: KeyValueStorage, answers: Record<string, unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const bridge = createDesktopBridge({
    invoke: async (command, args) => {
      calls.push([command, args]);
      return answers[command] ?? null;
    },
    storage,
    loadSubscriptionParser: async () => ({
      parseSubscriptionContent: (content: string) => [{ id: 'parsed', content }],
    }),
  });
  return { bridge, calls };
}

describe('errorText', () => {
  it.each([
    ['Command x not found', 'fallback', 'Command x not found'],
    ['   ', 'fallback', 'fallback'],
    ['', 'fallback', 'fallback'],
    [new Error('boom'), 'fallback', 'boom'],
    [new Error(''), 'fallback', ''],
    [{ message: 'from object' }, 'fallback', 'from object'],
    [{ message: 42 }, 'fallback', 'fallback'],
    [null, 'fallback', 'fallback'],
    [undefined, 'fallback', 'fallback'],
    [17, 'fallback', 'fallback'],
  ])('%j gives %j', (error, fallback, expected) => {
    expect(errorText(error, fallback as string)).toBe(expected);
  });
});

describe('desktop bridge', () => {
  it('sends the chain exit only for another server, and always for a batch', async () => {
    const { bridge, calls } = recordingBridge(memoryStorage({ [CHAIN_EXIT_STORAGE_KEY]: 'exit-1' }));
    await bridge.connect('exit-1', true, null);
    await bridge.connect('node-2', false, 'tok', [{ id: 'a' }]);
    await bridge.testConnection('node-3', true);
    await bridge.pingNodes(['exit-1', 'node-2']);
    expect(calls).toEqual([
      ['connect', { nodeId: 'exit-1', smartSplit: true, token: null, nodes: [], chainNodeId: null }],
      ['connect', { nodeId: 'node-2', smartSplit: false, token: 'tok', nodes: [{ id: 'a' }], chainNodeId: 'exit-1' }],
      ['test_connection', { nodeId: 'node-3', smartSplit: true, nodes: [], chainNodeId: 'exit-1' }],
      ['ping_nodes', { nodeIds: ['exit-1', 'node-2'], nodes: [], chainNodeId: 'exit-1', runId: '' }],
    ]);
  });

  it('sends the chain exit given to a connect or a test instead of the stored one', async () => {
    const { bridge, calls } = recordingBridge(memoryStorage({ [CHAIN_EXIT_STORAGE_KEY]: 'exit-1' }));
    await bridge.connect('node-2', false, null, [], null);
    await bridge.testConnection('node-2', true, null, [], 'exit-3');
    expect(calls).toEqual([
      ['connect', { nodeId: 'node-2', smartSplit: false, token: null, nodes: [], chainNodeId: null }],
      ['test_connection', { nodeId: 'node-2', smartSplit: true, token: null, nodes: [], chainNodeId: 'exit-3' }],
    ]);
  });

  it('leaves undefined arguments out and maps operation names to commands', async () => {
    const { bridge, calls } = recordingBridge(memoryStorage());
    await bridge.exit();
    await bridge.setMiniMode(true, false, true);
    await bridge.previewCustomRouting!('add', [{ ruleType: 'domain' }]);
    await bridge.rollbackCustomRouting!();
    await bridge.setMcpEnabled!(true);
    await bridge.getTrayAvailable!();
    expect(calls).toEqual([
      ['exit_app', {}],
      ['set_mini_mode', { mini: true, expanded: false, alwaysOnTop: true }],
      ['preview_custom_routing', { operation: 'add', rules: [{ ruleType: 'domain' }] }],
      ['rollback_custom_routing', {}],
      ['set_mcp_enabled', { enabled: true }],
      ['get_tray_available', {}],
    ]);
  });

  it('imports a subscription under the address the fetch answered', async () => {
    const { bridge, calls } = recordingBridge(undefined, {
      fetch_subscription: { url: 'https://final.example/sub', content: 'abc', traffic: { used: 1 }, expireAt: 99 },
      save_subscription: { configured: true },
    });
    await expect(bridge.importSubscription('https://typed.example/s')).resolves.toEqual({ configured: true });
    expect(calls[1]).toEqual([
      'save_subscription',
      { url: 'https://final.example/sub', nodes: [{ id: 'parsed', content: 'abc' }], traffic: { used: 1 }, expireAt: 99 },
    ]);
  });

  it('rejects with the native error text unchanged', async () => {
    const bridge = createDesktopBridge({
      invoke: () => Promise.reject('登录状态格式无效。'),
      loadSubscriptionParser: async () => ({ parseSubscriptionContent: () => [] }),
    });
    await expect(bridge.setSession('')).rejects.toBe('登录状态格式无效。');
  });

  it('has the 38 operations', () => {
    const { bridge } = recordingBridge();
    const operations = Object.keys(bridge).filter((k) => typeof (bridge as unknown as Record<string, unknown>)[k] === 'function');
    expect(operations).toHaveLength(38);
  });
});

describe('preview bridge', () => {
  it('answers the batch latency with the fixed figures', async () => {
    const waits: number[] = [];
    const bridge = createPreviewBridge({
      apiBaseUrl: 'https://x/tiko-api',
      delay: async (ms) => void waits.push(ms),
    });
    const { results } = await bridge.pingNodes(['a', 'b', 'c', 'd', 'e', 'f']);
    expect(results).toEqual({ a: 42, b: 65, c: 88, d: 111, e: 134, f: 42 + (115 % 130) });
    expect(waits).toEqual([90, 135, 180, 225, 270, 90]);
  });

  it('keeps the session in local storage', async () => {
    const storage = memoryStorage();
    const bridge = createPreviewBridge({ apiBaseUrl: '', storage });
    await bridge.setSession('t1');
    expect(await bridge.getSession()).toBe('t1');
    await bridge.clearSession();
    expect(await bridge.getSession()).toBeNull();
    expect((await bridge.connect('n', true)).ok).toBe(false);
  });
});

describe('platform detection', () => {
  const linuxShell = { platform: { os: 'linux', kind: 'desktop' } } as KavroShell;
  const linuxUa = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
  const windowsUa = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';

  it.each([
    ['linux host', linuxUa, linuxShell, { desktop: true, desktopHost: true, platformClass: 'platform-linux', diagnosticsName: 'Linux' }],
    ['windows user agent with a shell', windowsUa, { platform: { os: 'windows', kind: 'desktop' } } as KavroShell, { desktop: true, desktopHost: true, platformClass: 'platform-windows', diagnosticsName: 'Windows' }],
    ['plain browser on windows', windowsUa, undefined, { desktop: false, desktopHost: false, platformClass: 'platform-windows', diagnosticsName: null }],
    ['plain browser on linux', linuxUa, undefined, { desktop: false, desktopHost: false, platformClass: null, diagnosticsName: null }],
  ])('%s', (_name, ua, shell, expected) => {
    expect(detectPlatform(ua, shell)).toMatchObject(expected);
  });
});

describe('subscribe', () => {
  it('ends a registration that completes after the screen went away', async () => {
    let stopped = 0;
    let release: (stop: () => void) => void = () => {};
    const end = subscribe('close-requested', () => {}, () => new Promise((resolve) => (release = resolve)));
    end();
    release(() => stopped++);
    await Promise.resolve();
    await Promise.resolve();
    expect(stopped).toBe(1);
  });

  it('delivers payloads until ended and ignores a failed registration', async () => {
    const seen: unknown[] = [];
    let emit: (p: unknown) => void = () => {};
    const end = subscribe('x', (p) => seen.push(p), async (_e, h) => {
      emit = h;
      return () => {};
    });
    await Promise.resolve();
    emit(1);
    end();
    emit(2);
    expect(seen).toEqual([1]);
    expect(() => subscribe('y', () => {}, () => Promise.reject(new Error('no')))).not.toThrow();
  });
});
