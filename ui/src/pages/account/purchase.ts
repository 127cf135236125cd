// Buying service time: the catalogue's loading and refresh, the payment start (hosted checkout or a
// QR code shown in the page), the order polling and the manual payment check.
import type { PaymentMethod, QrPaymentResult } from '../../api/client';
import { errorText } from '../../bridge/tiko';
import { planLabel } from '../../i18n/format';
import { languageEntry, usesOverseasPricing } from '../../i18n/languages';
import { formatMessage } from '../../i18n/plural';
import { hasServiceTime } from './accountState';
import { Timer, type AccountContext } from './context';
import {
  cnyPrice,
  methodAfterLanguageChange,
  methodForPlan,
  planId,
  priceStillValid,
  selectedPlan,
  usdPrice,
} from './pricing';
import type { SessionFlows } from './session';

type Pair = readonly [chinese: string, english: string];

const M = {
  guestAssigned: ['已为你分配游客 ID。', 'Guest ID assigned.'],
  priceUnavailable: ['套餐价格或支付服务暂不可用，请稍后重试。', 'The plan price or payment service is unavailable. Please try again later.'],
  qrReady: ['二维码已生成，请使用对应的支付 App 扫码。', 'QR code ready. Scan it with your payment app.'],
  checkoutOpened: ['已打开收银台，付款成功后会员时长会自动更新。', 'Checkout opened. Your membership will update after payment.'],
  orderFailed: ['暂时无法创建支付订单。', 'Could not create the payment order.'],
  pollPaid: ['支付成功，KAVRO 会员已自动开通。', 'Payment confirmed. Your KAVRO membership is active.'],
  checkPaid: ['支付成功，会员时长与全球节点已自动开通！', 'Payment confirmed! Membership and global routes are now active.'],
  daysRemaining: ['支付已确认，当前会员剩余 {days} 天！', 'Payment confirmed! {days, plural, one {# day} other {# days}} remaining.'],
  refreshed: ['已刷新账户状态；如刚完成付款，通常 3～5 秒内到账。', 'Account refreshed. Recent payments usually confirm within a few seconds.'],
  checkFailed: ['刷新支付状态失败，请稍后重试。', 'Could not verify payment status. Try again shortly.'],
  alipayOpened: ['已拉起支付宝收银台，付款完成后返回此页面将自动确认开通。', 'Opened Alipay checkout. Return here after paying to activate automatically.'],
  alipayFailed: ['无法自动打开支付宝，请使用收款码完成支付。', 'Could not launch Alipay directly. Please scan or save the QR code below.'],
} satisfies Record<string, Pair>;

export const FIRST_POLL_MS = 1800;
export const NEXT_POLL_MS = 2500;
export const MEMBERSHIP_REFRESH_MS = 12000;

const few = (list: { nodes?: unknown[] } | null) => !list || !Array.isArray(list.nodes) || list.nodes.length <= 1;

const isImageData = (text: string) => /^data:image\//i.test(text);

function isHttpsAddress(text: string): boolean {
  try {
    return new URL(text).protocol === 'https:';
  } catch {
    return false;
  }
}

// The QR image the service sent, when the page may show it: an inline image, or an image address
// on https. Any other address (another scheme, a page, a script) gives way to the code the page
// draws itself from the payload.
export function servicePaymentImage(answer: Pick<QrPaymentResult, 'qrImageDataUrl' | 'qrImageUrl'>): string | null {
  const data = typeof answer.qrImageDataUrl === 'string' ? answer.qrImageDataUrl.trim() : '';
  if (isImageData(data)) return data;
  const address = typeof answer.qrImageUrl === 'string' ? answer.qrImageUrl.trim() : '';
  if (isImageData(address) || isHttpsAddress(address)) return address;
  return null;
}

export interface PurchaseFlows {
  refreshMembership(): Promise<void>;
  startPayment(): Promise<void>;
  checkPaymentNow(): Promise<void>;
  openAlipayCheckout(address: string): Promise<void>;
  closePaymentDialog(): void;
  dropPayment(): void;
  start(): () => void;
}

