import { describe, expect, it } from 'vitest';
import { cutText, wellFormedText } from './cut';

const FLAG = '\u{1F1ED}\u{1F1F0}'; // two regional indicators, two code units each
const EMOJI = '\u{1F680}';

describe('cutText', () => {
  it.each([
    ['a short text stays', 'abc', 5, 'abc'],
    ['an exact fit stays', 'abcde', 5, 'abcde'],
    ['plain text is cut at the limit', 'abcdef', 4, 'abcd'],
    ['a cut inside an emoji drops the whole emoji', 'abc' + EMOJI + 'd', 4, 'abc'],
    ['a cut right after an emoji keeps it', 'abc' + EMOJI + 'd', 5, 'abc' + EMOJI],
    ['a cut inside the first half of a flag keeps nothing of it', 'ab' + FLAG, 3, 'ab'],
    ['a cut between the two halves of a flag keeps the first indicator', 'ab' + FLAG, 4, 'ab\u{1F1ED}'],
    ['a cut inside the second indicator drops it', 'ab' + FLAG, 5, 'ab\u{1F1ED}'],
    ['a limit of one on a leading emoji gives nothing', EMOJI + 'x', 1, ''],
    ['a limit of zero gives nothing', 'abc', 0, ''],
    ['CJK characters are one unit each', '香港节点', 2, '香港'],
  ])('%s', (_, text, max, expected) => {
    const cut = cutText(text, max);
    expect(cut).toBe(expected);
    expect(cut.length).toBeLessThanOrEqual(max);
    expect(wellFormedText(cut)).toBe(cut);
  });
});

describe('wellFormedText', () => {
  it.each([
    ['well-formed text is unchanged', 'a' + EMOJI + FLAG + '香', 'a' + EMOJI + FLAG + '香'],
    ['a lone high half at the end', 'ab\ud83c', 'ab\ufffd'],
    ['a lone high half before text', '\ud83cab', '\ufffdab'],
    ['a lone low half', 'a\udde6b', 'a\ufffdb'],
    ['two high halves in a row', '\ud83c\ud83c\udde6', '\ufffd\ud83c\udde6'],
  ])('%s', (_, text, expected) => {
    expect(wellFormedText(text)).toBe(expected);
  });
});
