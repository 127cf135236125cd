// Display form of server names: flags, protocol words and padded numbers are removed, place words
// are shown in the page's language.

import { isolateLeftToRight } from './bidi';
import { isRightToLeft } from './languages';

type PlaceRule = readonly [pattern: RegExp, replacement: string];

// Rule 1 of every list (the United States with a number) stands before the plain country word.
const rules = (usWithNumber: string, pairs: ReadonlyArray<readonly [string, string]>): PlaceRule[] => [
  [/美国\s*(\d+)/g, `${usWithNumber} $1`],
  ...pairs.map(([word, text]): PlaceRule => [new RegExp(word, 'g'), text.replace(/\$/g, '$$$$')]),
];

// The Chinese words in the order of the English and Traditional Chinese lists. Longer words come
// before the words they contain ("沙特阿拉伯" before "沙特", "印度尼西亚" before "印度").
const LONG_LIST_WORDS = [
  '美国', '俄亥俄', '洛杉矶', '纽约', '日本', '东京', '新加坡', '英国', '伦敦', '德国', '法兰克福', '香港', '韩国',
  '首尔', '台湾', '台北', '法国', '巴黎', '荷兰', '瑞士', '瑞典', '挪威', '丹麦', '芬兰', '西班牙', '葡萄牙',
  '意大利', '希腊', '俄罗斯', '莫斯科', '土耳其', '阿联酋', '迪拜', '沙特阿拉伯', '沙特', '以色列', '伊拉克',
  '哈萨克斯坦', '阿塞拜疆', '加拿大', '墨西哥', '巴西', '阿根廷', '智利', '哥伦比亚', '澳大利亚', '悉尼', '越南',
  '印度尼西亚', '马来西亚', '泰国', '菲律宾', '柬埔寨', '孟加拉', '巴基斯坦', '缅甸', '印度', '埃及', '摩洛哥',
  '南非', '原生', '家宽', '节点', '高速',
] as const;

const ENGLISH_WORDS = [
  'US', 'Ohio', 'Los Angeles', 'New York', 'Japan', 'Tokyo', 'Singapore', 'UK', 'London', 'Germany', 'Frankfurt',
  'Hong Kong', 'South Korea', 'Seoul', 'Taiwan', 'Taipei', 'France', 'Paris', 'Netherlands', 'Switzerland', 'Sweden',
  'Norway', 'Denmark', 'Finland', 'Spain', 'Portugal', 'Italy', 'Greece', 'Russia', 'Moscow', 'Turkey', 'UAE', 'Dubai',
  'Saudi Arabia', 'Saudi Arabia', 'Israel', 'Iraq', 'Kazakhstan', 'Azerbaijan', 'Canada', 'Mexico', 'Brazil',
  'Argentina', 'Chile', 'Colombia', 'Australia', 'Sydney', 'Vietnam', 'Indonesia', 'Malaysia', 'Thailand',
  'Philippines', 'Cambodia', 'Bangladesh', 'Pakistan', 'Myanmar', 'India', 'Egypt', 'Morocco', 'South Africa',
  'Native', 'Residential', 'Route', 'High Speed',
] as const;

const TRADITIONAL_WORDS = [
  '美國', '俄亥俄', '洛杉磯', '紐約', '日本', '東京', '新加坡', '英國', '倫敦', '德國', '法蘭克福', '香港', '韓國',
  '首爾', '台灣', '台北', '法國', '巴黎', '荷蘭', '瑞士', '瑞典', '挪威', '丹麥', '芬蘭', '西班牙', '葡萄牙',
  '義大利', '希臘', '俄羅斯', '莫斯科', '土耳其', '阿聯酋', '杜拜', '沙烏地阿拉伯', '沙烏地', '以色列', '伊拉克',
  '哈薩克', '亞塞拜然', '加拿大', '墨西哥', '巴西', '阿根廷', '智利', '哥倫比亞', '澳洲', '雪梨', '越南', '印尼',
  '馬來西亞', '泰國', '菲律賓', '柬埔寨', '孟加拉', '巴基斯坦', '緬甸', '印度', '埃及', '摩洛哥', '南非', '原生',
  '家寬', '節點', '高速',
] as const;

