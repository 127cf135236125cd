import { afterEach, describe, expect, it } from 'vitest';
import { SHELL_GLOBAL } from '../bridge/shell';
import { createAppUpdate } from './appUpdate';
import { deferred, fakeDeps } from './fakeDeps';
import { shellUpdater, UPDATER_PROGRESS_EVENT } from './updater';

const TOTAL = 8_000_000;
const KEPT = 4_960_000;

// A host as the window's bridge is: a listener hears events only once the host's answer to its
// registration has come back, and a download that goes on from what an earlier attempt kept sends
// "Started" (the whole size) and "Progress" (the bytes already there) the moment it is asked for.
function resumingHost({ refuseListen = false } = {}) {
  const listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  let next = 1;
  const asked = deferred<void>();
  const finish = deferred<null>();
  const emit = (event: string, payload: unknown) =>
    listeners.forEach((l) => {
      if (l.event === event) l.handler(payload);
    });
  const shell = {
    platform: { os: 'linux', kind: 'desktop' },
    invoke: async () => null,
    listen: (event: string, handler: (payload: unknown) => void) =>
      new Promise<() => void>((resolve, reject) =>
        setTimeout(() => {
          if (refuseListen) return reject('plugin:event|listen not allowed');
          const id = next++;
          listeners.set(id, { event, handler });
          resolve(() => void listeners.delete(id));
        }, 0),
      ),
    plugin: async (name: string) => {
      if (name !== 'plugin:updater|download_and_install') throw `${name} not allowed`;
      emit(UPDATER_PROGRESS_EVENT, { event: 'Started', data: { contentLength: TOTAL } });
      emit(UPDATER_PROGRESS_EVENT, { event: 'Progress', data: { chunkLength: KEPT } });
      asked.resolve();
      return finish.promise;
    },
  };
  (globalThis as Record<string, unknown>)[SHELL_GLOBAL] = shell;
  return { asked: asked.promise, finish: () => finish.resolve(null), listeners };
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>)[SHELL_GLOBAL];
});

describe('a resumed download through the shell updater', () => {
  it('shows the percentage it goes on from with its first events, and ends its subscription', async () => {
    const host = resumingHost();
    const t = fakeDeps({ updater: shellUpdater });
    t.screen.update({ update: { version: '1.0.7', rid: 1, installable: true } });
    const installing = createAppUpdate(t.deps).installUpdate();
    await host.asked;
    expect(t.screen.getState()).toMatchObject({ updateState: 'downloading', updateProgress: 62 });
    host.finish();
    await installing;
    expect(host.listeners.size).toBe(0);
  });

  it('is still asked for when the host refuses the subscription, without progress', async () => {
    const host = resumingHost({ refuseListen: true });
    const t = fakeDeps({ updater: shellUpdater });
    t.screen.update({ update: { version: '1.0.7', rid: 1, installable: true } });
    const installing = createAppUpdate(t.deps).installUpdate();
    await host.asked;
    expect(t.screen.getState()).toMatchObject({ updateState: 'downloading', updateProgress: 0 });
    host.finish();
    await installing;
    expect(t.screen.getState().updateInstalling).toBe(false);
  });
});
