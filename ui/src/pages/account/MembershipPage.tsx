// The page "recharge": the subscription periods with their prices, the payment method and the pay
// button, the data-pack preview, and the QR payment dialog.
import type { PaymentMethod } from '../../api/client';
import { Icon } from '../../components/Icon';
import { alipaySettlementNote, formatMonths, formatPrice, plainSettlementNote, wechatSettlementNote } from '../../i18n/format';
import { usesOverseasPricing } from '../../i18n/languages';
import { formatMessage } from '../../i18n/plural';
import { useRootKeys } from '../../state/RootState';
import { hasServiceTime, shownDeviceLimit, type DataPack, type PaymentView } from './accountState';
import { Dialog } from './Dialog';
import {
  CARD_ORDER,
  discountPercent,
  methodOffered,
  monthlyPriceOf,
  PERIOD_MONTHS,
  planPayable,
  selectedPlan,
  shownPrice,
} from './pricing';
import { useAccountFlows, useAccountState, useTranslate } from './useAccount';

interface DataPackCard {
  id: DataPack;
  title: [string, string];
  badge: [string, string] | null;
  line: [string, string];
  usd: number;
  cny: number;
  icon: string;
}

export const DATA_PACKS: readonly DataPackCard[] = [
  { id: 'lite', title: ['轻量流量包', 'Lite data'], badge: null, line: ['100 GB · 轻度备用 · 约 ¥0.55/GB', '100 GB · Light backup pack'], usd: 799, cny: 5500, icon: 'route' },
  { id: 'standard', title: ['标准流量包', 'Standard data'], badge: ['基准', 'Base'], line: ['200 GB · 标准基准 · 约 ¥0.49/GB', '200 GB · Standard baseline'], usd: 1399, cny: 9900, icon: 'activity' },
  { id: 'plus', title: ['进阶流量包', 'Plus data'], badge: ['送 50 GB', '+50 GB Free'], line: ['450 GB（400 GB + 送 50 GB）· 约 ¥0.44/GB', '450 GB (400 + 50 GB bonus)'], usd: 2799, cny: 19800, icon: 'zap' },
  { id: 'extended', title: ['大容量流量包', 'Extended data'], badge: ['送 216 GB', '+216 GB Free'], line: ['1000 GB（784 GB + 送 216 GB）· 约 ¥0.39/GB', '1000 GB (784 + 216 GB bonus)'], usd: 5399, cny: 38800, icon: 'globe' },
  { id: 'ultra', title: ['尊享海量包', 'Ultra data'], badge: ['送 610 GB', '+610 GB Free'], line: ['2000 GB（1390 GB + 送 610 GB）· 低至 ¥0.34/GB', '2000 GB (1390 + 610 GB bonus)'], usd: 9599, cny: 68800, icon: 'shield' },
];

const METHODS: readonly [PaymentMethod, string, string][] = [
  ['alipay', '支付宝', 'Alipay'],
  ['wechat_pay', '微信支付', 'WeChat Pay'],
  ['card', '银行卡', 'Card'],
];

// Only the English texts hold plural forms ("{n, plural, one {# rule} other {# rules}}").
const fill = (text: string, values: Record<string, string | number>) => formatMessage(text, 'en', values);

// One stroke repeated about the centre every 60°.
function AiMark() {
  return (
    <svg className="benefit-ai-mark" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" aria-hidden="true">
      {[0, 60, 120, 180, 240, 300].map((angle) => (
        <path key={angle} d="M12 3.6c2.1 1.5 2.1 4.9 0 6.6" transform={`rotate(${angle} 12 12)`} />
      ))}
    </svg>
  );
}

