import { describe, expect, it } from 'vitest';
import { followWindowVisibility, type MotionTarget, type MotionWindow } from './windowMotion';

function fakeWindow() {
  const listeners = new Map<string, Set<() => void>>();
  const target = {
    addEventListener: (type: string, fn: () => void) => listeners.set(type, (listeners.get(type) ?? new Set()).add(fn)),
    removeEventListener: (type: string, fn: () => void) => listeners.get(type)?.delete(fn),
    fire: (type: string) => listeners.get(type)?.forEach((fn) => fn()),
    count: () => [...listeners.values()].reduce((n, set) => n + set.size, 0),
  };
  return target;
}

describe('motion follows the window', () => {
  it('pauses while hidden, runs when shown, re-checked on every visibility and focus event, until stopped', () => {
    const attributes: Record<string, string> = {};
    const docEvents = fakeWindow();
    const doc: MotionTarget & { visibilityState: DocumentVisibilityState } = {
      visibilityState: 'visible',
      documentElement: { setAttribute: (name, value) => (attributes[name] = value) },
      addEventListener: docEvents.addEventListener,
      removeEventListener: docEvents.removeEventListener,
    };
    const win = fakeWindow();
    const stop = followWindowVisibility(doc, win as MotionWindow);
    expect(attributes['data-motion']).toBe('running');

    const cases: [DocumentVisibilityState, 'doc' | 'win', string, string][] = [
      ['hidden', 'doc', 'visibilitychange', 'paused'],
      ['visible', 'win', 'focus', 'running'],
      ['hidden', 'win', 'blur', 'paused'],
      ['visible', 'win', 'pageshow', 'running'],
      ['hidden', 'win', 'pagehide', 'paused'],
      ['visible', 'doc', 'visibilitychange', 'running'],
    ];
    for (const [visibility, on, event, expected] of cases) {
      doc.visibilityState = visibility;
      (on === 'doc' ? docEvents : win).fire(event);
      expect(attributes['data-motion'], `${event} while ${visibility}`).toBe(expected);
    }

    stop();
    expect(docEvents.count() + win.count()).toBe(0);
  });
});
