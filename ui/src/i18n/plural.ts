// Counts inside texts. A text whose words change with a number carries one form per plural
// category of its language, written in the plural part of the ICU message syntax:
//
//   "{1, plural, one {# Route importiert} other {# Routen importiert}}"
//
// "{1}" (or a name, "{n}") is the placeholder that holds the number; the categories are those of
// the Unicode plural rules (zero, one, two, few, many, other), chosen by the platform's
// Intl.PluralRules for the language; an exact value ("=0 {…}") wins over the categories; "#"
// inside a form stands for the number as it was given. A language whose words do not change
// with the number writes the plain text ("{1} hat içe aktarıldı").
//
// Apostrophes are ordinary characters here (French and Italian texts are full of them), unlike
// in full ICU messages, where they quote.
import { languageEntry } from './languages';

export type PluralCategory = 'zero' | 'one' | 'two' | 'few' | 'many' | 'other';

const rulesByLocale = new Map<string, Intl.PluralRules>();

function rulesFor(language: string): Intl.PluralRules {
  const locale = languageEntry(language).bcp47;
  let rules = rulesByLocale.get(locale);
  if (!rules) {
    rules = new Intl.PluralRules(locale);
    rulesByLocale.set(locale, rules);
  }
  return rules;
}

export function pluralCategory(language: string, n: number): PluralCategory {
  return rulesFor(language).select(n) as PluralCategory;
}

// The categories the language's rules can give for a whole number, "other" among them.
export function pluralCategories(language: string): PluralCategory[] {
  return rulesFor(language).resolvedOptions().pluralCategories as PluralCategory[];
}

export interface PluralBlock {
  // The placeholder's name: "1", "2", "n".
  name: string;
  // The selectors in the order written: categories and exact values ("=0").
  selectors: string[];
  forms: string[];
  start: number;
  end: number;
}

const BLOCK_HEAD = /\{(\w+)\s*,\s*plural\s*,/y;
const SELECTOR = /\s*(=\d+|zero|one|two|few|many|other)\s*\{/y;

// The end (exclusive) of the brace group that opens at `open`, or -1 when it is not closed.
function closing(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i += 1) {
    if (text[i] === '{') depth += 1;
    else if (text[i] === '}') {
      depth -= 1;
      if (depth === 0) return i + 1;
    }
  }
  return -1;
}

function blockAt(text: string, start: number): PluralBlock | null {
  BLOCK_HEAD.lastIndex = start;
  const head = BLOCK_HEAD.exec(text);
  if (!head) return null;
  const block: PluralBlock = { name: head[1], selectors: [], forms: [], start, end: -1 };
  let at = BLOCK_HEAD.lastIndex;
  for (;;) {
    SELECTOR.lastIndex = at;
    const selector = SELECTOR.exec(text);
    if (!selector) break;
    const open = SELECTOR.lastIndex - 1;
    const end = closing(text, open);
    if (end < 0) return null;
    block.selectors.push(selector[1]);
    block.forms.push(text.slice(open + 1, end - 1));
    at = end;
  }
  while (/\s/.test(text[at] ?? '')) at += 1;
  if (text[at] !== '}' || block.selectors.length === 0) return null;
  block.end = at + 1;
  return block;
}

// The plural blocks of a template, outermost first, in text order.
export function pluralBlocks(template: string): PluralBlock[] {
  const blocks: PluralBlock[] = [];
  for (let i = template.indexOf('{'); i >= 0; ) {
    const block = blockAt(template, i);
    if (block) blocks.push(block);
    i = template.indexOf('{', block ? block.end : i + 1);
  }
  return blocks;
}

function chooseForm(block: PluralBlock, language: string, value: string): string {
  const n = Number(value);
  const exact = block.selectors.indexOf(`=${value}`);
  if (exact >= 0) return block.forms[exact];
  const category = Number.isFinite(n) ? pluralCategory(language, n) : 'other';
  const own = block.selectors.indexOf(category);
  if (own >= 0) return block.forms[own];
  const other = block.selectors.indexOf('other');
  return other >= 0 ? block.forms[other] : block.forms[block.selectors.length - 1];
}

// The template with each plural block replaced by its form for the number that `valueOf` gives for
// the block's placeholder; a block whose placeholder has no value is left as it stands. Other
// placeholders stay for the caller to fill.
export function selectPlurals(template: string, language: string, valueOf: (name: string) => string | undefined): string {
  if (!template.includes('plural')) return template;
  let out = '';
  let last = 0;
  for (const block of pluralBlocks(template)) {
    const value = valueOf(block.name);
    if (value === undefined) continue;
    const form = chooseForm(block, language, value).replace(/#/g, value);
    out += template.slice(last, block.start) + selectPlurals(form, language, valueOf);
    last = block.end;
  }
  return out + template.slice(last);
}

// A message with named placeholders ("{n}", "{limit}") and plural blocks over them, filled with
// the values: for the page's own English texts, which no table holds.
export function formatMessage(template: string, language: string, values: Readonly<Record<string, string | number>>): string {
  const valueOf = (name: string) => (Object.hasOwn(values, name) ? String(values[name]) : undefined);
  return selectPlurals(template, language, valueOf).replace(/\{(\w+)\}/g, (whole, name: string) => valueOf(name) ?? whole);
}

// The English word for a count, for the page's own English texts written inline.
export function englishPlural(n: number, one: string, other: string): string {
  return pluralCategory('en', n) === 'one' ? one : other;
}
