import { describe, expect, it } from 'vitest';
import { fallbackTranslations, FALLBACK_LANGUAGES } from './fallback';
import {
  devicePlatformLabel,
  formatDays,
  formatDaysShort,
  formatMonths,
  formatPrice,
  inviteMessage,
  planLabel,
  subscriptionDaysLeft,
  wechatSettlementNote,
} from './format';
import {
  applyLanguage,
  browserLanguage,
  initialLanguage,
  isSupportedLanguage,
  languageChoiceOrder,
  languageEntry,
  UI_LANGUAGES,
  usesOverseasPricing,
} from './languages';
import { displayNodeName, normalizeNodeName } from './nodeNames';
import { patternRules } from './patterns';
import { translate, translateByPattern } from './translate';

const storage = (entries: Record<string, string>) => ({ getItem: (k: string) => entries[k] ?? null });

describe('language table', () => {
  it('holds the twenty languages in table order, Norwegian as "nb" in its locale columns', () => {
    expect(UI_LANGUAGES.map((l) => l.code).join(' ')).toBe(
      'en zh zh-tw ar ru de fr nl tr ja ko es pt it sv no da el fa az',
    );
    expect(languageEntry('no')).toMatchObject({ code: 'no', htmlLang: 'nb', bcp47: 'nb-NO', stripeLocale: 'nb' });
    expect(languageEntry('zh-tw')).toMatchObject({ htmlLang: 'zh-Hant', bcp47: 'zh-TW', stripeLocale: 'zh-TW' });
  });

  it.each([
    ['xx', 'en'],
    ['', 'en'],
    ['constructor', 'en'],
    ['de', 'de'],
  ])('languageEntry(%j) is the record of %j', (code, expected) => {
    expect(languageEntry(code).code).toBe(expected);
  });

  it('knows which codes it supports and which languages pay in dollars', () => {
    expect([isSupportedLanguage('fa'), isSupportedLanguage(''), isSupportedLanguage('ZH'), isSupportedLanguage('toString')]).toEqual([
      true,
      false,
      false,
      false,
    ]);
    expect(UI_LANGUAGES.filter((l) => !usesOverseasPricing(l.code)).map((l) => l.code)).toEqual(['zh']);
  });
});

describe('browser language', () => {
  it.each([
    [['zh-Hant-HK'], 'zh-tw'],
    [['zh-HK'], 'zh-tw'],
    [['zh-MO'], 'zh-tw'],
    [['zh-SG'], 'zh'],
    [['zh'], 'zh'],
    [['nn-NO'], 'no'],
    [['nb'], 'no'],
    [['pt-BR'], 'pt'],
    [['fil', 'en-GB'], 'en'],
    [['fil'], null],
    [['', 'de-AT'], 'de'],
    [['english'], null],
    [['ARAB'], null],
    [['AR-eg'], 'ar'],
  ])('%j gives %j', (languages, expected) => {
    expect(browserLanguage({ languages, language: '' })).toBe(expected);
  });

  it('tries the primary language after the list', () => {
    expect(browserLanguage({ languages: ['fil'], language: 'ko-KR' })).toBe('ko');
    expect(browserLanguage({ languages: null, language: 'sv' })).toBe('sv');
  });
});

describe('initial language', () => {
  const nav = (languages: string[]) => ({ languages, language: '' });
  it.each([
    [{ 'tiko.language': ' ZH-TW' }, ['en'], 'zh-tw'],
    [{ 'tiko.language': 'xx', 'kavro.language': 'de' }, ['fr'], 'fr'],
    [{ 'tiko.language': '', 'kavro.language': 'de' }, ['fr'], 'de'],
    [{ 'kavro.language': 'ja' }, ['fr'], 'ja'],
    [{}, ['fil'], 'en'],
    [{}, ['nn-NO'], 'no'],
  ])('%j with browser %j starts in %j', (entries, languages, expected) => {
    expect(initialLanguage(storage(entries), nav(languages))).toBe(expected);
  });

  it('survives a storage that throws', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
    };
    expect(initialLanguage(broken, nav(['ru']))).toBe('ru');
  });
});

