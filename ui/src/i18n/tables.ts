// The per-language translation tables: a map from the whole Chinese text of a pair, exactly as the
// pair has it, to the language's text. An empty value counts as missing.
//
// Set A ("zh-tw", "ru", "ja", "ko", "es", "fr", "de", "pt", "it", "tr") shares one key set; set B
// ("ar", "nl", "sv", "no", "da", "el", "fa", "az") has the same keys and further texts that set A
// takes from the fallback table or shows in English. Texts used only by the agent page and the
// login code's password check have no entry anywhere.
//
// The rows below are the ones whose wording is fixed: a Chinese text has one translation per
// language wherever the page uses it, rendered in the sense of the English text ("已连接" is the
// connected stage title "Protected"), and Traditional Chinese uses Taiwanese wording rather than
// a character conversion. The screens' other texts are added as the screens land.

export const SET_A = ['zh-tw', 'ru', 'ja', 'ko', 'es', 'fr', 'de', 'pt', 'it', 'tr'] as const;
export const SET_B = ['ar', 'nl', 'sv', 'no', 'da', 'el', 'fa', 'az'] as const;

type Table = Readonly<Record<string, string>>;

// The product name is the same text in every table.
const PRODUCT = { KAVRO: 'KAVRO' } as const;

const TABLES: Readonly<Record<string, Table>> = {
  'zh-tw': {
    ...PRODUCT,
    已连接: '已連線',
    连接: '連線',
    '连接已恢复。': '連線已恢復。',
    超时: '逾時',
    智能分流: '智慧分流',
    '网络变化后连接已恢复。': '網路變更後連線已恢復。',
  },
  ru: { ...PRODUCT, 已连接: 'Защищено', 连接: 'VPN' },
  ja: { ...PRODUCT, 已连接: '保護中', 连接: '接続' },
  ko: { ...PRODUCT },
  es: { ...PRODUCT },
  fr: { ...PRODUCT, 已连接: 'Protégé', 连接: 'Connexion' },
  de: { ...PRODUCT, 已连接: 'Geschützt', 连接: 'Verbinden' },
  pt: { ...PRODUCT },
  it: { ...PRODUCT },
  tr: { ...PRODUCT },
  ar: { ...PRODUCT, 已连接: 'محمي', 关闭KAVRO: 'إغلاق KAVRO', 当前登录密码: 'كلمة المرور الحالية' },
  nl: { ...PRODUCT, 关闭KAVRO: 'KAVRO sluiten', 当前登录密码: 'Huidig wachtwoord' },
  sv: { ...PRODUCT },
  no: { ...PRODUCT },
  da: { ...PRODUCT },
  el: { ...PRODUCT },
  fa: { ...PRODUCT },
  az: { ...PRODUCT },
};

export const translationTables: ReadonlyMap<string, ReadonlyMap<string, string>> = new Map(
  Object.entries(TABLES).map(([code, table]) => [code, new Map(Object.entries(table))]),
);
