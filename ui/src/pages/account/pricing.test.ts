import { describe, expect, it } from 'vitest';
import type { BillingPlan } from '../../api/client';
import { formatPrice } from '../../i18n/format';
import {
  cnyPrice,
  discountPercent,
  methodAfterLanguageChange,
  methodForPlan,
  monthlyPriceOf,
  planPayable,
  shownPrice,
  type Period,
} from './pricing';

const plan = (period: Period, fields: Partial<BillingPlan> = {}): BillingPlan => ({
  id: `v2_${period}`,
  currency: 'cny',
  amount: 3000,
  usdAmount: 499,
  available: true,
  paymentProvider: 'stripe',
  paymentMethods: ['card', 'alipay', 'wechat_pay'],
  ...fields,
});

describe('prices of an empty plan list', () => {
  it('shows the fixed CNY prices per month, totals and discounts', () => {
    const card = (period: Period) => {
      const total = shownPrice([], period, false);
      return [formatPrice(monthlyPriceOf(total, period), 'cny', 'zh'), formatPrice(total, 'cny', 'zh'), discountPercent([], period, false)];
    };
    expect(card('monthly')).toEqual(['¥19.90', '¥19.90', 0]);
    expect(card('yearly')).toEqual(['¥13.33', '¥159.90', 33]);
    expect(card('halfyear')[2]).toBe(25);
    expect(card('quarterly')[2]).toBe(16);
  });

  it('shows the fixed USD prices per month, totals and discounts', () => {
    const card = (period: Period) => {
      const total = shownPrice([], period, true);
      return [formatPrice(monthlyPriceOf(total, period), 'usd', 'en'), formatPrice(total, 'usd', 'en'), discountPercent([], period, true)];
    };
    expect(card('monthly')).toEqual(['$2.99', '$2.99', 0]);
    expect(card('yearly')).toEqual(['$1.83', '$21.99', 39]);
    expect(card('halfyear')[2]).toBe(28);
    expect(card('quarterly')[2]).toBe(22);
  });

  it('is not payable', () => {
    expect(planPayable([], 'monthly', 'alipay')).toBe(false);
  });
});

describe('prices of the service', () => {
  it('takes the first matching plan with a positive amount, else the fixed price', () => {
    expect(cnyPrice([plan('monthly', { amount: 0 })], 'monthly')).toBe(1990);
    expect(cnyPrice([plan('monthly', { currency: 'USD' }), plan('monthly', { amount: 2500 })], 'monthly')).toBe(2500);
    expect(shownPrice([plan('yearly', { usdAmount: 0 })], 'yearly', true)).toBe(2199);
  });

  it.each([
    ['a plan whose amount is 0', [plan('monthly', { amount: 0 })], 'alipay', false],
    ['an unavailable plan', [plan('monthly', { available: false })], 'alipay', false],
    ['a USD plan', [plan('monthly', { currency: 'usd' })], 'alipay', false],
    ['a stripe plan without the method', [plan('monthly', { paymentMethods: ['card'] })], 'alipay', false],
    ['a stripe plan with the method', [plan('monthly')], 'wechat_pay', true],
    ['another provider, any method', [plan('monthly', { paymentProvider: 'other', paymentMethods: [] })], 'card', true],
    ['a CNY currency in capitals', [plan('monthly', { currency: 'CNY' })], 'card', true],
  ] as const)('%s: payable %s', (_name, plans, method, payable) => {
    expect(planPayable(plans, 'monthly', method)).toBe(payable);
  });
});

describe('payment method', () => {
  it('moves to a method a stripe plan lists, in the language\'s order', () => {
    expect(methodForPlan(plan('monthly', { paymentMethods: ['wechat_pay'] }), 'alipay', false)).toBe('wechat_pay');
    expect(methodForPlan(plan('monthly', { paymentMethods: ['wechat_pay', 'alipay'] }), 'card', true)).toBe('alipay');
    expect(methodForPlan(plan('monthly', { paymentMethods: ['wechat_pay', 'card'] }), 'alipay', false)).toBe('wechat_pay');
    expect(methodForPlan(plan('monthly', { paymentProvider: 'other', paymentMethods: ['card'] }), 'alipay', false)).toBe('alipay');
    expect(methodForPlan(plan('monthly', { paymentMethods: [] }), 'alipay', false)).toBe('alipay');
    expect(methodForPlan(undefined, 'wechat_pay', false)).toBe('wechat_pay');
  });

  it('follows a change of language unless the plan lacks the language\'s method', () => {
    expect(methodAfterLanguageChange(undefined, 'alipay', true)).toBe('card');
    expect(methodAfterLanguageChange(plan('monthly'), 'wechat_pay', false)).toBe('alipay');
    expect(methodAfterLanguageChange(plan('monthly', { paymentMethods: ['alipay', 'wechat_pay'] }), 'alipay', true)).toBe('alipay');
  });
});
