// The ad-block allowlist as typed in its sheet: one domain per line, "," and "，" separate too;
// pieces trimmed and lower-cased, empty ones dropped, order and duplicates kept.
export function parseAllowlist(text: string): string[] {
  return text
    .split(/[\n,，]/)
    .map((piece) => piece.trim().toLowerCase())
    .filter((piece) => piece !== '');
}