describe('language choice order', () => {
  it('lists the current language, the browser language, then the table', () => {
    const labels = languageChoiceOrder('de', { languages: ['zh-CN'], language: '' }).map((l) => l.label);
    expect(labels).toEqual([
      'Deutsch', '简体中文', 'English', '繁體中文', 'العربية', 'Русский', 'Français', 'Nederlands', 'Türkçe', '日本語',
      '한국어', 'Español', 'Português', 'Italiano', 'Svenska', 'Norsk', 'Dansk', 'Ελληνικά', 'فارسی', 'Azərbaycan',
    ]);
  });

  it('lists every language once', () => {
    const codes = languageChoiceOrder('en', { languages: ['en-US'], language: 'en' }).map((l) => l.code);
    expect(codes).toHaveLength(20);
    expect(new Set(codes).size).toBe(20);
  });
});

describe('change of language', () => {
  function targets() {
    const attributes: Record<string, string> = {};
    const stored: Record<string, string> = {};
    const doc = { title: 'Another title' };
    const tray: string[] = [];
    return {
      attributes,
      stored,
      doc,
      tray,
      value: {
        storage: { setItem: (k: string, v: string) => void (stored[k] = v) },
        root: { setAttribute: (k: string, v: string) => void (attributes[k] = v) },
        document: doc,
        setTrayLanguage: async (code: string) => void tray.push(code),
      },
    };
  }

  it.each([
    ['ar', { lang: 'ar', dir: 'rtl', 'data-lang': 'ar' }],
    ['fa', { lang: 'fa', dir: 'rtl', 'data-lang': 'fa' }],
    ['en', { lang: 'en', dir: 'ltr', 'data-lang': 'en' }],
    ['no', { lang: 'nb', dir: 'ltr', 'data-lang': 'no' }],
  ] as const)('%s sets the root attributes, both keys, the title and the tray', (code, attrs) => {
    const t = targets();
    applyLanguage(code, t.value);
    expect(t.attributes).toEqual(attrs);
    expect(t.stored).toEqual({ 'tiko.language': code, 'kavro.language': code });
    expect(t.doc.title).toBe('KAVRO');
    expect(t.tray).toEqual([code]);
  });

  it('ignores a failing tray and a failing storage', async () => {
    // A rejection left unhandled here would fail the run.
    const t = targets();
    applyLanguage('de', {
      ...t.value,
      storage: {
        setItem: () => {
          throw new Error('quota');
        },
      },
      setTrayLanguage: () => Promise.reject('Command set_tray_language not found'),
    });
    await new Promise((r) => setTimeout(r, 0));
    expect(t.attributes.lang).toBe('de');
  });
});

