// A server's name on one line, in its own direction, giving way with an ellipsis at its logical
// end. The style sheet cuts a name that runs in one direction; a name that mixes directions is cut
// here, as text (see text/logicalCut), and while it is cut it takes the room its line leaves it
// rather than the width of what it shows, so that it grows back when the room does. With `keep`,
// the name's first characters stay in view however narrow its line gets: its neighbours give way.
import { useLayoutEffect, useRef, useState, type HTMLAttributes } from 'react';
import { longestFittingCut, mixesDirections } from '../text/logicalCut';
import { keptWidth, widthIn } from './textWidth';

export interface CutNameProps extends Omit<HTMLAttributes<HTMLSpanElement>, 'children' | 'dir'> {
  text: string;
  className: string;
  keep?: number;
}

export function CutName({ text, keep = 0, title, ...rest }: CutNameProps) {
  const ref = useRef<HTMLSpanElement>(null);
  // The cut shown for a text, while that text is the one given.
  const [cut, setCut] = useState<{ text: string; shown: string } | null>(null);
  const mixed = mixesDirections(text);
  const shown = cut !== null && cut.text === text ? cut.shown : null;

  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const { style } = element;
    if (!mixed && keep <= 0) {
      setCut(null);
      style.flex = style.minWidth = style.contain = '';
      return;
    }
    const measure = () => {
      // Kept characters: the name asks for its whole width but may shrink to its first characters,
      // and only those count when its line works out how narrow it can get.
      const natural = keep > 0 ? `0 1 ${Math.ceil(widthIn(element, text))}px` : '';
      if (keep > 0) {
        style.contain = 'inline-size';
        style.minWidth = `${keptWidth(element, text, keep)}px`;
      }
      if (!mixed) {
        style.flex = natural;
        return;
      }
      // Whole, the name's box is as wide as its text or the room, whichever is less, and the text
      // overflows it when the room is short; cut, the box takes all the room there is. A pixel
      // either way keeps rounding from cutting and restoring the name in turn.
      const room = element.clientWidth;
      const whole = element.textContent === text;
      const roomy = whole ? element.scrollWidth <= room + 1 : widthIn(element, text) <= room - 2;
      const next = roomy ? null : longestFittingCut(text, (candidate) => widthIn(element, candidate) <= room - 1, keep);
      style.flex = next === null ? natural : '1 1 0';
      setCut((previous) =>
        next === null ? null : previous?.text === text && previous.shown === next ? previous : { text, shown: next },
      );
    };
    measure();
    // Again whenever the name's box changes size, and whenever a font arrives: widths measured
    // with a fallback font are not those of the font the name is drawn in.
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(element);
    const fonts = document.fonts;
    fonts?.addEventListener('loadingdone', measure);
    return () => {
      observer?.disconnect();
      fonts?.removeEventListener('loadingdone', measure);
    };
  }, [text, mixed, keep]);

  return (
    <span ref={ref} dir="auto" title={shown !== null ? text : title} {...rest}>
      {shown ?? text}
    </span>
  );
}
