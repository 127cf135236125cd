import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetApiBaseUrl, setApiBaseUrl } from '../bridge/apiBase';
import {
  ApiError,
  apiClient,
  apiRequest,
  plans,
  REQUEST_FAILED_MESSAGE,
  TIMEOUT_MESSAGE,
  UNREACHABLE_MESSAGE,
} from './client';

// fetch that never answers until aborted, as a server that does not reply would.
function silentFetch() {
  return vi.fn(
    (_url: string, init: RequestInit) =>
      new Promise<Response>((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      }),
  );
}

beforeEach(() => {
  resetApiBaseUrl('http://service.test/base');
  setApiBaseUrl('');
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('time-outs', () => {
  it.each([
    ['account', () => apiClient.account('t'), 15000],
    ['nodes', () => apiClient.nodes('t'), 35000],
    ['plans', () => plans(), 15000],
  ])('%s gives up after %s ms with status 408', async (_name, call, limit) => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', silentFetch());
    const outcome = call().then(
      () => 'answered',
      (e: unknown) => e,
    );
    await vi.advanceTimersByTimeAsync((limit as number) - 1);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const error = (await outcome) as ApiError;
    expect(error).toBeInstanceOf(ApiError);
    expect([error.name, error.status, error.message, error.code]).toEqual(['ApiError', 408, TIMEOUT_MESSAGE, 'timeout']);
  });
});

describe('answers', () => {
  const answering = (status: number, body: string) =>
    vi.fn(async () => new Response(body === '' && (status === 204 || status === 304) ? null : body, { status }));

  it.each([
    [200, '', {}],
    [200, 'null', {}],
    [200, '<html></html>', {}],
    [200, '{"ok":true}', { ok: true }],
    [204, '', {}],
  ])('a %d answer with body %j gives %j', async (status, body, expected) => {
    vi.stubGlobal('fetch', answering(status, body));
    expect(await apiRequest('/x')).toEqual(expected);
  });

  it.each([
    [403, '{"message":"账户已被停用。","error":"account_disabled"}', '账户已被停用。', 'account_disabled'],
    [500, '<html><body>Internal Server Error</body></html>', REQUEST_FAILED_MESSAGE, undefined],
    [429, '{"message":"","error":7}', REQUEST_FAILED_MESSAGE, undefined],
    [401, '[1,2]', REQUEST_FAILED_MESSAGE, undefined],
    [302, '', REQUEST_FAILED_MESSAGE, undefined],
  ])('a %d answer with body %j rejects with %j and code %j', async (status, body, message, code) => {
    vi.stubGlobal('fetch', answering(status, body));
    const error = (await apiRequest('/x').catch((e: unknown) => e)) as ApiError;
    expect(error).toBeInstanceOf(ApiError);
    expect([error.status, error.message, error.code]).toEqual([status, message, code]);
  });

  it('names a service it cannot reach in its own words, not the browser engine\'s', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Load failed'))));
    const error = (await apiRequest('/x').catch((e: unknown) => e)) as ApiError;
    expect([error.name, error.status, error.message, error.code]).toEqual(['ApiError', 0, UNREACHABLE_MESSAGE, 'unreachable']);
  });
});