describe('translate', () => {
  it.each([
    // language, Chinese, English, shown
    ['zh', '', 'Not empty', ''],
    ['zh', '已连接', 'Protected', '已连接'],
    ['en', '已连接', 'Protected', 'Protected'],
    ['fr', '', 'English only', 'English only'],
    ['ru', '已连接', 'Protected', 'Защищено'],
    ['ru', '已连接', 'CONNECTED', 'Защищено'],
    ['ja', '已连接', 'Protected', '保護中'],
    ['ar', '已连接', 'Protected', 'محمي'],
    ['zh-tw', '连接', 'Connect', '連線'],
    ['ru', '连接', 'Connect', 'VPN'],
    ['ko', '连接', 'Connect', '연결'],
    ['zh-tw', '超时', 'Timeout', '逾時'],
    ['zh-tw', '网络变化后连接已恢复。', 'Connection restored after a network change.', '網路變更後連線已恢復。'],
    ['el', 'KAVRO', 'KAVRO', 'KAVRO'],
    // the fallback table for set A, the language's own table for set B
    ['ru', '关闭KAVRO', 'Close KAVRO', 'Закрыть KAVRO'],
    ['ar', '关闭KAVRO', 'Close KAVRO', 'إغلاق \u2068KAVRO\u2069'],
    ['sv', '关闭KAVRO', 'Close KAVRO', 'Stäng KAVRO'],
    // set A carries the set B extras too, so that no text of the screens is left in English
    ['de', '当前登录密码', 'Current password', 'Aktuelles Passwort'],
    ['nl', '当前登录密码', 'Current password', 'Huidig wachtwoord'],
    ['zh-tw', '凯沃', 'KAVRO', '凯沃'],
    ['ja', '凯沃', 'KAVRO', 'KAVRO'],
    // pattern rules
    ['ja', '省 20%', 'Save 20%', '20% OFF'],
    ['tr', '省 20%', 'Save 20%', '%20 indirim'],
    ['fr', '省 20%', 'Save 20%', '-20%'],
    ['zh-tw', '合计 ¥198.00', 'Total ¥198.00', '合計 ¥198.00'],
    ['de', '正在切换到 美国3-俄亥俄…', 'Switching to US · Ohio…', 'Wechsle zu USA · Ohio…'],
    ['zh-tw', '切换到 美国3-俄亥俄 失败：超时。 请重新连接。', 'x', '切換至 美國 · 俄亥俄 失敗：超时。 請重新連線。'],
    ['ru', '剩余 21 天 · 支持 3 台设备同时在线', 'x', 'Остался 21 день · до 3 устройств одновременно'],
    ['de', '剩余 21 天 · 享 3 台设备同时在线', 'x', 'Noch 21 Tage · 3 Geräte gleichzeitig'],
    ['ar', '支付已确认，当前会员剩余 11 天！', 'x', 'تم تأكيد الدفع، متبقٍ من العضوية \u206811\u2069 يومًا!'],
    ['zh-tw', '⚡ 并行测速完成，最快节点：🇯🇵 日本 02 | trojan（88 ms）', 'x', '⚡ 最快節點：日本 2（88 ms）'],
    ['es', '$ 的登录会话将立即失效并释放 1 个在线设备名额；若该设备正在连接 VPN，将在下一次心跳校验时自动断开。', 'x', 'La sesión de $ terminará al instante y liberará 1 plaza; si está conectado a la VPN, se desconectará en la próxima comprobación.'],
    // nothing anywhere: English, else the Chinese text
    ['fr', '没有条目的文字', '', '没有条目的文字'],
    ['fr', '没有条目的文字', 'No entry', 'No entry'],
    ['xx', '已连接', 'Protected', 'Protected'],
    ['de', 'constructor', 'Prototype', 'Prototype'],
    // texts with values that no rule serves
    ['de', '运行中 (127.0.0.1:7070) · 2 个授权 Agent · 3 条自定义分流规则', 'Running', 'Running'],
  ])('%s: %j / %j shows %j', (language, chinese, english, shown) => {
    expect(translate(language, chinese, english)).toBe(shown);
  });

  it('applies the first matching rule only when it matches the whole text', () => {
    expect(translateByPattern('ko', '省 20% 以上')).toBeNull();
    expect(translateByPattern('en', '省 20%')).toBeNull();
    expect(translateByPattern('ko', '会员享 5 台设备同时在线')).toBe('멤버십 5대 동시 접속');
    expect(translateByPattern('ko', '会员享 5 台')).toBe('VIP 5대');
  });

  it('has a template for every rule in all eighteen languages', () => {
    expect(patternRules).toHaveLength(26);
    for (const rule of patternRules) {
      expect(Object.keys(rule.templates).sort()).toEqual(
        UI_LANGUAGES.map((l) => l.code).filter((c) => c !== 'zh' && c !== 'en').sort(),
      );
      for (const template of Object.values(rule.templates)) expect(template).toMatch(/\{1[},]/);
    }
  });

  it('has a text for each of the ten languages in every fallback row but the product name', () => {
    expect(fallbackTranslations.size).toBe(63);
    for (const [chinese, texts] of fallbackTranslations) {
      if (chinese === '凯沃') {
        expect([...texts]).toEqual([['zh-tw', '凯沃']]);
        continue;
      }
      expect([...texts.keys()]).toEqual([...FALLBACK_LANGUAGES]);
      for (const text of texts.values()) expect(text.trim()).not.toBe('');
    }
  });
});