export function MembershipPage() {
  const t = useTranslate();
  const { language, plans } = useRootKeys('language', 'plans');
  const flows = useAccountFlows();
  const state = useAccountState();
  const { purchaseTab: tab, period, method, formBusy: busy, payment } = state;
  const overseas = usesOverseasPricing(language);
  const currency = overseas ? 'usd' : 'cny';
  const limit = shownDeviceLimit(state);
  const tf = (zh: string, en: string, values: Record<string, string | number>) => t(fill(zh, values), fill(en, values));
  const plan = selectedPlan(plans, period);
  const payable = planPayable(plans, period, method);

  let payLabel: string;
  if (busy) payLabel = t('请稍候…', 'Please wait…');
  else if (payable) {
    const action = hasServiceTime(state) ? t('续费支付', 'Renew now') : t('前往支付', 'Continue to payment');
    payLabel = `${action} · ${formatPrice(shownPrice(plans, period, overseas), currency, language)}`;
  } else payLabel = t('暂未开放', 'Coming soon');

  return (
    <section className="page-content membership-page">
      <p className="settings-kicker">KAVRO / PLANS</p>

      <div className="segmented plan-tabs" role="tablist" aria-label={t('套餐类型', 'Plan type')}>
        {(
          [
            ['subscription', t('订阅方案', 'Subscriptions')],
            ['traffic', t('流量套餐', 'Data packs')],
          ] as const
        ).map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={tab === id ? 'is-active' : ''}
            onClick={() => flows.store.update({ purchaseTab: id })}
          >
            {label}
          </button>
        ))}
      </div>

      {tab === 'subscription' ? (
        <ul className="membership-benefits" aria-label={t('会员核心权益', 'Membership benefits')}>
          <li>
            <span className="benefit-symbol">
              <AiMark />
            </span>
            <strong>
              AI / X {t('解锁', 'Access')}
            </strong>
            <small>{t('ChatGPT · Claude · 流媒体', 'ChatGPT · Claude · Media')}</small>
          </li>
          <li>
            <span className="benefit-symbol benefit-infinity">∞</span>
            <strong>{t('不限时长', 'Unlimited time')}</strong>
            <small>{t('高速大流量畅享', 'High-speed bandwidth')}</small>
          </li>
          <li>
            <span className="benefit-symbol">
              <Icon name="globe" />
            </span>
            <strong>{t('全球节点', 'Global routes')}</strong>
            <small>{t('美 / 日 / 英 / 德自由切换', 'US · JP · UK · DE & more')}</small>
          </li>
          <li>
            <span className="benefit-symbol">
              <Icon name="device" />
            </span>
            <strong>{tf('会员享 {limit} 台设备同时在线', 'VIP: up to {limit, plural, one {# device} other {# devices}} online', { limit })}</strong>
            <small>{t('电脑 · 平板 · 手机通用', 'PC · Tablet · Phone')}</small>
          </li>
        </ul>
      ) : null}

      <div className="plan-section-heading">
        <h2>{tab === 'subscription' ? t('选择订阅周期', 'Choose a billing period') : t('灵活使用流量', 'Choose a data pack')}</h2>
        <em className="plan-tag">{tab === 'subscription' ? t('自动开通', 'Instant') : t('方案预览', 'Preview')}</em>
        <small>
          {tab === 'subscription'
            ? tf('实时到账 · 会员享 {limit} 台通用', 'Instant · {limit, plural, one {# VIP device} other {# VIP devices}}', { limit })
            : t('参考价格 · 规划中', 'Planned feature')}
        </small>
      </div>

      {tab === 'subscription' ? (
        <div className="plan-grid" role="group" aria-label={t('订阅周期', 'Billing period')}>
          {CARD_ORDER.map((p) => {
            const months = PERIOD_MONTHS[p];
            const total = shownPrice(plans, p, overseas);
            const discount = discountPercent(plans, p, overseas);
            const selected = p === period;
            return (
              <button
                key={p}
                type="button"
                className={selected ? 'plan-card selected' : 'plan-card'}
                aria-pressed={selected}
                data-period={p}
                onClick={() => flows.store.update({ period: p })}
              >
                <span className="plan-card-head">
                  <strong>{formatMonths(months, language)}</strong>
                  <span className="plan-radio" aria-hidden="true" />
                </span>
                <span className={discount > 0 ? 'plan-pill is-discount' : 'plan-pill'}>
                  {discount > 0 ? tf('省 {discount}%', 'Save {discount}%', { discount }) : t('灵活月付', 'Monthly')}
                </span>
                <span className="plan-price">
                  {formatPrice(monthlyPriceOf(total, p), currency, language)}
                  <small>{t(' / 月', ' / mo')}</small>
                </span>
                <small className="plan-total">
                  {months > 1 ? tf('合计 {total}', 'Total {total}', { total: formatPrice(total, currency, language) }) : t('按月计算', 'Per month')}
                </small>
              </button>
            );
          })}
        </div>
      ) : (
        <div className="plan-grid data-pack-grid">
          {DATA_PACKS.map((pack) => {
            const selected = pack.id === state.dataPack;
            return (
              <button
                key={pack.id}
                type="button"
                className={selected ? 'plan-card data-pack-card selected' : 'plan-card data-pack-card'}
                aria-pressed={selected}
                onClick={() => flows.store.update({ dataPack: pack.id })}
              >
                <span className="plan-card-head">
                  <Icon name={pack.icon} />
                  <strong>{t(...pack.title)}</strong>
                  {pack.badge ? <span className="plan-pill is-discount">{t(...pack.badge)}</span> : null}
                </span>
                <small>{t(...pack.line)}</small>
                <span className="plan-price">{formatPrice(overseas ? pack.usd : pack.cny, currency, language)}</span>
              </button>
            );
          })}
        </div>
      )}

      <div className="checkout-footer">
        {tab === 'subscription' ? (
          <>
            {plan?.paymentProvider === 'stripe' ? (
              <div className="segmented payment-methods" role="group" aria-label={t('支付方式', 'Payment method')}>
                {METHODS.map(([id, zh, en]) => (
                  <button
                    key={id}
                    type="button"
                    aria-pressed={method === id}
                    className={method === id ? 'is-active' : ''}
                    disabled={!methodOffered(plan, id)}
                    onClick={() => flows.store.update({ method: id })}
                  >
                    {t(zh, en)}
                  </button>
                ))}
              </div>
            ) : null}
            {state.checkoutOpened ? (
              <div className="checkout-check">
                <span>{t('已在浏览器完成支付？', 'Finished paying in browser?')}</span>
                <button type="button" className="text-button" disabled={state.checkingPayment} onClick={() => void flows.checkPaymentNow()}>
                  {state.checkingPayment ? t('查询中…', 'Checking…') : t('立即刷新到账', 'Check payment now')}
                </button>
              </div>
            ) : null}
            <p className="checkout-note">
              {payable
                ? t('支付成功后会员时长与全球节点将自动到账。', 'Membership time and global routes activate automatically after payment.')
                : t('新套餐支付暂未配置、价格尚未同步或所选方式不可用。', 'Payment, price, or the selected method is currently unavailable.')}
            </p>
            <button type="button" className="primary-button checkout-button" disabled={busy || !payable} onClick={() => void flows.startPayment()}>
              {payLabel}
            </button>
          </>
        ) : (
          <>
            <p className="checkout-note">{t('流量套餐仍在规划中，暂未开放购买。', 'Data packs are still being planned and cannot be purchased yet.')}</p>
            <button type="button" className="primary-button checkout-button" disabled>
              {t('暂未开放', 'Coming soon')}
            </button>
          </>
        )}
      </div>

      {payment && payment.open ? <QrPaymentDialog payment={payment} /> : null}
    </section>
  );
}

