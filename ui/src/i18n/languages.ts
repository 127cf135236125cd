// The page's twenty languages, the choice of the language at start-up and what a change of
// language does to the document.

export type LanguageCode =
  | 'en'
  | 'zh'
  | 'zh-tw'
  | 'ar'
  | 'ru'
  | 'de'
  | 'fr'
  | 'nl'
  | 'tr'
  | 'ja'
  | 'ko'
  | 'es'
  | 'pt'
  | 'it'
  | 'sv'
  | 'no'
  | 'da'
  | 'el'
  | 'fa'
  | 'az';

export interface UiLanguage {
  code: LanguageCode;
  // The language's own name (language menu, settings select).
  label: string;
  // The title bar's language button.
  short: string;
  // The root element's lang attribute.
  htmlLang: string;
  // Locale of dates and times.
  bcp47: string;
  // `locale` of the checkout and QR-payment requests.
  stripeLocale: string;
}

const row = (code: LanguageCode, label: string, short: string, htmlLang: string, bcp47: string, stripeLocale: string) =>
  Object.freeze({ code, label, short, htmlLang, bcp47, stripeLocale });

export const UI_LANGUAGES: readonly UiLanguage[] = Object.freeze([
  row('en', 'English', 'EN', 'en', 'en-US', 'en'),
  row('zh', '简体中文', '简中', 'zh-CN', 'zh-CN', 'zh'),
  row('zh-tw', '繁體中文', '繁中', 'zh-Hant', 'zh-TW', 'zh-TW'),
  row('ar', 'العربية', 'AR', 'ar', 'ar-AE', 'ar'),
  row('ru', 'Русский', 'RU', 'ru', 'ru-RU', 'ru'),
  row('de', 'Deutsch', 'DE', 'de', 'de-DE', 'de'),
  row('fr', 'Français', 'FR', 'fr', 'fr-FR', 'fr'),
  row('nl', 'Nederlands', 'NL', 'nl', 'nl-NL', 'nl'),
  row('tr', 'Türkçe', 'TR', 'tr', 'tr-TR', 'tr'),
  row('ja', '日本語', 'JA', 'ja', 'ja-JP', 'ja'),
  row('ko', '한국어', 'KO', 'ko', 'ko-KR', 'ko'),
  row('es', 'Español', 'ES', 'es', 'es-ES', 'es'),
  row('pt', 'Português', 'PT', 'pt', 'pt-BR', 'pt'),
  row('it', 'Italiano', 'IT', 'it', 'it-IT', 'it'),
  row('sv', 'Svenska', 'SV', 'sv', 'sv-SE', 'sv'),
  row('no', 'Norsk', 'NO', 'nb', 'nb-NO', 'nb'),
  row('da', 'Dansk', 'DA', 'da', 'da-DK', 'da'),
  row('el', 'Ελληνικά', 'EL', 'el', 'el-GR', 'el'),
  row('fa', 'فارسی', 'FA', 'fa', 'fa-IR', 'fa'),
  row('az', 'Azərbaycan', 'AZ', 'az', 'az-AZ', 'az'),
]);

const BY_CODE = new Map<string, UiLanguage>(UI_LANGUAGES.map((l) => [l.code, l]));
const ENGLISH = BY_CODE.get('en') as UiLanguage;

export const LANGUAGE_STORAGE_KEY = 'tiko.language';
export const LEGACY_LANGUAGE_STORAGE_KEY = 'kavro.language';

export function isSupportedLanguage(code: unknown): code is LanguageCode {
  return typeof code === 'string' && code !== '' && BY_CODE.has(code);
}

// The record of a code; the English record for a code the table lacks, so that the lang
// attribute, the short label and the locales never go missing.
export function languageEntry(code: string | null | undefined): UiLanguage {
  return (code && BY_CODE.get(code)) || ENGLISH;
}

export function isRightToLeft(code: string): boolean {
  return code === 'ar' || code === 'fa';
}

// Every language but Simplified Chinese is shown USD amounts and offered the card first.
export function usesOverseasPricing(code: string): boolean {
  return code !== 'zh';
}

