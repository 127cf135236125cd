// Length cuts of page texts. Lengths count UTF-16 code units, but a cut never ends between the
// two halves of a surrogate pair: a lone half is not text, and it would show, and reach the desktop
// side, as U+FFFD, a character the text never had.

const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

// At most `max` code units of the text, ending on a code-point boundary.
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  const end = max > 0 && isHigh(text.charCodeAt(max - 1)) && isLow(text.charCodeAt(max)) ? max - 1 : max;
  return text.slice(0, end);
}

// The text with every lone surrogate half replaced by U+FFFD, as a UTF-8 encoder would.
export function wellFormedText(text: string): string {
  if (!/[\ud800-\udfff]/.test(text)) return text;
  return text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
}
