import { describe, expect, test } from 'vitest';
import { fitDrawer, type DrawerWidths } from './miniDrawerFit';

// The drawer of a 222-pixel bar, connected, with a name whose first characters take 58 px and a
// status that reads "Geschützt · 00:04".
const bar: DrawerWidths = {
  line: 204,
  gap: 6,
  leftGap: 6,
  dot: 7,
  nameKept: 58,
  pill: 40,
  status: 50,
  statusLeast: 14,
  clock: 45,
  bareClock: 30,
  rightShare: 0.7,
};

describe('the mini bar drawer', () => {
  test.each([
    // Room for everything: nothing gives way (the name's rest is the style sheet's to cut).
    ['a short pill', { pill: 40 }, { showStatus: true, rightLeast: 45, pillMost: null }],
    // The words are cut down to their first character before the pill gives way.
    ['a pill that leaves the words one character', { pill: 62 }, { showStatus: true, rightLeast: 45, pillMost: null }],
    // No room for a character and an ellipsis: the words and their " · " go, the time stays.
    ['a pill that leaves the words no character', { pill: 64 }, { showStatus: false, rightLeast: 30, pillMost: null }],
    // "Zeitüberschreitung": the words go, then the pill gives way beside the time alone.
    ['a pill wider than the room beside the time', { pill: 115 }, { showStatus: false, rightLeast: 30, pillMost: 91 }],
    // The right side takes at most seven tenths of the line, whatever the left leaves it.
    ['no pill and a short name', { pill: 0, nameKept: 20, status: 200 }, { showStatus: true, rightLeast: 45, pillMost: null }],
    // Not connected: no time, the words alone give way before the pill.
    ['no time', { pill: 115, clock: 0, bareClock: 0 }, { showStatus: false, rightLeast: 0, pillMost: null }],
    ['no time and a pill wider than the line', { pill: 140, clock: 0, bareClock: 0 }, { showStatus: false, rightLeast: 0, pillMost: 121 }],
    ['no words at all', { status: 0, statusLeast: 0, clock: 0, bareClock: 0 }, { showStatus: false, rightLeast: 0, pillMost: null }],
  ])('%s', (_, change, fit) => {
    expect(fitDrawer({ ...bar, ...change })).toEqual(fit);
  });

  test('the pill never takes the room of the time or of the name kept', () => {
    for (let pill = 10; pill <= 200; pill += 1) {
      const fit = fitDrawer({ ...bar, pill });
      const shown = fit.pillMost ?? pill;
      const time = fit.showStatus ? bar.clock + bar.statusLeast : bar.bareClock;
      expect(bar.dot + bar.leftGap + bar.nameKept + bar.leftGap + shown + bar.gap + time).toBeLessThanOrEqual(bar.line + 0.5);
    }
  });
});
