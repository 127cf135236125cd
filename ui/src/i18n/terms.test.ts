// One word per concept in every language: the paid membership (会员, and the plans it is bought
// in) and the imported subscription link (订阅) are named apart, so that "Membership: 40 days" and
// "Subscription link" never read as the same thing.
import { describe, expect, it } from 'vitest';
import { fallbackTranslations } from './fallback';
import { inviteMessage } from './format';
import { patternRules } from './patterns';
import { SET_A, SET_B, translationTables } from './tables';

// Each language's membership word and subscription word, as they stand in its texts (stems, so
// that inflected forms count).
const TERMS: Record<string, { membership: RegExp; subscription: RegExp }> = {
  'zh-tw': { membership: /會員|方案/, subscription: /訂閱/ },
  ja: { membership: /会員|メンバー/, subscription: /サブスク/ },
  ko: { membership: /멤버십|회원/, subscription: /구독/ },
  ar: { membership: /عضو|أعضاء/, subscription: /اشتراك/ },
  ru: { membership: /тариф/i, subscription: /подпис/i },
  de: { membership: /mitglied/i, subscription: /\babo|abonn/i },
  fr: { membership: /adhésion|membre/i, subscription: /abonn/i },
  nl: { membership: /lidmaatschap|leden|\blid\b/i, subscription: /abonnement/i },
  tr: { membership: /üye/i, subscription: /abone/i },
  es: { membership: /membres[ií]a|miembro/i, subscription: /suscri/i },
  pt: { membership: /plano|membro/i, subscription: /assin/i },
  it: { membership: /piano|membr/i, subscription: /abbona/i },
  sv: { membership: /medlem/i, subscription: /prenumer/i },
  no: { membership: /medlem/i, subscription: /abonnement/i },
  da: { membership: /medlem/i, subscription: /abonnement/i },
  el: { membership: /πρόγραμμ|μέλ/i, subscription: /συνδρομ/i },
  fa: { membership: /عضو|اعضا/, subscription: /اشتراک/ },
  az: { membership: /üzv/i, subscription: /abunə/i },
};

// The plans that the membership is bought in: the Chinese names them with 订阅 as well, which the
// Traditional Chinese table keeps; every other language names them apart from the link.
const PLAN_KEYS = new Set(['订阅方案', '订阅周期', '选择订阅周期', '套餐类型']);
// Texts that name both ("check your membership or subscription").
const BOTH = new Set(['先检查账户套餐或订阅是否有效，再尝试刷新线路。']);

type Concept = 'membership' | 'subscription' | 'both';

function conceptOf(chinese: string): Concept | null {
  if (BOTH.has(chinese)) return 'both';
  if (PLAN_KEYS.has(chinese) || chinese.includes('会员')) return 'membership';
  if (chinese.includes('订阅')) return 'subscription';
  return null;
}

// Every text of a language with the Chinese it stands for: its table, the fallback table, the
// pattern rules' templates and the invitation.
function textsOf(language: string): [chinese: string, text: string][] {
  const out: [string, string][] = [...(translationTables.get(language) ?? [])];
  for (const [chinese, texts] of fallbackTranslations) {
    const text = texts.get(language);
    if (text) out.push([chinese, text]);
  }
  for (const rule of patternRules) out.push([rule.pattern.source, rule.templates[language]]);
  // The invitation promises bonus membership time.
  out.push(['会员', inviteMessage('CODE', language)]);
  return out;
}

describe('membership and subscription link', () => {
  it.each([...SET_A, ...SET_B])('%s names them with two words', (language) => {
    const terms = TERMS[language];
    const table = translationTables.get(language);
    // The words the test looks for are the ones the language's main labels use.
    expect(table?.get('会员')).toMatch(terms.membership);
    expect(table?.get('订阅链接')).toMatch(terms.subscription);
    expect(table?.get('会员')).not.toMatch(terms.subscription);
    expect(table?.get('订阅链接')).not.toMatch(terms.membership);

    const faults: string[] = [];
    for (const [chinese, text] of textsOf(language)) {
      const concept = conceptOf(chinese);
      if (concept === 'membership' && terms.subscription.test(text) && !(language === 'zh-tw' && PLAN_KEYS.has(chinese)))
        faults.push(`membership named as the link: ${chinese} → ${text}`);
      if (concept === 'subscription' && terms.membership.test(text)) faults.push(`link named as the membership: ${chinese} → ${text}`);
      if (concept === 'both' && !(terms.membership.test(text) && terms.subscription.test(text)))
        faults.push(`one of the two missing: ${chinese} → ${text}`);
    }
    expect(faults).toEqual([]);
  });
});