describe('server names', () => {
  it.each([
    ['美国3-俄亥俄', { zh: '美国-俄亥俄', en: 'US · Ohio', 'zh-tw': '美國 · 俄亥俄', de: 'USA · Ohio', ja: '米国 · オハイオ', fr: 'États-Unis · Ohio' }],
    ['🇯🇵 日本 02 | trojan', { zh: '日本 2', ja: '日本 2', en: 'Japan 2' }],
    ['首尔 010', { ko: 'Seoul 10', ja: '首尔 10', 'zh-tw': '首爾 10' }],
    ['新加坡-原生-家宽 节点 007', { en: 'Singapore · Native · Residential Route 7' }],
    ['美国 12', { en: 'US 12', 'zh-tw': '美國 12', ru: 'США 12' }],
    ['沙特阿拉伯 · 印度尼西亚 · 印度', { en: 'Saudi Arabia · Indonesia · India', 'zh-tw': '沙烏地阿拉伯 · 印尼 · 印度' }],
    ['德国 法兰克福 高速', { fr: 'Allemagne Francfort Haut débit', sv: 'Tyskland Frankfurt Höghastighet', ja: 'ドイツ フランクフルト 高速' }],
    ['迪拜 01', { nl: 'Dubai 1', ja: '迪拜 1', 'zh-tw': '杜拜 1' }],
  ])('%j', (name, expected) => {
    for (const [language, shown] of Object.entries(expected)) expect([language, displayNodeName(name, language)]).toEqual([language, shown]);
  });

  it.each([
    ['🇺🇸 美国3-俄亥俄', '美国3-俄亥俄'],
    ['香港 2 · 家宽', '香港-家宽'],
    ['HK-01-vless', 'HK-1'],
    ['Tokyo (Hysteria 2)', 'Tokyo)'],
    ['JP_reality-vision', 'JP'],
    ['SG ssr', 'SG'],
    ['SG-ssh', 'SG-ssh'],
    ['Tokyo-trojan2', 'Tokyo-trojan2'],
    ['节点 0 与 100 与 0100 与 x01', '节点 0 与 100 与 0100 与 x01'],
    ['  a \t  b  ', 'a b'],
    ['', ''],
  ])('normalises %j to %j', (name, expected) => {
    expect(normalizeNodeName(name)).toBe(expected);
  });

  it('treats a missing name as empty', () => {
    expect(displayNodeName(undefined, 'en')).toBe('');
    expect(displayNodeName(null, 'zh')).toBe('');
  });
});