// The line under a dollar amount that is settled in yuan, naming the method the user chose (or
// none). Simplified Chinese shows no line: that language pays in yuan.
export function settlementNote(method: PaymentMethod | undefined, amountText: string, language: string): string {
  if (language === 'zh') return '';
  if (method === 'wechat_pay') return wechatSettlementNote(amountText, language);
  if (method === 'alipay') return alipaySettlementNote(amountText, language);
  return plainSettlementNote(amountText, language);
}

function QrPaymentDialog({ payment }: { payment: PaymentView }) {
  const t = useTranslate();
  const { language } = useRootKeys('language');
  const flows = useAccountFlows();
  const { checkingPayment } = useAccountState();
  const { status, method } = payment;

  let title: string;
  if (status === 'paid') title = t('支付成功', 'Payment complete');
  else if (status === 'failed') title = t('支付未完成', 'Payment not completed');
  else title = method === 'wechat_pay' ? t('微信扫码支付', 'Pay with WeChat Pay') : t('支付宝扫码支付', 'Pay with Alipay');
  const settlement =
    payment.settledCny !== undefined ? settlementNote(method, formatPrice(payment.settledCny, 'cny', 'zh'), language) : '';

  return (
    <Dialog
      titleId="qr-payment-title"
      className="qr-payment-dialog"
      backdropClassName="qr-payment-backdrop"
      closable
      onClose={flows.closePaymentDialog}
    >
      <p className="settings-kicker">KAVRO / SECURE PAYMENT</p>
      <h3 id="qr-payment-title">{title}</h3>
      <p className="qr-payment-label">{payment.label}</p>
      <p className="qr-payment-amount tabular">{formatPrice(payment.amount, payment.currency, language)}</p>
      {settlement ? <small className="qr-payment-settlement">{settlement}</small> : null}

      {status === 'pending' ? (
        <>
          <img className="qr-payment-image" src={payment.image} alt={t('支付二维码', 'Payment QR code')} />
          <p className="muted">
            {t(
              '请使用对应的支付 App 扫码。支付完成后此页面会自动确认并开通会员。',
              'Scan with your payment app. This page will confirm the payment and activate membership automatically.',
            )}
          </p>
          <p className="qr-payment-waiting" role="status">
            <span className="qr-payment-dot" aria-hidden="true" />
            {t('正在等待支付确认', 'Waiting for payment confirmation')}
          </p>
          {method === 'alipay' && payment.redirectUrl ? (
            <button type="button" className="primary-button alipay-launch-button" onClick={() => void flows.openAlipayCheckout(payment.redirectUrl)}>
              {t('浏览器打开支付宝收银台', 'Open Alipay in browser')}
            </button>
          ) : null}
          <button type="button" className="quiet-button" disabled={checkingPayment} onClick={() => void flows.checkPaymentNow()}>
            {checkingPayment ? t('正在查询…', 'Checking…') : t('我已完成支付，立即查询', 'I have paid · Check now')}
          </button>
        </>
      ) : (
        <div className={status === 'paid' ? 'qr-payment-result is-paid' : 'qr-payment-result is-failed'}>
          <span className="qr-payment-mark" aria-hidden="true">
            {status === 'paid' ? '✓' : '!'}
          </span>
          <p>
            {status === 'paid'
              ? t('会员权益已更新，全球高速节点已解锁。', 'Your membership is active and global routes are unlocked.')
              : t('此订单未完成，请关闭后重新选择套餐和支付方式。', 'This order did not complete. Close this window and choose a plan again.')}
          </p>
        </div>
      )}

      <button
        type="button"
        className="primary-button qr-payment-done"
        onClick={status === 'pending' ? flows.closePaymentDialog : flows.dropPayment}
      >
        {status === 'pending' ? t('稍后返回', 'Close for now') : t('完成', 'Done')}
      </button>
    </Dialog>
  );
}
