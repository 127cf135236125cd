// The per-language translation tables: a map from the whole Chinese text of a pair, exactly as the
// pair has it, to the language's text. An empty value counts as missing. Each language's table is
// a data file of its own (locales/<code>.json), so that translators work on data, not code.
//
// Set A ("zh-tw", "ru", "ja", "ko", "es", "fr", "de", "pt", "it", "tr") shares one key set and takes
// the close dialog's and the sign-in form's texts from the fallback table; set B ("ar", "nl", "sv",
// "no", "da", "el", "fa", "az") carries those texts in its own tables. Texts used only by the agent
// page and the login code's password check have no entry anywhere.
//
// A key holding "{1}", "{2}" is the template of a text with variable parts (see templateRules):
// the value is that language's template. The native side's messages are keys as well, so that the
// page can show them in every language (see nativeMessages).
//
// A Chinese text has one translation per language wherever the page uses it, rendered in the sense
// of the English text ("已连接" is the connected stage title "Protected"), and Traditional Chinese
// uses Taiwanese wording rather than a character conversion.
import ar from './locales/ar.json';
import az from './locales/az.json';
import da from './locales/da.json';
import de from './locales/de.json';
import el from './locales/el.json';
import es from './locales/es.json';
import fa from './locales/fa.json';
import fr from './locales/fr.json';
import it from './locales/it.json';
import ja from './locales/ja.json';
import ko from './locales/ko.json';
import nl from './locales/nl.json';
import no from './locales/no.json';
import pt from './locales/pt.json';
import ru from './locales/ru.json';
import sv from './locales/sv.json';
import tr from './locales/tr.json';
import zhTw from './locales/zh-tw.json';

export const SET_A = ['zh-tw', 'ru', 'ja', 'ko', 'es', 'fr', 'de', 'pt', 'it', 'tr'] as const;
export const SET_B = ['ar', 'nl', 'sv', 'no', 'da', 'el', 'fa', 'az'] as const;

type Table = Readonly<Record<string, string>>;

const TABLES: Readonly<Record<string, Table>> = {
  'zh-tw': zhTw,
  ru,
  ja,
  ko,
  es,
  fr,
  de,
  pt,
  it,
  tr,
  ar,
  nl,
  sv,
  no,
  da,
  el,
  fa,
  az,
};

export const translationTables: ReadonlyMap<string, ReadonlyMap<string, string>> = new Map(
  Object.entries(TABLES).map(([code, table]) => [code, new Map(Object.entries(table))]),
);