describe('counts and labels', () => {
  it.each([
    [1, 'en', '1 day'],
    [0, 'en', '0 days'],
    [1, 'ru', '1 день'],
    [3, 'ru', '3 дня'],
    [5, 'ru', '5 дней'],
    [11, 'ru', '11 дней'],
    [21, 'ru', '21 день'],
    [22, 'ru', '22 дня'],
    [112, 'ru', '112 дней'],
    [1, 'ar', '1 يوم'],
    [2, 'ar', '2 يومين'],
    [0, 'ar', '0 أيام'],
    [10, 'ar', '10 أيام'],
    [11, 'ar', '11 يومًا'],
    [30, 'zh', '30 天'],
    [30, 'ko', '30일'],
    [1, 'de', '1 Tag'],
    [2, 'de', '2 Tage'],
    [4, 'xx', '4 days'],
  ])('formatDays(%d, %s) = %j', (n, language, expected) => {
    expect(formatDays(n, language)).toBe(expected);
  });

  it.each([
    [1, 'ar', 'شهر واحد'],
    [3, 'ar', '3 أشهر'],
    [12, 'ar', '12 شهرًا'],
    [12, 'fr', '12 mois'],
    [1, 'en', '1 month'],
    [6, 'ru', '6 месяцев'],
    [3, 'zh-tw', '3 個月'],
  ])('formatMonths(%d, %s) = %j', (n, language, expected) => {
    expect(formatMonths(n, language)).toBe(expected);
  });

  it.each([
    [7, 'en', '7d'],
    [7, 'ru', '7 дн.'],
    [7, 'ja', '7日'],
    [7, 'ar', '7 ي'],
    [7, 'az', '7d'],
  ])('formatDaysShort(%d, %s) = %j', (n, language, expected) => {
    expect(formatDaysShort(n, language)).toBe(expected);
  });

  it('chooses among the three Russian words', () => {
    const words = [0, 1, 2, 4, 5, 11, 14, 19, 20, 21, 101, 111, -1, -22].map((n) => formatDays(n, 'ru').split(' ')[1]);
    const letter: Record<string, string> = { день: 'a', дня: 'b', дней: 'c' };
    expect(words.map((w) => letter[w]).join('')).toBe('cabbcccccaacab');
  });

  it.each([
    ['yearly', 'en', 'KavroPlus 12-Month Membership'],
    ['yearly', 'de', 'KavroPlus 12 Monate-Abo'],
    ['weekly', 'en', 'KavroPlus 1-Month Membership'],
    ['quarterly', 'zh-tw', 'KavroPlus 3 個月會員'],
    ['monthly', 'ar', 'اشتراك KavroPlus لمدة شهر واحد'],
    ['halfyear', 'fa', 'اشتراک 6 ماهه KavroPlus'],
    ['yearly', 'zh', '年度会员（服务端）'],
  ])('planLabel(%s, …, %s) = %j', (period, language, expected) => {
    expect(planLabel(period, '年度会员（服务端）', language)).toBe(expected);
  });

  it('writes the settlement note and the invitation', () => {
    expect(wechatSettlementNote('¥88.00', 'zh')).toBe('');
    expect(wechatSettlementNote('¥88.00', 'zh-tw')).toBe('微信支付將按等值人民幣 ¥88.00 CNY 結算');
    expect(wechatSettlementNote('$&', 'en')).toBe('WeChat Pay settles equivalent $& CNY');
    expect(inviteMessage('ABC123', 'en')).toBe(
      'KAVRO Invite Code: ABC123\nOpen "Invite & earn" in KAVRO and link this code before your first plan to unlock bonus membership time.',
    );
    expect(inviteMessage('ABC123', 'zh')).toBe(
      'KAVRO 邀请码：ABC123\n安装后打开「推荐」页绑定，好友首次开通套餐后我可获得会员时长奖励。',
    );
    expect(inviteMessage('X', 'xx')).toBe(inviteMessage('X', 'en'));
    for (const l of UI_LANGUAGES) {
      const [heading] = inviteMessage('CODE-1', l.code).split('\n');
      expect(heading).toContain('KAVRO');
      expect(heading.endsWith('CODE-1')).toBe(true);
    }
  });

  it.each([
    [null, 'en', 'Not provided'],
    [0, 'ja', '未提供'],
    [1000, 'en', 'Expired'],
    [1001, 'en', '1 day'],
    [1000 + 86400, 'en', '1 day'],
    [1000 + 86401, 'en', '2 days'],
    [1000 + 3 * 86400, 'ru', '3 дня'],
    [999, 'zh-tw', '已到期'],
    [999, 'fa', 'منقضیشده'],
  ])('subscriptionDaysLeft(%j, %s) at t=1000 s is %j', (expireAt, language, expected) => {
    expect(subscriptionDaysLeft(expireAt, language, 1_000_000)).toBe(expected);
  });

  it.each([
    ['windows', 'zh', 'Windows 电脑'],
    ['other', 'zh-tw', '桌面裝置'],
    ['android', 'de', 'Android-Smartphone'],
    ['ipad', 'ko', 'iPad'],
    ['linux', 'xx', 'Linux PC'],
    ['chromeos', 'de', 'CHROMEOS'],
  ])('devicePlatformLabel(%s, %s) = %j', (platform, language, expected) => {
    expect(devicePlatformLabel(platform, language)).toBe(expected);
  });

  it('keeps iPhone, iPad and macOS in every language', () => {
    for (const l of UI_LANGUAGES) {
      if (l.code === 'zh' || l.code === 'zh-tw') continue;
      expect([devicePlatformLabel('ios', l.code), devicePlatformLabel('ipad', l.code), devicePlatformLabel('macos', l.code)]).toEqual([
        'iPhone',
        'iPad',
        'macOS',
      ]);
    }
  });

  it.each([
    [1990, 'usd', 'de', '$19.90'],
    [1990, 'USD', 'zh', '$19.90'],
    [9900, 'cny', 'zh', '¥99.00'],
    [9900, 'cny', 'en', 'CN¥99.00'],
  ])('formatPrice(%d, %s, %s) = %j', (amount, currency, language, expected) => {
    expect(formatPrice(amount, currency, language)).toBe(expected);
  });
});
