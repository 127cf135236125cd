// The membership catalogue's prices, discounts, payability and payment-method choice, computed
// from the service's plan list. Amounts are whole minor units (fen, cents).
import type { BillingPlan, PaymentMethod } from '../../api/client';

export type Period = 'monthly' | 'quarterly' | 'halfyear' | 'yearly';

export const PERIOD_MONTHS: Readonly<Record<Period, number>> = { monthly: 1, quarterly: 3, halfyear: 6, yearly: 12 };
// The order of the catalogue's cards.
export const CARD_ORDER: readonly Period[] = ['yearly', 'halfyear', 'quarterly', 'monthly'];

const FIXED_CNY: Readonly<Record<Period, number>> = { monthly: 1990, quarterly: 4990, halfyear: 8990, yearly: 15990 };
const FIXED_USD: Readonly<Record<Period, number>> = { monthly: 299, quarterly: 699, halfyear: 1299, yearly: 2199 };

export const planId = (period: Period) => `v2_${period}`;

const isCny = (plan: BillingPlan) => typeof plan.currency === 'string' && plan.currency.toLowerCase() === 'cny';
const positive = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n) && n > 0;

export function cnyPrice(plans: readonly BillingPlan[], period: Period): number {
  const plan = plans.find((p) => p.id === planId(period) && isCny(p) && positive(p.amount));
  return plan ? plan.amount : FIXED_CNY[period];
}

export function usdPrice(plans: readonly BillingPlan[], period: Period): number {
  const plan = plans.find((p) => p.id === planId(period) && positive(p.usdAmount));
  return plan?.usdAmount ?? FIXED_USD[period];
}

export function shownPrice(plans: readonly BillingPlan[], period: Period, overseas: boolean): number {
  return overseas ? usdPrice(plans, period) : cnyPrice(plans, period);
}

// Rounds half up, as the catalogue's figures do (Math.round does so for the positive values here).
const roundHalfUp = (x: number) => Math.floor(x + 0.5);

export function monthlyPriceOf(total: number, period: Period): number {
  return roundHalfUp(total / PERIOD_MONTHS[period]);
}

export function discountPercent(plans: readonly BillingPlan[], period: Period, overseas: boolean): number {
  const months = PERIOD_MONTHS[period];
  if (months <= 1) return 0;
  const total = shownPrice(plans, period, overseas);
  const monthly = shownPrice(plans, 'monthly', overseas);
  return Math.max(0, roundHalfUp((1 - total / (monthly * months)) * 100));
}

export function selectedPlan(plans: readonly BillingPlan[], period: Period): BillingPlan | undefined {
  return plans.find((p) => p.id === planId(period));
}

const methodsOf = (plan: BillingPlan | undefined): string[] =>
  plan && Array.isArray(plan.paymentMethods) ? plan.paymentMethods : [];

// Whether the selected plan can be paid as shown: the pay button works only then, in any currency.
export function planPayable(plans: readonly BillingPlan[], period: Period, method: PaymentMethod): boolean {
  const plan = selectedPlan(plans, period);
  if (!plan || !plan.available || !isCny(plan) || plan.amount !== cnyPrice(plans, period)) return false;
  return plan.paymentProvider !== 'stripe' || methodsOf(plan).includes(method);
}

// Whether a price check against a fresh plan list lets the payment go on.
export function priceStillValid(plans: readonly BillingPlan[], period: Period, shownCny: number, method: PaymentMethod): boolean {
  const plan = selectedPlan(plans, period);
  if (!plan || !plan.available || !isCny(plan) || plan.amount !== shownCny) return false;
  return plan.paymentProvider !== 'stripe' || methodsOf(plan).includes(method);
}

export const initialMethod = (overseas: boolean): PaymentMethod => (overseas ? 'card' : 'alipay');

// After a change of language: the language's first method, unless the plan does not offer it.
export function methodAfterLanguageChange(plan: BillingPlan | undefined, method: PaymentMethod, overseas: boolean): PaymentMethod {
  const preferred = initialMethod(overseas);
  const listed = methodsOf(plan);
  return !plan || listed.length === 0 || listed.includes(preferred) ? preferred : method;
}

// A "stripe" plan that does not list the selected method moves it to one it lists.
export function methodForPlan(plan: BillingPlan | undefined, method: PaymentMethod, overseas: boolean): PaymentMethod {
  const listed = methodsOf(plan);
  if (!plan || plan.paymentProvider !== 'stripe' || listed.length === 0 || listed.includes(method)) return method;
  const order: PaymentMethod[] = overseas ? ['card', 'alipay', 'wechat_pay'] : ['alipay', 'wechat_pay', 'card'];
  return order.find((m) => listed.includes(m)) ?? (listed[0] as PaymentMethod);
}

export function methodOffered(plan: BillingPlan | undefined, method: PaymentMethod): boolean {
  return methodsOf(plan).includes(method);
}