export function createPurchaseFlows(ctx: AccountContext, session: SessionFlows): PurchaseFlows {
  const { root, store, deps } = ctx;
  const api = deps.api;
  const t = (pair: Pair) => ctx.t(pair[0], pair[1]);

  async function refreshMembership(): Promise<void> {
    const token = store.getState().token;
    if (!token) return;
    const nodes = session.refreshAccountNodes(token);
    const [accountAnswer, planAnswer, orderAnswer] = await Promise.all([api.account(token), api.plans(token), api.orders(token)]);
    const list = await nodes;
    if (ctx.gone() || store.getState().token !== token) return;
    session.applyAccount(accountAnswer.account);
    root.update({
      plans: Array.isArray(planAnswer?.plans) ? planAnswer.plans : [],
      orders: Array.isArray(orderAnswer?.orders) ? orderAnswer.orders : [],
    });
    if (hasServiceTime(store.getState())) {
      store.update({ checkoutOpened: false });
      if (few(list)) session.scheduleNodeRefetch(token);
    }
  }

  async function startPayment(): Promise<void> {
    const rs = root.getState();
    const { period, method } = store.getState();
    const id = planId(period);
    const cny = cnyPrice(rs.plans, period);
    const usd = usdPrice(rs.plans, period);
    const language = rs.language;
    const overseas = usesOverseasPricing(language);
    const locale = languageEntry(language).stripeLocale;

    store.update({ formBusy: true });
    root.update({ error: '', notice: '' });
    try {
      await session.bootstrapCompletion();
      const token = await session.tokenForFlow(t(M.guestAssigned));

      const fresh = await api.plans(token);
      const list = Array.isArray(fresh?.plans) ? fresh.plans : [];
      root.update({ plans: list });
      if (!priceStillValid(list, period, cny, method)) {
        root.showError(t(M.priceUnavailable));
        return;
      }
      const plan = selectedPlan(list, period)!;
      const usdAmount = typeof plan.usdAmount === 'number' && plan.usdAmount > 0 ? plan.usdAmount : usd;
      const stripe = plan.paymentProvider === 'stripe';

      if (stripe && method !== 'card') {
        const answer = await api.createQrPayment(token, id, overseas ? usdAmount : cny, overseas ? 'usd' : 'cny', method, locale);
        const image = servicePaymentImage(answer) ?? (await deps.drawQr(answer.qrPayload));
        const settledCny =
          overseas && typeof answer.currency === 'string' && answer.currency.toLowerCase() === 'cny'
            ? (answer.amount ?? cny)
            : undefined;
        store.update({
          payment: {
            orderId: answer.orderId,
            image,
            redirectUrl: answer.redirectUrl || (method === 'alipay' ? answer.qrPayload : '') || '',
            method,
            label: planLabel(period, plan.label ?? '', language),
            amount: overseas ? (answer.displayAmount ?? usdAmount) : (answer.amount ?? cny),
            currency: overseas ? 'usd' : 'cny',
            settledCny,
            status: 'pending',
            open: true,
          },
        });
        root.showNotice(t(M.qrReady));
        return;
      }

      const checkout = overseas
        ? await api.createCheckout(token, id, usdAmount, 'usd', 'card', locale)
        : await api.createCheckout(token, id, cny, 'cny', stripe ? method : undefined, locale);
      await deps.bridge().openCheckout(checkout.checkoutUrl);
      store.update({ checkoutOpened: true });
      root.showNotice(t(M.checkoutOpened));
    } catch (error) {
      root.showError(errorText(error, t(M.orderFailed)));
    } finally {
      store.update({ formBusy: false });
    }
  }

  const sameOrder = (orderId: string) => store.getState().payment?.orderId === orderId;

  function markPayment(orderId: string, status: 'paid' | 'failed'): boolean {
    if (!sameOrder(orderId)) return false;
    store.update((s) => ({ payment: s.payment ? { ...s.payment, status } : null }));
    return true;
  }

  async function checkPaymentNow(): Promise<void> {
    const { token, checkingPayment } = store.getState();
    if (!token || checkingPayment) return;
    store.update({ checkingPayment: true });
    root.update({ error: '' });
    try {
      const payment = store.getState().payment;
      if (payment) {
        const answer = await api.order(token, payment.orderId).catch(() => null);
        if (answer?.order?.status === 'paid') {
          await refreshMembership();
          markPayment(payment.orderId, 'paid');
          root.showNotice(t(M.checkPaid));
          return;
        }
      }
      const before = store.getState().account?.remainingDays ?? 0;
      const nodes = session.refreshAccountNodes(token);
      const [accountAnswer, orderAnswer] = await Promise.all([api.account(token), api.orders(token)]);
      const list = await nodes;
      if (store.getState().token !== token) return;
      session.applyAccount(accountAnswer.account);
      root.update({ orders: Array.isArray(orderAnswer?.orders) ? orderAnswer.orders : [] });
      const days = store.getState().account?.remainingDays ?? 0;
      if (days > 0 && few(list)) session.scheduleNodeRefetch(token);
      // Only service time that grew confirms a payment: a member who opened a checkout and did not
      // pay has days left all the same.
      if (days > before) {
        store.update({ checkoutOpened: false });
        const [zh, en] = M.daysRemaining;
        root.showNotice(ctx.t(zh.replace('{days}', String(days)), formatMessage(en, 'en', { days })));
      } else {
        root.showNotice(t(M.refreshed));
      }
    } catch (error) {
      root.showError(errorText(error, t(M.checkFailed)));
    } finally {
      store.update({ checkingPayment: false });
    }
  }

  async function openAlipayCheckout(address: string): Promise<void> {
    try {
      await deps.bridge().openCheckout(address);
      root.showNotice(t(M.alipayOpened));
    } catch (error) {
      root.showError(errorText(error, t(M.alipayFailed)));
    }
  }

  // Order polling: one chain of polls per pending order.
  function startPolling(): () => void {
    const timer = new Timer(deps.timers);
    let generation = 0;
    let key = '';
    let inFlight = false;
    let active: { orderId: string; token: string } | null = null;

    const poll = async (own: number) => {
      if (!active || own !== generation) return;
      const { orderId, token } = active;
      inFlight = true;
      let again = true;
      try {
        const answer = await api.order(token, orderId);
        if (own !== generation) return;
        const status = answer?.order?.status;
        if (status === 'paid') {
          await refreshMembership();
          if (own !== generation) return;
          again = false;
          if (markPayment(orderId, 'paid')) root.showNotice(t(M.pollPaid));
        } else if (status === 'failed') {
          again = false;
          markPayment(orderId, 'failed');
        }
      } catch {
        // A failed poll or refresh: the next one follows.
      } finally {
        inFlight = false;
      }
      if (again && own === generation) timer.start(() => void poll(own), NEXT_POLL_MS);
    };

    const follow = () => {
      const { payment, token } = store.getState();
      const language = root.getState().language;
      const pending = payment && payment.status === 'pending' && token ? payment : null;
      const next = pending ? [pending.orderId, pending.status, token, language].join('\u0000') : '';
      if (next === key) return;
      key = next;
      generation += 1;
      timer.cancel();
      inFlight = false;
      active = pending && token ? { orderId: pending.orderId, token } : null;
      const own = generation;
      if (active) timer.start(() => void poll(own), FIRST_POLL_MS);
    };

    const now = () => {
      if (!active || inFlight) return;
      timer.cancel();
      void poll(generation);
    };

    const offRoot = root.subscribe(follow);
    const offStore = store.subscribe(follow);
    const offFocus = deps.events.onFocus(now);
    const offVisible = deps.events.onVisibility((hidden) => !hidden && now());
    follow();
    return () => {
      offRoot();
      offStore();
      offFocus();
      offVisible();
      generation += 1;
      active = null;
      timer.cancel();
    };
  }

  // The catalogue on entering "recharge", and the membership refresh while it is shown.
  function startCatalogue(): () => void {
    let catalogueKey = '';
    let refreshKey = '';
    let stopRefresh: (() => void) | null = null;

    const loadCatalogue = (own: string, token: string | null) => {
      api.plans(token).then(
        (answer) => catalogueKey === own && root.update({ plans: Array.isArray(answer?.plans) ? answer.plans : [] }),
        () => catalogueKey === own && root.update({ plans: [] }),
      );
    };

    const startRefresh = () => {
      const timer = new Timer(deps.timers);
      const run = () => void refreshMembership().catch(() => {});
      const tick = () => {
        run();
        timer.start(tick, MEMBERSHIP_REFRESH_MS);
      };
      timer.start(tick, MEMBERSHIP_REFRESH_MS);
      const offFocus = deps.events.onFocus(run);
      const offVisible = deps.events.onVisibility((hidden) => !hidden && run());
      return () => {
        timer.cancel();
        offFocus();
        offVisible();
      };
    };

    const follow = () => {
      const page = root.getState().currentPage;
      const token = store.getState().token;
      const nextCatalogue = page === 'recharge' ? `recharge:${token ?? ''}` : '';
      if (nextCatalogue !== catalogueKey) {
        catalogueKey = nextCatalogue;
        if (nextCatalogue) loadCatalogue(nextCatalogue, token);
      }
      const nextRefresh = page === 'recharge' && token ? token : '';
      if (nextRefresh !== refreshKey) {
        refreshKey = nextRefresh;
        stopRefresh?.();
        stopRefresh = nextRefresh ? startRefresh() : null;
      }
    };

    const offRoot = root.subscribe(follow);
    const offStore = store.subscribe(follow);
    follow();
    return () => {
      offRoot();
      offStore();
      catalogueKey = '';
      stopRefresh?.();
    };
  }

  // The payment method follows the language and what the selected plan offers.
  function startMethodChoice(): () => void {
    let language = root.getState().language;
    const follow = () => {
      const rs = root.getState();
      const { period, method } = store.getState();
      const overseas = usesOverseasPricing(rs.language);
      const plan = selectedPlan(rs.plans, period);
      let next: PaymentMethod = method;
      if (rs.language !== language) {
        language = rs.language;
        next = methodAfterLanguageChange(plan, next, overseas);
      }
      next = methodForPlan(plan, next, overseas);
      if (next !== method) store.update({ method: next });
    };
    const offRoot = root.subscribe(follow);
    const offStore = store.subscribe(follow);
    follow();
    return () => {
      offRoot();
      offStore();
    };
  }

  return {
    refreshMembership,
    startPayment,
    checkPaymentNow,
    openAlipayCheckout,
    closePaymentDialog: () => store.update((s) => ({ payment: s.payment ? { ...s.payment, open: false } : null })),
    dropPayment: () => store.update({ payment: null }),
    start() {
      const stops = [startPolling(), startCatalogue(), startMethodChoice()];
      return () => stops.forEach((stop) => stop());
    },
  };
}
