// The native side answers in Chinese, and a few of the page's own fall-back messages are Chinese
// only. This data (locales/en.json) gives each such text its English, so that the lookup can show
// it in every language: the language tables hold the same Chinese keys.
//
// Texts with variable parts are written as templates whose "{1}", "{2}" stand for those parts (a
// count's words as plural forms, see plural.ts); a template key is also how the page's own texts
// with values that no pattern rule covers are found.
import english from './locales/en.json';
import { selectPlurals } from './plural';

const ENGLISH: Readonly<Record<string, string>> = english;

const PLACEHOLDER = /\{(\d)\}/g;

export interface TemplateRule {
  key: string;
  // Matches a whole text made from the template.
  whole: RegExp;
  // Finds the template inside a longer text.
  inside: RegExp;
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function templateRule(key: string): TemplateRule {
  const body = key
    .split(PLACEHOLDER)
    .map((part, i) => (i % 2 === 1 ? '(.+?)' : escape(part)))
    .join('');
  return { key, whole: new RegExp(`^${body}$`, 's'), inside: new RegExp(body, 'gs') };
}

const isTemplate = (key: string) => /\{\d\}/.test(key);

// Templates in data order; the first whose expression matches wins.
export const templateRules: readonly TemplateRule[] = Object.keys(ENGLISH).filter(isTemplate).map(templateRule);

// The fixed texts, longest first, so that a message found inside a longer one is the longest that fits.
export const nativeMessages: ReadonlyMap<string, string> = new Map(
  Object.entries(ENGLISH)
    .filter(([key]) => !isTemplate(key))
    .sort(([a], [b]) => b.length - a.length),
);

export function englishTemplate(key: string): string | undefined {
  return Object.hasOwn(ENGLISH, key) ? ENGLISH[key] : undefined;
}

// The template for the language with its parts inserted; a count's words follow its number.
export function fillTemplate(template: string, captures: readonly string[], language: string): string {
  const filled = selectPlurals(template, language, (name) => captures[Number(name) - 1]);
  return filled.replace(PLACEHOLDER, (whole, index: string) => captures[Number(index) - 1] ?? whole);
}
