import { describe, expect, it } from 'vitest';
import { cutAfter, longestFittingCut, mixesDirections, visibleCharacters } from './logicalCut';

const FSI = '\u2068';
const PDI = '\u2069';
const LRM = '\u200e';
const RLM = '\u200f';
// An Arabic place with a Latin rest, as a right-to-left page shows it: the Latin run isolated.
const MIXED = `سنغافورة · ${FSI}Premium Dedicated Line${PDI}`;

describe('mixesDirections', () => {
  it.each([
    ['Latin only', 'US Los Angeles 1', false],
    ['Arabic only, an isolated digit', `اليابان طوكيو ${FSI}1${PDI}`, false],
    ['Han and kana are left to right', '米国 ロサンゼルス 高速 1', false],
    ['Arabic with Latin', MIXED, true],
    ['Persian with Cyrillic', 'سنگاپور Сингапур', true],
    ['Hebrew with Han', 'שלום 東京', true],
    ['right-to-left names behind a left-to-right mark', `${LRM}${FSI}שרת${PDI} → ${FSI}دبي${PDI}`, true],
  ])('%s', (_, text, mixed) => {
    expect(mixesDirections(text)).toBe(mixed);
  });
});

describe('visibleCharacters', () => {
  it('counts what a reader sees: a flag, an accented letter and a joined emoji are one each; marks and isolates none', () => {
    const text = `${FSI}🇯🇵 e\u0301${PDI}${LRM}👩‍💻`;
    expect(visibleCharacters(text).map((c) => c.text)).toEqual(['🇯🇵', ' ', 'e\u0301', '👩‍💻']);
    expect(visibleCharacters(text).at(-1)?.end).toBe(text.length);
  });
});

describe('cutAfter', () => {
  it.each([
    // the ellipsis follows the last letter kept, in that letter's direction, inside its isolate
    ['inside a left-to-right run of a right-to-left name', MIXED, 14, `سنغافورة · ${FSI}Pre\u2026${LRM}${PDI}`],
    ['inside the right-to-left start', MIXED, 4, `سنغا\u2026${RLM}`],
    ['a Latin name', 'US Los Angeles', 6, `US Los\u2026${LRM}`],
    ['nothing left to cut', 'Tokyo', 5, 'Tokyo'],
    ['a cut never splits a flag', '🇯🇵🇺🇸', 1, `🇯🇵\u2026`],
  ])('%s', (_, text, count, cut) => {
    expect(cutAfter(text, count)).toBe(cut);
  });
});

describe('longestFittingCut', () => {
  // Stands in for a measured width: one unit per visible character and for the ellipsis.
  const width = (s: string) => visibleCharacters(s).length;

  it.each([
    ['the whole text when it fits', MIXED, 40, 0, MIXED],
    ['the longest beginning that fits with its ellipsis', MIXED, 15, 0, `سنغافورة · ${FSI}Pre\u2026${LRM}${PDI}`],
    ['a room of one keeps only the ellipsis', 'Tokyo', 1, 0, '\u2026'],
    ['the characters to keep stay even in too little room', 'Los Angeles', 3, 6, `Los An\u2026${LRM}`],
  ])('%s', (_, text, room, least, cut) => {
    expect(longestFittingCut(text, (candidate) => width(candidate) <= room, least)).toBe(cut);
  });
});
