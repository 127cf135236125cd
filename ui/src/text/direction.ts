// The characters that say which way a piece of text runs: the two directional marks, and the
// letters of each direction.

export const LRM = '\u200e';
export const RLM = '\u200f';

// A letter of a script written right to left: Hebrew, Arabic and its presentation forms.
export const STRONG_RTL = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/;
// A letter of the scripts written left to right that server names use: Latin, Greek, Cyrillic,
// kana, Han and Hangul.
export const STRONG_LTR = /[A-Za-z\u00c0-\u024f\u0370-\u03ff\u0400-\u04ff\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]/;