// The short lists: the United States (with a number, then alone) and thirteen more words.
const SHORT_LIST_WORDS = [
  '美国', '俄亥俄', '洛杉矶', '纽约', '日本', '东京', '新加坡', '英国', '伦敦', '德国', '法兰克福', '香港', '韩国', '高速',
] as const;

const zip = (words: readonly string[], texts: readonly string[]) => words.map((w, i) => [w, texts[i]] as const);
const shortList = (...texts: string[]) => rules(texts[0], zip(SHORT_LIST_WORDS, texts));

const ENGLISH_RULES = rules('US', zip(LONG_LIST_WORDS, ENGLISH_WORDS));

export const placeNameRules: Readonly<Record<string, readonly PlaceRule[]>> = {
  en: ENGLISH_RULES,
  'zh-tw': rules('美國', zip(LONG_LIST_WORDS, TRADITIONAL_WORDS)),
  fr: shortList('États-Unis', 'Ohio', 'Los Angeles', 'New York', 'Japon', 'Tokyo', 'Singapour', 'Royaume-Uni', 'Londres', 'Allemagne', 'Francfort', 'Hong Kong', 'Corée du Sud', 'Haut débit'),
  ja: shortList('米国', 'オハイオ', 'ロサンゼルス', 'ニューヨーク', '日本', '東京', 'シンガポール', '英国', 'ロンドン', 'ドイツ', 'フランクフルト', '香港', '韓国', '高速'),
  ar: shortList('الولايات المتحدة', 'أوهايو', 'لوس أنجلوس', 'نيويورك', 'اليابان', 'طوكيو', 'سنغافورة', 'المملكة المتحدة', 'لندن', 'ألمانيا', 'فرانكفورت', 'هونغ كونغ', 'كوريا الجنوبية', 'عالي السرعة'),
  ru: shortList('США', 'Огайо', 'Лос-Анджелес', 'Нью-Йорк', 'Япония', 'Токио', 'Сингапур', 'Великобритания', 'Лондон', 'Германия', 'Франкфурт', 'Гонконг', 'Южная Корея', 'Скоростной'),
  de: shortList('USA', 'Ohio', 'Los Angeles', 'New York', 'Japan', 'Tokio', 'Singapur', 'Großbritannien', 'London', 'Deutschland', 'Frankfurt', 'Hongkong', 'Südkorea', 'Highspeed'),
  nl: shortList('VS', 'Ohio', 'Los Angeles', 'New York', 'Japan', 'Tokio', 'Singapore', 'VK', 'Londen', 'Duitsland', 'Frankfurt', 'Hongkong', 'Zuid-Korea', 'Hoge snelheid'),
  tr: shortList('ABD', 'Ohio', 'Los Angeles', 'New York', 'Japonya', 'Tokyo', 'Singapur', 'Birleşik Krallık', 'Londra', 'Almanya', 'Frankfurt', 'Hong Kong', 'Güney Kore', 'Yüksek Hız'),
  ko: shortList('미국', '오하이오', '로스앤젤레스', '뉴욕', '일본', '도쿄', '싱가포르', '영국', '런던', '독일', '프랑크푸르트', '홍콩', '한국', '고속'),
  es: shortList('EE. UU.', 'Ohio', 'Los Ángeles', 'Nueva York', 'Japón', 'Tokio', 'Singapur', 'Reino Unido', 'Londres', 'Alemania', 'Fráncfort', 'Hong Kong', 'Corea del Sur', 'Alta velocidad'),
  pt: shortList('EUA', 'Ohio', 'Los Angeles', 'Nova York', 'Japão', 'Tóquio', 'Singapura', 'Reino Unido', 'Londres', 'Alemanha', 'Frankfurt', 'Hong Kong', 'Coreia do Sul', 'Alta velocidade'),
  it: shortList('USA', 'Ohio', 'Los Angeles', 'New York', 'Giappone', 'Tokyo', 'Singapore', 'Regno Unito', 'Londra', 'Germania', 'Francoforte', 'Hong Kong', 'Corea del Sud', 'Alta velocità'),
  sv: shortList('USA', 'Ohio', 'Los Angeles', 'New York', 'Japan', 'Tokyo', 'Singapore', 'Storbritannien', 'London', 'Tyskland', 'Frankfurt', 'Hongkong', 'Sydkorea', 'Höghastighet'),
  no: shortList('USA', 'Ohio', 'Los Angeles', 'New York', 'Japan', 'Tokyo', 'Singapore', 'Storbritannia', 'London', 'Tyskland', 'Frankfurt', 'Hongkong', 'Sør-Korea', 'Høyhastighet'),
  da: shortList('USA', 'Ohio', 'Los Angeles', 'New York', 'Japan', 'Tokyo', 'Singapore', 'Storbritannien', 'London', 'Tyskland', 'Frankfurt', 'Hongkong', 'Sydkorea', 'Højhastighed'),
  el: shortList('ΗΠΑ', 'Οχάιο', 'Λος Άντζελες', 'Νέα Υόρκη', 'Ιαπωνία', 'Τόκιο', 'Σιγκαπούρη', 'Ηνωμένο Βασίλειο', 'Λονδίνο', 'Γερμανία', 'Φρανκφούρτη', 'Χονγκ Κονγκ', 'Νότια Κορέα', 'Υψηλή ταχύτητα'),
  fa: shortList('آمریکا', 'اوهایو', 'لس‌آنجلس', 'نیویورک', 'ژاپن', 'توکیو', 'سنگاپور', 'بریتانیا', 'لندن', 'آلمان', 'فرانکفورت', 'هنگ کنگ', 'کره جنوبی', 'پرسرعت'),
  az: shortList('ABŞ', 'Ohayo', 'Los-Anceles', 'Nyu-York', 'Yaponiya', 'Tokio', 'Sinqapur', 'Böyük Britaniya', 'London', 'Almaniya', 'Frankfurt', 'Honkonq', 'Cənubi Koreya', 'Yüksək sürət'),
};

