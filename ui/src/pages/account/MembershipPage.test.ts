import { describe, expect, it } from 'vitest';
import { settlementNote } from './MembershipPage';

describe('settlementNote', () => {
  it.each([
    ['alipay', 'en', 'Alipay settles equivalent ¥30.00 CNY'],
    ['wechat_pay', 'en', 'WeChat Pay settles equivalent ¥30.00 CNY'],
    [undefined, 'en', 'Settled as the equivalent of ¥30.00 CNY'],
    ['wechat_pay', 'zh-tw', '微信支付將按等值人民幣 ¥30.00 CNY 結算'],
    ['alipay', 'de', 'Alipay rechnet den Gegenwert von ¥30.00 CNY ab'],
    [undefined, 'ja', '相当額の ¥30.00 CNY で決済されます'],
    ['alipay', 'zh', ''],
    ['wechat_pay', 'zh', ''],
    [undefined, 'zh', ''],
  ] as const)('names %j in %j', (method, language, expected) => {
    expect(settlementNote(method, '¥30.00', language)).toBe(expected);
  });

  it('never names WeChat Pay for an Alipay payment, in any language', () => {
    for (const language of ['en', 'zh-tw', 'ja', 'de', 'ru', 'ar']) {
      const note = settlementNote('alipay', '¥30.00', language);
      expect(note).not.toMatch(/WeChat|微信/);
      expect(note).toContain('¥30.00');
    }
  });
});