// Tried in this order after the Chinese and Norwegian forms; a candidate matches a code it equals
// or begins with followed by "-".
const PLAIN_CODES = ['ar', 'ru', 'ja', 'ko', 'es', 'fr', 'de', 'pt', 'it', 'tr', 'nl', 'sv', 'da', 'el', 'fa', 'az', 'en'] as const;

function candidateLanguage(candidate: string): LanguageCode | null {
  const c = candidate.toLowerCase();
  if (c.startsWith('zh-tw') || c.startsWith('zh-hk') || c.startsWith('zh-mo') || c.includes('hant')) return 'zh-tw';
  if (c.startsWith('zh')) return 'zh';
  if (c.startsWith('nb') || c.startsWith('nn') || c.startsWith('no')) return 'no';
  for (const code of PLAIN_CODES) if (c === code || c.startsWith(`${code}-`)) return code;
  return null;
}

export interface BrowserLanguages {
  languages?: readonly string[] | null;
  language?: string | null;
}

function defaultNavigator(): BrowserLanguages {
  return typeof navigator === 'undefined' ? {} : navigator;
}

// The first of the browser's preferred languages (then its primary one) that maps to a code.
export function browserLanguage(nav: BrowserLanguages = defaultNavigator()): LanguageCode | null {
  const candidates = [...(nav.languages ?? []), nav.language ?? ''];
  for (const candidate of candidates) {
    if (typeof candidate !== 'string' || candidate === '') continue;
    const code = candidateLanguage(candidate);
    if (code) return code;
  }
  return null;
}

export interface ReadableStorage {
  getItem(key: string): string | null;
}

function read(storage: ReadableStorage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function defaultStorage(): ReadableStorage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

// The stored language, else the browser's, else English. The legacy key is read only when the
// current one is absent or empty: an unknown stored code is not replaced by the legacy one.
export function initialLanguage(
  storage: ReadableStorage | undefined = defaultStorage(),
  nav: BrowserLanguages = defaultNavigator(),
): LanguageCode {
  let stored = read(storage, LANGUAGE_STORAGE_KEY);
  if (stored === null || stored === '') stored = read(storage, LEGACY_LANGUAGE_STORAGE_KEY);
  const value = (stored ?? '').trim().toLowerCase();
  if (isSupportedLanguage(value)) return value;
  return browserLanguage(nav) ?? 'en';
}

// The language menu's order: the current language, the browser's, then the table's order.
export function languageChoiceOrder(current: string, nav: BrowserLanguages = defaultNavigator()): UiLanguage[] {
  const seen = new Set<string>();
  const out: UiLanguage[] = [];
  for (const code of [current, browserLanguage(nav), ...UI_LANGUAGES.map((l) => l.code)]) {
    if (!code || seen.has(code)) continue;
    seen.add(code);
    out.push(languageEntry(code));
  }
  return out;
}

export interface LanguageTargets {
  storage?: { setItem(key: string, value: string): void };
  root?: { setAttribute(name: string, value: string): void };
  document?: { title: string };
  // The bridge's `setTrayLanguage` in the desktop shell; absent elsewhere.
  setTrayLanguage?: (code: string) => Promise<unknown>;
}

// What follows every change of the current language (and the first rendering): the storage keys,
// the root element's attributes, the title, and the tray's labels. Nothing here may fail the page.
export function applyLanguage(code: LanguageCode, targets: LanguageTargets): void {
  const entry = languageEntry(code);
  for (const key of [LANGUAGE_STORAGE_KEY, LEGACY_LANGUAGE_STORAGE_KEY]) {
    try {
      targets.storage?.setItem(key, code);
    } catch {
      // Storage full or disabled: the language still applies to this run.
    }
  }
  targets.root?.setAttribute('lang', entry.htmlLang);
  targets.root?.setAttribute('dir', isRightToLeft(code) ? 'rtl' : 'ltr');
  targets.root?.setAttribute('data-lang', code);
  if (targets.document) targets.document.title = 'KAVRO';
  if (targets.setTrayLanguage) {
    try {
      targets.setTrayLanguage(code).catch(() => {});
    } catch {
      // The tray keeps its previous labels.
    }
  }
}
