// Reading part of a store from a component. The page's stores tell their listeners which keys an
// update replaced; a component that draws only some of them subscribes to those, or selects a value
// and re-renders only when that value changes. A speed test updates the latency entries many times
// a second, and only what shows them should draw again.
import { useRef, useSyncExternalStore } from 'react';

export type KeyedListener<K> = (changed: ReadonlySet<K>) => void;
export type KeyedSubscribe<K> = (listener: KeyedListener<K>) => () => void;
export type Subscribe = (listener: () => void) => () => void;

// One narrowed subscription per store and key list, so that React sees the same function on every
// render and does not subscribe again.
const narrowed = new WeakMap<object, Map<string, Subscribe>>();

function narrow<K extends string>(subscribe: KeyedSubscribe<K>, keys: readonly K[], except: boolean): Subscribe {
  let byKeys = narrowed.get(subscribe);
  if (!byKeys) {
    byKeys = new Map();
    narrowed.set(subscribe, byKeys);
  }
  const name = `${except ? '-' : '+'}${keys.join(' ')}`;
  let narrowedSubscribe = byKeys.get(name);
  if (!narrowedSubscribe) {
    narrowedSubscribe = (listener) =>
      subscribe((changed) => {
        for (const key of changed) if (keys.includes(key) !== except) return listener();
      });
    byKeys.set(name, narrowedSubscribe);
  }
  return narrowedSubscribe;
}

// Hears the updates that replace one of `keys`.
export const subscriptionTo = <K extends string>(subscribe: KeyedSubscribe<K>, keys: readonly K[]): Subscribe =>
  narrow(subscribe, keys, false);

// Hears the updates that replace anything but `keys`.
export const subscriptionExcept = <K extends string>(subscribe: KeyedSubscribe<K>, keys: readonly K[]): Subscribe =>
  narrow(subscribe, keys, true);

// `select(state)`, read again whenever `subscribe` hears an update; the component re-renders when
// the value differs (by `equal`) from the one it drew.
export function useSelected<S, T>(
  subscribe: Subscribe,
  getState: () => S,
  select: (state: S) => T,
  equal: (a: T, b: T) => boolean = Object.is,
): T {
  const last = useRef<{ state: S; select: (state: S) => T; value: T } | null>(null);
  const snapshot = () => {
    const state = getState();
    const seen = last.current;
    if (seen && seen.state === state && seen.select === select) return seen.value;
    const value = select(state);
    // An equal value keeps the earlier one, so that React sees no change.
    last.current = { state, select, value: seen && equal(seen.value, value) ? seen.value : value };
    return last.current.value;
  };
  return useSyncExternalStore(subscribe, snapshot);
}

// Picks the named keys of a state; one picker per key list, so that React sees the same selection.
const pickers = new Map<string, (state: object) => object>();

function pickerOf(keys: readonly string[]): (state: object) => object {
  const name = keys.join(' ');
  let pick = pickers.get(name);
  if (!pick) {
    pick = (state) => {
      const picked: Record<string, unknown> = {};
      for (const key of keys) picked[key] = (state as Record<string, unknown>)[key];
      return picked;
    };
    pickers.set(name, pick);
  }
  return pick;
}

// Two picks of the same keys hold the same values.
function samePick<T extends object>(a: T, b: T): boolean {
  for (const key of Object.keys(a) as (keyof T)[]) if (!Object.is(a[key], b[key])) return false;
  return true;
}

// The named keys of a store's state, as an object that stays the same while their values do: the
// component hears only the updates that replace one of them, re-renders only when one has changed,
// and (by its type) reads no other key.
export function useKeys<S extends object, K extends keyof S & string>(
  subscribe: KeyedSubscribe<keyof S & string>,
  getState: () => S,
  keys: readonly K[],
): Pick<S, K> {
  return useSelected(
    subscriptionTo(subscribe, keys),
    getState,
    pickerOf(keys) as (state: S) => Pick<S, K>,
    samePick,
  );
}
