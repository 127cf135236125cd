// Counts in every language: the plural forms follow the language's own plural rules, and every
// text with a count gives one form for each category those rules know.
import { describe, expect, it } from 'vitest';
import { COUNT_FORMS, formatDays, formatMonths } from './format';
import { UI_LANGUAGES } from './languages';
import { patternRules } from './patterns';
import { englishPlural, formatMessage, pluralBlocks, pluralCategories, pluralCategory, selectPlurals } from './plural';
import { translate } from './translate';

describe('plural forms', () => {
  it.each([
    ['the category of the language', '{n, plural, one {# Tag} other {# Tage}}', 'de', '1', '1 Tag'],
    ['other for the rest', '{n, plural, one {# Tag} other {# Tage}}', 'de', '5', '5 Tage'],
    ['an exact value before the category', '{n, plural, =0 {# dias} one {# dia} other {# dias}}', 'pt', '0', '0 dias'],
    ['the category where no exact value fits', '{n, plural, =0 {# dias} one {# dia} other {# dias}}', 'pt', '1', '1 dia'],
    ['other where the language’s category is not written', '{n, plural, one {# x} other {# y}}', 'ru', '5', '5 y'],
    ['a form without the number', '{n, plural, one {شهر واحد} other {# شهر}}', 'ar', '1', 'شهر واحد'],
    ['text around the block', 'Noch {n, plural, one {# Tag} other {# Tage}}!', 'de', '2', 'Noch 2 Tage!'],
    ['a number that is not one: other', '{n, plural, one {a} other {b}}', 'en', 'x', 'b'],
  ])('chooses %s', (_, template, language, value, expected) => {
    expect(selectPlurals(template, language, () => value)).toBe(expected);
  });

  it('leaves a block whose placeholder has no value, and other placeholders, to the caller', () => {
    const template = '{1, plural, one {# a} other {# b}} · {2}';
    expect(selectPlurals(template, 'en', () => undefined)).toBe(template);
    expect(selectPlurals(template, 'en', (name) => (name === '1' ? '3' : undefined))).toBe('3 b · {2}');
  });

  it('expands two counts of one text, each by its own number', () => {
    const template = '{1, plural, one {# day} other {# days}}, {2, plural, one {# device} other {# devices}}';
    expect(selectPlurals(template, 'en', (name) => (name === '1' ? '1' : '4'))).toBe('1 day, 4 devices');
  });

  it('fills named values around plural blocks, and gives the English word for a count', () => {
    expect(formatMessage('VIP: {limit, plural, one {# device} other {# devices}} ({plan})', 'en', { limit: 1, plan: 'x' })).toBe(
      'VIP: 1 device (x)',
    );
    expect([0, 1, 2].map((n) => englishPlural(n, 'route', 'routes'))).toEqual(['routes', 'route', 'routes']);
  });

  it('reads the language’s categories from the platform', () => {
    expect(pluralCategories('ar').sort()).toEqual(['few', 'many', 'one', 'other', 'two', 'zero']);
    expect(pluralCategories('ru').sort()).toEqual(['few', 'many', 'one', 'other']);
    expect([1, 2, 5, 11, 21].map((n) => pluralCategory('ru', n))).toEqual(['one', 'few', 'many', 'many', 'one']);
    expect(pluralCategory('no', 1)).toBe('one');
  });
});

// Languages whose nouns do not change after a number: a plain template is right for them.
const NUMBER_NEUTRAL = new Set(['zh', 'zh-tw', 'ja', 'ko', 'tr', 'az', 'fa']);
const CODES = UI_LANGUAGES.map((l) => l.code);

// Every (language, template, placeholder) that holds a count.
function countTemplates(): { where: string; language: string; template: string; name: string }[] {
  const out = [];
  for (const [i, rule] of patternRules.entries()) {
    rule.captures.forEach((kind, c) => {
      if (kind !== 'count') return;
      for (const [language, template] of Object.entries(rule.templates)) {
        out.push({ where: `rule ${i + 1}`, language, template, name: String(c + 1) });
      }
    });
  }
  for (const [kind, table] of Object.entries(COUNT_FORMS)) {
    for (const [language, template] of Object.entries(table)) out.push({ where: kind, language, template, name: 'n' });
  }
  return out;
}

