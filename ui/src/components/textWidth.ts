// How wide a text is drawn in an element's font, whatever the element shows now: the text is laid
// out on a line of its own, in a hidden probe that takes the element's font.
import { cutAfter, visibleCharacters } from '../text/logicalCut';

const MEASURED = [
  'fontFamily',
  'fontSize',
  'fontStyle',
  'fontWeight',
  'fontStretch',
  'fontVariantNumeric',
  'fontFeatureSettings',
  'fontKerning',
  'letterSpacing',
  'wordSpacing',
  'textTransform',
] as const;

let probe: HTMLSpanElement | null = null;

export function widthIn(element: HTMLElement, text: string): number {
  if (!probe) {
    probe = document.createElement('span');
    probe.setAttribute('aria-hidden', 'true');
    probe.dir = 'auto';
    Object.assign(probe.style, {
      position: 'absolute',
      top: '0',
      left: '0',
      visibility: 'hidden',
      pointerEvents: 'none',
      whiteSpace: 'pre',
      // Its font changes from one measured element to the next, at once: a transition (the page's
      // reduced-motion rule gives every property one) would leave the old font in force.
      transitionProperty: 'none',
    });
  }
  if (probe.parentNode !== document.body) document.body.appendChild(probe);
  const style = getComputedStyle(element);
  for (const key of MEASURED) probe.style[key] = style[key];
  probe.textContent = text;
  return probe.getBoundingClientRect().width;
}

// The least width that shows a text's first `keep` characters whole with an ellipsis after them,
// as the style sheet cuts it. That ellipsis is drawn in the element's first font that has one,
// which need not be the font of the characters before it (a wider one in a Chinese name, say):
// the room is the larger of the two ways of drawing it, and a pixel for rounding.
export function keptWidth(element: HTMLElement, text: string, keep: number): number {
  if (keep >= visibleCharacters(text).length) return Math.ceil(widthIn(element, text));
  const cut = cutAfter(text, keep);
  const kept = cut.slice(0, cut.lastIndexOf('\u2026'));
  return Math.ceil(Math.max(widthIn(element, cut), widthIn(element, kept) + widthIn(element, '\u2026')) + 1);
}
