import { describe, expect, it } from 'vitest';
import { createScreenStore } from '../services/screenStore';
import { createRootStore, type RootState } from './rootStore';
import { subscriptionExcept, subscriptionTo } from './storeSelect';

describe('narrowed subscriptions', () => {
  // What each update is heard by: every listener, the one without the latency map, the one to it.
  it.each<[string, Partial<RootState>, [boolean, boolean, boolean]]>([
    ['a latency entry', { latencyMap: { 'direct:a': 40 } }, [true, false, true]],
    ['the selected route', { selectedRoute: 'direct:a' }, [true, true, false]],
    ['both', { latencyMap: {}, selectedRoute: 'direct:b' }, [true, true, true]],
    ['nothing new', { selectedRoute: '' }, [true, false, false]],
  ])('%s', (_name, patch, heard) => {
    const store = createRootStore();
    const counts = [0, 0, 0];
    store.subscribe(() => (counts[0] += 1));
    subscriptionExcept(store.subscribe, ['latencyMap'])(() => (counts[1] += 1));
    subscriptionTo(store.subscribe, ['latencyMap'])(() => (counts[2] += 1));
    store.update(patch);
    expect(counts.map((n) => n === 1)).toEqual(heard);
  });

  it('are the same function for the same store and keys, and stop with their unsubscribe', () => {
    const screen = createScreenStore();
    const narrowed = subscriptionTo(screen.subscribe, ['serversUnderTest']);
    expect(subscriptionTo(screen.subscribe, ['serversUnderTest'])).toBe(narrowed);
    expect(subscriptionExcept(screen.subscribe, ['serversUnderTest'])).not.toBe(narrowed);

    let heard = 0;
    const stop = narrowed(() => (heard += 1));
    screen.update({ serversUnderTest: ['direct:a'] });
    screen.update({ routeMenuOpen: true });
    stop();
    screen.update({ serversUnderTest: [] });
    expect(heard).toBe(1);
  });
});
