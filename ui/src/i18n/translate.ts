// The one lookup every visible text goes through: a (Chinese, English) pair and the language.
import { isolateLeftToRight } from './bidi';
import { fallbackTranslations } from './fallback';
import { englishTemplate, fillTemplate, nativeMessages, templateRules } from './native';
import { isRightToLeft } from './languages';
import { displayNodeName } from './nodeNames';
import { patternRules, type CaptureKind } from './patterns';
import { selectPlurals } from './plural';
import { translationTables } from './tables';

function insertCapture(kind: CaptureKind, value: string, language: string): string {
  return kind === 'node' ? displayNodeName(value, language) : value;
}

// The template of a language for a template key: its table's, or the English one for "en".
function templateFor(language: string, key: string): string | undefined {
  if (language === 'en') return englishTemplate(key);
  return translationTables.get(language)?.get(key) || undefined;
}

// The first rule whose expression matches the whole text, with its template for the language; none
// when no rule matches or the matching rule has no template for the language. After the ordered
// pattern rules come the templates kept in the language tables.
export function translateByPattern(language: string, chinese: string): string | null {
  for (const rule of patternRules) {
    const match = rule.pattern.exec(chinese);
    if (!match) continue;
    if (!Object.hasOwn(rule.templates, language)) return null;
    const template = selectPlurals(rule.templates[language], language, (name) => match[Number(name)]);
    return template.replace(/\{(\d)\}/g, (whole, index: string) => {
      const i = Number(index);
      const value = match[i];
      return value === undefined ? whole : insertCapture(rule.captures[i - 1] ?? 'plain', value, language);
    });
  }
  if (language === 'en' || language === 'zh') return null;
  for (const rule of templateRules) {
    const match = rule.whole.exec(chinese);
    if (!match) continue;
    const template = templateFor(language, rule.key);
    return template ? fillTemplate(template, match.slice(1), language) : null;
  }
  return null;
}

// The layers below English: the language's table, the fallback table, the pattern rules. None when
// none of them has the text, so that callers (and the coverage test) can tell.
export function lookup(language: string, chinese: string): string | null {
  const own = translationTables.get(language)?.get(chinese);
  if (own) return own;
  const fallback = fallbackTranslations.get(chinese)?.get(language);
  if (fallback) return fallback;
  return translateByPattern(language, chinese);
}

// Simplified Chinese shows the Chinese text and English the English one; every other language
// looks in its table, the fallback table and the pattern rules, and shows English last.
// In Arabic and Persian the left-to-right parts of the result are isolated (see bidi.ts).
export function translate(language: string, chinese: string, english: string): string {
  if (language === 'zh') return chinese;
  if (language === 'en') return english;
  const shown = (chinese === '' ? null : lookup(language, chinese)) ?? (english !== '' ? english : chinese);
  return isRightToLeft(language) ? isolateLeftToRight(shown) : shown;
}

export type Translate = (chinese: string, english: string) => string;

// `translate` bound to one language, as a screen uses it while rendering.
export function translatorFor(language: string): Translate {
  return (chinese, english) => translate(language, chinese, english);
}

const HAS_CHINESE = /[\u3400-\u9fff]/;

function localizeTemplate(language: string, key: string, captures: readonly string[]): string | null {
  const template = templateFor(language, key) ?? englishTemplate(key);
  // A capture may itself be a fixed message ("所选线路" as the server of a route test).
  const shown = captures.map((c) => (HAS_CHINESE.test(c) ? localizeChinese(language, c) : c));
  return template ? fillTemplate(template, shown, language) : null;
}

// A message the native side (or a Chinese-only fall-back of the page) produced, shown in the
// language: the whole text when it is one known message, else every known message inside it
// (error texts are joined to details and to the page's own sentences). Unknown Chinese stays.
export function localizeMessage(language: string, text: string): string {
  if (!text) return text;
  if (NETWORK_FAILURES.test(text)) return localizeMessage(language, REQUEST_FAILED);
  if (language === 'zh') return text;
  const shown = HAS_CHINESE.test(text) ? localizeChinese(language, text) : text;
  return isRightToLeft(language) ? isolateLeftToRight(shown) : shown;
}

// What the webview says when a request never reached the service: shown as the page's own
// "request failed" text rather than in the browser's English.
const NETWORK_FAILURES = /^(Failed to fetch|NetworkError when attempting to fetch resource\.|Load failed|Network request failed)$/;
const REQUEST_FAILED = '请求失败，请稍后重试。';

function localizeChinese(language: string, text: string): string {
  const english = nativeMessages.get(text);
  if (english !== undefined) return translate(language, text, english);
  for (const rule of templateRules) {
    const match = rule.whole.exec(text);
    if (match) {
      const shown = localizeTemplate(language, rule.key, match.slice(1));
      if (shown !== null) return shown;
    }
  }
  let out = text;
  for (const [chinese, english] of nativeMessages) {
    if (out.includes(chinese)) out = out.split(chinese).join(translate(language, chinese, english));
  }
  for (const rule of templateRules) {
    out = out.replace(rule.inside, (whole, ...groups: unknown[]) => {
      const captures = groups.filter((g): g is string => typeof g === 'string').slice(0, rule.key.match(/\{\d\}/g)?.length ?? 0);
      return localizeTemplate(language, rule.key, captures) ?? whole;
    });
  }
  return out;
}
