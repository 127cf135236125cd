// Cuts of one-line names at their logical end. A style sheet's ellipsis cuts a line at its visual
// end, which is the logical end only while the whole name runs in one direction: a name that mixes
// right-to-left and left-to-right words ("سنغافورة · Premium Dedicated Line") lays its last run
// out as a block, and the visual end of the line holds that run's beginning ("…mium Dedicated
// Line"). Such a name is cut here instead, as text, keeping its beginning.

import { LRM, RLM, STRONG_LTR, STRONG_RTL } from './direction';

export const ELLIPSIS = '\u2026';
const FSI_LRI_RLI = /[\u2066-\u2068]/;
const PDI = '\u2069';
// Marks and isolates: they steer the order of a line and take no room of their own.
const BIDI_CONTROL = /^[\u200e\u200f\u202a-\u202e\u2066-\u2069]+$/;

// Whether the text holds letters of both directions. A mark counts as a letter of its direction:
// right-to-left names behind a left-to-right mark are laid out left to right, each in its own
// direction, and the style sheet's ellipsis would take the last name's beginning.
export function mixesDirections(text: string): boolean {
  return (STRONG_RTL.test(text) || text.includes(RLM)) && (STRONG_LTR.test(text) || text.includes(LRM));
}

const segmenter = typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

// The characters a reader sees, as user-perceived characters with where each ends in the text;
// the marks and isolates of the text are not among them.
export function visibleCharacters(text: string): { text: string; end: number }[] {
  const out: { text: string; end: number }[] = [];
  if (segmenter) {
    for (const { segment, index } of segmenter.segment(text)) {
      if (!BIDI_CONTROL.test(segment)) out.push({ text: segment, end: index + segment.length });
    }
    return out;
  }
  let end = 0;
  for (const point of text) {
    end += point.length;
    if (!BIDI_CONTROL.test(point)) out.push({ text: point, end });
  }
  return out;
}

// The text cut after its first `count` visible characters, followed by an ellipsis that stands
// where the cut is: it takes the direction of the last letter kept, and an isolate left open by the
// cut is closed after it.
export function cutAfter(text: string, count: number): string {
  const characters = visibleCharacters(text);
  if (count >= characters.length) return text;
  const kept = count > 0 ? text.slice(0, characters[count - 1].end) : '';
  let mark = '';
  for (let i = kept.length - 1; i >= 0 && !mark; i -= 1) {
    if (STRONG_RTL.test(kept[i])) mark = RLM;
    else if (STRONG_LTR.test(kept[i])) mark = LRM;
  }
  let open = 0;
  for (const ch of kept) {
    if (FSI_LRI_RLI.test(ch)) open += 1;
    else if (ch === PDI && open > 0) open -= 1;
  }
  return kept + ELLIPSIS + mark + PDI.repeat(open);
}

// The longest cut that `fits` accepts, by bisection over the number of characters kept (a cut
// keeping more characters is never narrower); at least `least` characters are kept.
export function longestFittingCut(text: string, fits: (candidate: string) => boolean, least = 0): string {
  if (fits(text)) return text;
  const total = visibleCharacters(text).length;
  let low = Math.min(least, total);
  let high = total - 1;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (fits(cutAfter(text, middle))) low = middle;
    else high = middle - 1;
  }
  return cutAfter(text, low);
}