describe('every text with a count', () => {
  it('gives each language one form per plural category, and no category the language lacks', () => {
    const faults: string[] = [];
    for (const { where, language, template, name } of countTemplates()) {
      const blocks = pluralBlocks(template).filter((b) => b.name === name);
      if (blocks.length === 0) {
        if (!NUMBER_NEUTRAL.has(language)) faults.push(`${where} ${language}: no plural forms for {${name}}`);
        continue;
      }
      const wanted = pluralCategories(language).sort();
      for (const block of blocks) {
        const written = block.selectors.filter((s) => !s.startsWith('=')).sort();
        if (written.join() !== wanted.join()) faults.push(`${where} ${language}: ${written.join()} instead of ${wanted.join()}`);
        if (block.forms.some((f) => !f.trim())) faults.push(`${where} ${language}: an empty form`);
      }
    }
    expect(faults).toEqual([]);
  });

  it('covers every language in the day and month tables', () => {
    for (const table of Object.values(COUNT_FORMS)) expect(Object.keys(table).sort()).toEqual([...CODES].sort());
  });

  // What a reader sees for one and for five.
  it.each([
    ['de', '1 条线路已导入', '1 Route importiert'],
    ['de', '5 条线路已导入', '5 Routen importiert'],
    ['de', '剩余 1 天 · 支持 1 台设备同时在线', 'Noch 1 Tag · 1 Gerät gleichzeitig'],
    ['de', '剩余 5 天 · 支持 5 台设备同时在线', 'Noch 5 Tage · 5 Geräte gleichzeitig'],
    ['fr', '支付已确认，当前会员剩余 1 天！', "Paiement confirmé, il reste 1 jour d'adhésion !"],
    ['fr', '支付已确认，当前会员剩余 5 天！', "Paiement confirmé, il reste 5 jours d'adhésion !"],
    ['fr', '正在并行测速 1 条线路…', 'Test de 1 route…'],
    ['fr', '正在并行测速 5 条线路…', 'Test de 5 routes en parallèle…'],
    ['es', '剩余 1 天 · 支持 2 台设备同时在线', 'Queda 1 día · 2 dispositivos a la vez'],
    ['ru', '正在并行测速 1 条线路…', 'Параллельный тест 1 маршрута…'],
    ['ru', '正在并行测速 5 条线路…', 'Параллельный тест 5 маршрутов…'],
    ['ru', '电脑、平板、手机最多 1 台同时在线', 'До 1 устройства одновременно: ПК, планшет, телефон'],
    ['ru', '电脑、平板、手机最多 5 台同时在线', 'До 5 устройств одновременно: ПК, планшет, телефон'],
    ['ru', '1 条线路已导入', 'Импортирован 1 маршрут'],
    ['ru', '22 条线路已导入', 'Импортировано 22 маршрута'],
    ['ar', '1 条线路已导入', 'تم استيراد خط واحد'],
    ['ar', '5 条线路已导入', 'تم استيراد \u20685\u2069 خطوط'],
    ['ar', '会员享 1 台', 'جهاز واحد للأعضاء'],
    ['ar', '会员享 5 台', '\u20685\u2069 أجهزة للأعضاء'],
    ['ar', '会员享 11 台', '\u206811\u2069 جهازًا للأعضاء'],
  ])('%s: %s reads %j', (language, chinese, shown) => {
    expect(translate(language, chinese, 'x')).toBe(shown);
  });

  it.each([
    ['de', 1, '1 Tag', '1 Monat'],
    ['de', 5, '5 Tage', '5 Monate'],
    ['fr', 1, '1 jour', '1 mois'],
    ['fr', 5, '5 jours', '5 mois'],
    ['ru', 1, '1 день', '1 месяц'],
    ['ru', 5, '5 дней', '5 месяцев'],
    ['ar', 1, '1 يوم', 'شهر واحد'],
    ['ar', 5, '5 أيام', '5 أشهر'],
    ['ar', 2, '2 يومين', 'شهران'],
    ['ar', 100, '100 يوم', '100 شهر'],
    ['pt', 0, '0 dias', '0 meses'],
  ])('%s: %d days and months read %j and %j', (language, n, days, months) => {
    expect(formatDays(n, language)).toBe(days);
    expect(formatMonths(n, language)).toBe(months);
  });
});
