// The one lookup every visible text goes through: a (Chinese, English) pair and the language.
import { fallbackTranslations } from './fallback';
import { formatDays } from './format';
import { displayNodeName } from './nodeNames';
import { patternRules, type CaptureKind } from './patterns';
import { translationTables } from './tables';

function insertCapture(kind: CaptureKind, value: string, language: string): string {
  if (kind === 'node') return displayNodeName(value, language);
  if (kind === 'days' && (language === 'ar' || language === 'ru')) return formatDays(Number(value), language);
  return value;
}

// The first rule whose expression matches the whole text, with its template for the language; none
// when no rule matches or the matching rule has no template for the language.
export function translateByPattern(language: string, chinese: string): string | null {
  for (const rule of patternRules) {
    const match = rule.pattern.exec(chinese);
    if (!match) continue;
    if (!Object.hasOwn(rule.templates, language)) return null;
    return rule.templates[language].replace(/\{(\d)\}/g, (whole, index: string) => {
      const i = Number(index);
      const value = match[i];
      return value === undefined ? whole : insertCapture(rule.captures[i - 1] ?? 'plain', value, language);
    });
  }
  return null;
}

// Simplified Chinese shows the Chinese text and English the English one; every other language
// looks in its table, the fallback table and the pattern rules, and shows English last.
export function translate(language: string, chinese: string, english: string): string {
  if (language === 'zh') return chinese;
  if (language === 'en' || chinese === '') return english;
  const own = translationTables.get(language)?.get(chinese);
  if (own) return own;
  const fallback = fallbackTranslations.get(chinese)?.get(language);
  if (fallback) return fallback;
  const patterned = translateByPattern(language, chinese);
  if (patterned !== null) return patterned;
  return english !== '' ? english : chinese;
}

export type Translate = (chinese: string, english: string) => string;

// `translate` bound to one language, as a screen uses it while rendering.
export function translatorFor(language: string): Translate {
  return (chinese, english) => translate(language, chinese, english);
}