// Languages that keep the Chinese place words their own list lacks instead of taking English ones.
const NO_ENGLISH_PASS = new Set(['zh-tw', 'en', 'ja']);

const FLAG = /[\u{1F1E6}-\u{1F1FF}]{2}/gu;
const NUMBERED_COUNTRY = /^(美国|日本|韩国|新加坡|香港|台湾|澳大利亚|澳洲|英国|德国|法国)\s*\d+\s*[-·]\s*/;
const PROTOCOL_WORD =
  /[\s\-·_|/()（）]+(?:hy2|hysteria(?:\s*2)?|vless|vmess|trojan|anytls|tuic|shadowsocks|ss|ssr|reality|vision|xtls|edis)(?![A-Za-z0-9_])/giu;
const PADDED_NUMBER = /(?<![A-Za-z0-9_])0+(\d{1,2})(?![A-Za-z0-9_])/g;

// The name as every language starts from it; Simplified Chinese shows exactly this.
export function normalizeNodeName(name: unknown): string {
  let text = typeof name === 'string' ? name : name == null ? '' : String(name);
  text = text.replace(FLAG, '');
  text = text.replace(NUMBERED_COUNTRY, '$1-');
  text = text.replace(PROTOCOL_WORD, '');
  text = text.replace(PADDED_NUMBER, '$1');
  return text.replace(/\s+/g, ' ').trim();
}

function applyRules(text: string, list: readonly PlaceRule[] | undefined): string {
  if (!list) return text;
  for (const [pattern, replacement] of list) text = text.replace(pattern, replacement);
  return text;
}

// The separators of the name become " · " before the place words are replaced, so that a place
// word written with a hyphen ("États-Unis", "Нью-Йорк") keeps it.
// In Arabic and Persian the name's left-to-right parts are isolated (see bidi.ts).
export function displayNodeName(name: unknown, language: string): string {
  const normalized = normalizeNodeName(name);
  if (language === 'zh') return normalized;
  let text = normalized.replace(/-/g, ' · ');
  text = applyRules(text, Object.hasOwn(placeNameRules, language) ? placeNameRules[language] : undefined);
  if (!NO_ENGLISH_PASS.has(language)) text = applyRules(text, ENGLISH_RULES);
  return isRightToLeft(language) ? isolateLeftToRight(text) : text;
}
