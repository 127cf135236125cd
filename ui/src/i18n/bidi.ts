// Right-to-left pages embed left-to-right parts: numbers, server names, "KAVRO", URLs and, where a
// text falls back to English, whole sentences. Without isolation the bidirectional algorithm lets
// neighbouring punctuation join the wrong side (".Guest ID assigned", "(3 ms" reordered). Each
// such part is wrapped in FIRST STRONG ISOLATE … POP DIRECTIONAL ISOLATE, which browsers lay out
// as a unit and which do not show.

import { LRM, STRONG_LTR, STRONG_RTL } from '../text/direction';

export { LRM };
export const FSI = '\u2068';
export const PDI = '\u2069';

const ISOLATED = /\u2068[^\u2069]*\u2069/g;

// A left-to-right run: letters of the Latin, Greek or Cyrillic scripts and ASCII digits, with the
// spaces and punctuation between them, ending on a letter, a digit or "%". A bracketed part whose
// content is left-to-right belongs to the run ("FATAL[0000] start", "tun[tun-in]", "no such file
// (os error 2)"): left outside, its brackets would take the page's direction and the run would
// come apart ("[0000]FATAL"). Brackets around right-to-left words stay the sentence's own.
const LETTER = '[A-Za-z0-9\\u00c0-\\u024f\\u0370-\\u03ff\\u0400-\\u04ff]';
const NOT_IN_GROUP = '[^()\\[\\]{}\\u0590-\\u08ff\\ufb1d-\\ufdff\\ufe70-\\ufefc\\u2068\\u2069]';
const GROUP = ['()', '[]', '{}']
  .map(([open, close]) => `\\${open}${NOT_IN_GROUP}*${LETTER}${NOT_IN_GROUP}*\\${close}`)
  .join('|');
const ATOM = `(?:${LETTER}|${GROUP})`;
const BETWEEN = `[ .,:;/@_+\\-–%#&'"=?~·!*<>|]`;
const LTR_RUN = new RegExp(`${ATOM}(?:(?:${BETWEEN}|${ATOM})*(?:${ATOM}|%))?`, 'g');

// Digits are weak: a text that begins with one ("2 PENDING") takes the direction of what stands
// before it, and on a right-to-left page its number moves to the other end ("PENDING 2"). A digit
// at the end follows the letter before it.
const STRONG_LETTER = '[A-Za-z\\u00c0-\\u024f\\u0370-\\u03ff\\u0400-\\u04ff]';
const EDGES_STRONG = new RegExp(`^${STRONG_LETTER}(?:.*${LETTER})?$`, 's');

function isolateRuns(text: string): string {
  return text.replace(LTR_RUN, (run) => FSI + run + PDI);
}

// The text with its left-to-right parts isolated; parts already isolated are left alone, so the
// function can run over text that holds isolated captures.
export function isolateLeftToRight(text: string): string {
  if (text === '') return text;
  const outside = text.replace(ISOLATED, '');
  if (!STRONG_RTL.test(outside)) {
    // Nothing right-to-left in it: only punctuation, symbols or digits at its ends can go astray
    // ("KAVRO" stands as it is, "Guest ID assigned." and "2 PENDING" become left-to-right units).
    if (EDGES_STRONG.test(text)) return text;
    return text.startsWith(FSI) && text.endsWith(PDI) && !text.slice(1, -1).includes(FSI) ? text : FSI + text + PDI;
  }
  let out = '';
  let last = 0;
  for (const match of text.matchAll(ISOLATED)) {
    out += isolateRuns(text.slice(last, match.index)) + match[0];
    last = (match.index ?? 0) + match[0].length;
  }
  return out + isolateRuns(text.slice(last));
}

const LEFT_TO_RIGHT_START = new RegExp(`^${STRONG_LTR.source}`);

// Parts that follow one another, such as the servers a connection's traffic passes, read from the
// left to the right in every language: taken in the page's direction, or in that of a right-to-left
// name, the row would read from its end back to its start. Parts of left-to-right letters that begin
// with one read so on their own. Any other row has each part isolated, which keeps the part's own
// order inside it and keeps it from taking the separator into its run (two Arabic names and the
// arrow between them would make one right-to-left run), and begins with a left-to-right mark: what
// takes its direction from the text (the name's element, a tooltip) then lays it out left to right.
export function leftToRightRow(parts: readonly string[], separator: string): string {
  const plain = parts.join(separator);
  if (LEFT_TO_RIGHT_START.test(plain) && !STRONG_RTL.test(plain)) return plain;
  return LRM + parts.map((part) => FSI + part + PDI).join(separator);
}
