// Language-dependent formats: day and month counts, plan labels, dates, prices and the few
// sentences with values that the screens build. Numbers themselves stay ASCII digits everywhere.
import { languageEntry } from './languages';
import { formatMessage } from './plural';

const own = <T>(table: Readonly<Record<string, T>>, key: string): T | undefined =>
  Object.hasOwn(table, key) ? table[key] : undefined;

// A count written with its word: one form per plural category of the language (plural.ts), or a
// plain template where the word does not change with the number.
const DAYS: Record<string, string> = {
  zh: '{n} 天',
  'zh-tw': '{n} 天',
  en: '{n, plural, one {# day} other {# days}}',
  // Two days in the dual; three to ten in the plural; eleven to ninety-nine in the accusative
  // singular; hundreds in the genitive singular.
  ar: '{n, plural, zero {# أيام} one {# يوم} two {# يومين} few {# أيام} many {# يومًا} other {# يوم}}',
  ru: '{n, plural, one {# день} few {# дня} many {# дней} other {# дня}}',
  ja: '{n} 日',
  ko: '{n}일',
  es: '{n, plural, one {# día} many {# días} other {# días}}',
  fr: '{n, plural, one {# jour} many {# jours} other {# jours}}',
  de: '{n, plural, one {# Tag} other {# Tage}}',
  // Brazilian usage counts no days in the plural.
  pt: '{n, plural, =0 {# dias} one {# dia} many {# dias} other {# dias}}',
  it: '{n, plural, one {# giorno} many {# giorni} other {# giorni}}',
  tr: '{n} gün',
  nl: '{n, plural, one {# dag} other {# dagen}}',
  sv: '{n, plural, one {# dag} other {# dagar}}',
  no: '{n, plural, one {# dag} other {# dager}}',
  da: '{n, plural, one {# dag} other {# dage}}',
  el: '{n, plural, one {# ημέρα} other {# ημέρες}}',
  fa: '{n} روز',
  az: '{n} gün',
};

const DAYS_SHORT: Record<string, string> = {
  zh: '{n} 天',
  'zh-tw': '{n} 天',
  ar: '{n} ي',
  ru: '{n} дн.',
  ja: '{n}日',
  ko: '{n}일',
  el: '{n} ημ.',
  fa: '{n} روز',
};

const MONTHS: Record<string, string> = {
  zh: '{n} 个月',
  'zh-tw': '{n} 個月',
  en: '{n, plural, one {# month} other {# months}}',
  // One month is written without its digit.
  ar: '{n, plural, zero {# شهر} one {شهر واحد} two {شهران} few {# أشهر} many {# شهرًا} other {# شهر}}',
  ru: '{n, plural, one {# месяц} few {# месяца} many {# месяцев} other {# месяца}}',
  ja: '{n} ヶ月',
  ko: '{n}개월',
  es: '{n, plural, one {# mes} many {# meses} other {# meses}}',
  // "mois" is the same in every number.
  fr: '{n, plural, one {# mois} many {# mois} other {# mois}}',
  de: '{n, plural, one {# Monat} other {# Monate}}',
  pt: '{n, plural, =0 {# meses} one {# mês} many {# meses} other {# meses}}',
  it: '{n, plural, one {# mese} many {# mesi} other {# mesi}}',
  tr: '{n} ay',
  nl: '{n, plural, one {# maand} other {# maanden}}',
  sv: '{n, plural, one {# månad} other {# månader}}',
  no: '{n, plural, one {# måned} other {# måneder}}',
  da: '{n, plural, one {# måned} other {# måneder}}',
  el: '{n, plural, one {# μήνας} other {# μήνες}}',
  fa: '{n} ماه',
  az: '{n} ay',
};

// The tables above, for the test that holds every count to its language's plural categories.
export const COUNT_FORMS = { days: DAYS, months: MONTHS } as const;

// Unknown languages write counts as English does.
export function formatDays(n: number, language: string): string {
  return formatMessage(own(DAYS, language) ?? DAYS.en, language, { n });
}

export function formatDaysShort(n: number, language: string): string {
  return formatMessage(own(DAYS_SHORT, language) ?? '{n}d', language, { n });
}

export function formatMonths(n: number, language: string): string {
  return formatMessage(own(MONTHS, language) ?? MONTHS.en, language, { n });
}

const PERIOD_MONTHS: Record<string, number> = { yearly: 12, halfyear: 6, quarterly: 3 };

const PLAN_LABELS: Record<string, (m: number, months: string) => string> = {
  'zh-tw': (m) => `KavroPlus ${m} 個月會員`,
  en: (m) => `KavroPlus ${m}-Month Membership`,
  ar: (_m, months) => `اشتراك KavroPlus لمدة ${months}`,
  ru: (_m, months) => `Подписка KavroPlus на ${months}`,
  ja: (m) => `KavroPlus ${m}ヶ月プラン`,
  ko: (m) => `KavroPlus ${m}개월 멤버십`,
  es: (_m, months) => `Suscripción KavroPlus de ${months}`,
  fr: (_m, months) => `Abonnement KavroPlus ${months}`,
  de: (_m, months) => `KavroPlus ${months}-Abo`,
  pt: (_m, months) => `Plano KavroPlus de ${months}`,
  it: (_m, months) => `Abbonamento KavroPlus ${months}`,
  tr: (m) => `KavroPlus ${m} Aylık Üyelik`,
  nl: (_m, months) => `KavroPlus-abonnement (${months})`,
  sv: (_m, months) => `KavroPlus-prenumeration (${months})`,
  no: (_m, months) => `KavroPlus-abonnement (${months})`,
  da: (_m, months) => `KavroPlus-abonnement (${months})`,
  el: (_m, months) => `Συνδρομή KavroPlus (${months})`,
  fa: (m) => `اشتراک ${m} ماهه KavroPlus`,
  az: (m) => `KavroPlus ${m} aylıq abunəlik`,
};

// Simplified Chinese shows the service's own label; every other language names the period itself.
export function planLabel(period: string, serviceLabel: string, language: string): string {
  if (language === 'zh') return serviceLabel;
  const m = own(PERIOD_MONTHS, period) ?? 1;
  const label = own(PLAN_LABELS, language) ?? PLAN_LABELS.en;
  return label(m, formatMonths(m, language));
}

const WECHAT_NOTES: Record<string, string> = {
  zh: '',
  'zh-tw': '微信支付將按等值人民幣 {amount} CNY 結算',
  en: 'WeChat Pay settles equivalent {amount} CNY',
  ar: 'يُسوّى الدفع عبر WeChat Pay بما يعادل {amount} CNY',
  ru: 'WeChat Pay спишет эквивалент {amount} CNY',
  de: 'WeChat Pay rechnet den Gegenwert von {amount} CNY ab',
  fr: 'WeChat Pay débite l’équivalent de {amount} CNY',
  nl: 'WeChat Pay rekent het equivalent van {amount} CNY af',
  tr: 'WeChat Pay, {amount} CNY karşılığı tahsil eder',
  ja: 'WeChat Pay では相当額の {amount} CNY で決済されます',
  ko: 'WeChat Pay는 {amount} CNY 상당액으로 결제됩니다',
  es: 'WeChat Pay cobra el equivalente a {amount} CNY',
  pt: 'O WeChat Pay cobra o equivalente a {amount} CNY',
  it: 'WeChat Pay addebita l’equivalente di {amount} CNY',
  sv: 'WeChat Pay debiterar motsvarande {amount} CNY',
  no: 'WeChat Pay belaster tilsvarende {amount} CNY',
  da: 'WeChat Pay opkræver, hvad der svarer til {amount} CNY',
  el: 'Το WeChat Pay χρεώνει το ισόποσο των {amount} CNY',
  fa: 'WeChat Pay معادل {amount} CNY تسویه می‌کند',
  az: 'WeChat Pay ekvivalent {amount} CNY ilə hesablaşır',
};

const ALIPAY_NOTES: Record<string, string> = {
  zh: '',
  'zh-tw': '支付寶將按等值人民幣 {amount} CNY 結算',
  en: 'Alipay settles equivalent {amount} CNY',
  ar: 'يُسوّى الدفع عبر Alipay بما يعادل {amount} CNY',
  ru: 'Alipay спишет эквивалент {amount} CNY',
  de: 'Alipay rechnet den Gegenwert von {amount} CNY ab',
  fr: 'Alipay débite l’équivalent de {amount} CNY',
  nl: 'Alipay rekent het equivalent van {amount} CNY af',
  tr: 'Alipay, {amount} CNY karşılığı tahsil eder',
  ja: 'Alipay では相当額の {amount} CNY で決済されます',
  ko: 'Alipay는 {amount} CNY 상당액으로 결제됩니다',
  es: 'Alipay cobra el equivalente a {amount} CNY',
  pt: 'O Alipay cobra o equivalente a {amount} CNY',
  it: 'Alipay addebita l’equivalente di {amount} CNY',
  sv: 'Alipay debiterar motsvarande {amount} CNY',
  no: 'Alipay belaster tilsvarende {amount} CNY',
  da: 'Alipay opkræver, hvad der svarer til {amount} CNY',
  el: 'Το Alipay χρεώνει το ισόποσο των {amount} CNY',
  fa: 'Alipay معادل {amount} CNY تسویه می‌کند',
  az: 'Alipay ekvivalent {amount} CNY ilə hesablaşır',
};

// When no method is chosen yet.
const PLAIN_SETTLEMENT_NOTES: Record<string, string> = {
  zh: '',
  'zh-tw': '將按等值人民幣 {amount} CNY 結算',
  en: 'Settled as the equivalent of {amount} CNY',
  ar: 'تتم التسوية بما يعادل {amount} CNY',
  ru: 'Оплата спишется в эквиваленте {amount} CNY',
  de: 'Abgerechnet wird der Gegenwert von {amount} CNY',
  fr: 'Réglé à l’équivalent de {amount} CNY',
  nl: 'Afgerekend als het equivalent van {amount} CNY',
  tr: '{amount} CNY karşılığı olarak tahsil edilir',
  ja: '相当額の {amount} CNY で決済されます',
  ko: '{amount} CNY 상당액으로 결제됩니다',
  es: 'Se cobra el equivalente a {amount} CNY',
  pt: 'Cobrado como o equivalente a {amount} CNY',
  it: 'Addebitato come l’equivalente di {amount} CNY',
  sv: 'Debiteras som motsvarande {amount} CNY',
  no: 'Belastes som tilsvarende {amount} CNY',
  da: 'Opkræves som svarende til {amount} CNY',
  el: 'Χρεώνεται το ισόποσο των {amount} CNY',
  fa: 'معادل {amount} CNY تسویه می‌شود',
  az: 'Ekvivalent {amount} CNY ilə hesablaşılır',
};

// amountText is the settled amount already written in the Simplified Chinese currency format.
export function alipaySettlementNote(amountText: string, language: string): string {
  const note = own(ALIPAY_NOTES, language) ?? ALIPAY_NOTES.en;
  return note.replace('{amount}', () => amountText);
}

export function plainSettlementNote(amountText: string, language: string): string {
  const note = own(PLAIN_SETTLEMENT_NOTES, language) ?? PLAIN_SETTLEMENT_NOTES.en;
  return note.replace('{amount}', () => amountText);
}

// amountText is the settled amount already written in the Simplified Chinese currency format.
export function wechatSettlementNote(amountText: string, language: string): string {
  const note = own(WECHAT_NOTES, language) ?? WECHAT_NOTES.en;
  return note.replace('{amount}', () => amountText);
}

const INVITES: Record<string, readonly [heading: string, sentence: string]> = {
  zh: ['KAVRO 邀请码：{code}', '安装后打开「推荐」页绑定，好友首次开通套餐后我可获得会员时长奖励。'],
  'zh-tw': ['KAVRO 邀請碼：{code}', '安裝後打開「推薦有獎」綁定邀請碼，好友首次開通方案即可獲得會員時長獎勵。'],
  en: [
    'KAVRO Invite Code: {code}',
    'Open "Invite & earn" in KAVRO and link this code before your first plan to unlock bonus membership time.',
  ],
  ar: ['رمز دعوة KAVRO: {code}', 'افتح «ادعُ واربح» في KAVRO واربط هذا الرمز قبل شراء أول خطة لتحصل على وقت عضوية إضافي.'],
  ru: ['Код приглашения KAVRO: {code}', 'Откройте «Пригласи и получи» в KAVRO и привяжите код до первой покупки, чтобы получить бонусные дни тарифа.'],
  de: ['KAVRO-Einladungscode: {code}', 'Öffne „Einladen & verdienen“ in KAVRO und verknüpfe diesen Code vor deiner ersten Mitgliedschaft, um Bonuszeit zu erhalten.'],
  fr: ['Code d’invitation KAVRO : {code}', 'Ouvrez « Inviter et gagner » dans KAVRO et associez ce code avant votre première adhésion pour obtenir du temps bonus.'],
  nl: ['KAVRO-uitnodigingscode: {code}', 'Open "Uitnodigen & verdienen" in KAVRO en koppel deze code vóór je eerste pakket voor extra lidmaatschapstijd.'],
  tr: ['KAVRO davet kodu: {code}', 'KAVRO’da "Davet et & kazan" bölümünü açın ve ilk planınızdan önce bu kodu bağlayarak bonus üyelik süresi kazanın.'],
  ja: ['KAVRO 招待コード：{code}', 'KAVRO の「招待して特典」を開き、初回プランの前にこのコードを連携すると会員期間のボーナスがもらえます。'],
  ko: ['KAVRO 초대 코드: {code}', 'KAVRO에서 "초대하고 혜택 받기"를 열고 첫 요금제 전에 이 코드를 연결하면 보너스 멤버십 기간을 받습니다.'],
  es: ['Código de invitación de KAVRO: {code}', 'Abre «Invita y gana» en KAVRO y vincula este código antes de tu primer plan para obtener tiempo extra de membresía.'],
  pt: ['Código de convite KAVRO: {code}', 'Abra "Convide e ganhe" no KAVRO e vincule este código antes do seu primeiro plano para ganhar dias extras no plano.'],
  it: ['Codice invito KAVRO: {code}', 'Apri «Invita e guadagna» in KAVRO e collega questo codice prima del tuo primo piano per ottenere tempo bonus.'],
  sv: ['KAVRO-inbjudningskod: {code}', 'Öppna "Bjud in & tjäna" i KAVRO och koppla koden före din första plan för att få extra medlemstid.'],
  no: ['KAVRO-invitasjonskode: {code}', 'Åpne «Inviter og tjen» i KAVRO og koble koden før din første plan for å få ekstra medlemstid.'],
  da: ['KAVRO-invitationskode: {code}', 'Åbn "Inviter og tjen" i KAVRO, og tilknyt koden før din første plan for at få ekstra medlemstid.'],
  el: ['Κωδικός πρόσκλησης KAVRO: {code}', 'Ανοίξτε «Προσκάλεσε & κέρδισε» στο KAVRO και συνδέστε τον κωδικό πριν από το πρώτο σας πρόγραμμα για επιπλέον χρόνο στο πρόγραμμά σας.'],
  fa: ['کد دعوت KAVRO: {code}', 'در KAVRO بخش «دعوت کن و جایزه بگیر» را باز کنید و پیش از اولین طرح این کد را پیوند دهید تا زمان عضویت هدیه بگیرید.'],
  az: ['KAVRO dəvət kodu: {code}', 'KAVRO-da "Dəvət et və qazan" bölməsini açın və ilk planınızdan əvvəl bu kodu bağlayaraq bonus üzvlük vaxtı qazanın.'],
};

export function inviteMessage(code: string, language: string): string {
  const [heading, sentence] = own(INVITES, language) ?? INVITES.en;
  return `${heading.replace('{code}', () => code)}\n${sentence}`;
}

const EXPIRY_WORDS: Record<string, readonly [notProvided: string, expired: string]> = {
  zh: ['未提供', '已到期'],
  'zh-tw': ['未提供', '已到期'],
  en: ['Not provided', 'Expired'],
  ja: ['未提供', '期限切れ'],
  ar: ['غير متوفر', 'منتهي الصلاحية'],
  ru: ['Не указано', 'Истекло'],
  ko: ['미제공', '만료됨'],
  es: ['No disponible', 'Vencido'],
  fr: ['Non fourni', 'Expiré'],
  de: ['Nicht angegeben', 'Abgelaufen'],
  pt: ['Não informado', 'Expirado'],
  it: ['Non fornito', 'Scaduto'],
  tr: ['Belirtilmedi', 'Süresi doldu'],
  nl: ['Niet opgegeven', 'Verlopen'],
  sv: ['Ej angivet', 'Utgått'],
  no: ['Ikke oppgitt', 'Utløpt'],
  da: ['Ikke angivet', 'Udløbet'],
  el: ['Δεν παρέχεται', 'Έληξε'],
  fa: ['نامشخص', 'منقضیشده'],
  az: ['Qeyd edilməyib', 'Müddəti bitib'],
};

const DAY_MS = 86_400_000;

// expireAt is a Unix time in seconds; the days left are rounded up to the next whole day.
export function subscriptionDaysLeft(
  expireAt: number | null | undefined,
  language: string,
  now: number = Date.now(),
): string {
  const [notProvided, expired] = own(EXPIRY_WORDS, language) ?? EXPIRY_WORDS.en;
  if (!expireAt || !Number.isFinite(expireAt)) return notProvided;
  const left = expireAt * 1000 - now;
  if (left <= 0) return expired;
  return formatDays(Math.ceil(left / DAY_MS), language);
}

type PlatformLabels = Readonly<Record<string, string>>;

const PLATFORM_LABELS: Record<string, PlatformLabels> = {
  zh: { windows: 'Windows 电脑', macos: 'macOS 电脑', linux: 'Linux 电脑', android: 'Android 手机', tablet: 'Android 平板', ios: 'iPhone', ipad: 'iPad 平板', other: '桌面设备' },
  'zh-tw': { windows: 'Windows 電腦', macos: 'macOS 電腦', linux: 'Linux 電腦', android: 'Android 手機', tablet: 'Android 平板', ios: 'iPhone', ipad: 'iPad 平板', other: '桌面裝置' },
  en: { windows: 'Windows PC', macos: 'macOS', linux: 'Linux PC', android: 'Android Phone', tablet: 'Android Tablet', ios: 'iPhone', ipad: 'iPad', other: 'Device' },
  ar: { windows: 'كمبيوتر Windows', macos: 'macOS', linux: 'كمبيوتر Linux', android: 'هاتف Android', tablet: 'جهاز Android اللوحي', ios: 'iPhone', ipad: 'iPad', other: 'جهاز' },
  ru: { windows: 'ПК с Windows', macos: 'macOS', linux: 'ПК с Linux', android: 'Телефон Android', tablet: 'Планшет Android', ios: 'iPhone', ipad: 'iPad', other: 'Устройство' },
  de: { windows: 'Windows-PC', macos: 'macOS', linux: 'Linux-PC', android: 'Android-Smartphone', tablet: 'Android-Tablet', ios: 'iPhone', ipad: 'iPad', other: 'Gerät' },
  fr: { windows: 'PC Windows', macos: 'macOS', linux: 'PC Linux', android: 'Téléphone Android', tablet: 'Tablette Android', ios: 'iPhone', ipad: 'iPad', other: 'Appareil' },
  nl: { windows: 'Windows-pc', macos: 'macOS', linux: 'Linux-pc', android: 'Android-telefoon', tablet: 'Android-tablet', ios: 'iPhone', ipad: 'iPad', other: 'Apparaat' },
  tr: { windows: 'Windows PC', macos: 'macOS', linux: 'Linux PC', android: 'Android Telefon', tablet: 'Android Tablet', ios: 'iPhone', ipad: 'iPad', other: 'Cihaz' },
  ja: { windows: 'Windows PC', macos: 'macOS', linux: 'Linux PC', android: 'Android スマホ', tablet: 'Android タブレット', ios: 'iPhone', ipad: 'iPad', other: 'デバイス' },
  ko: { windows: 'Windows PC', macos: 'macOS', linux: 'Linux PC', android: 'Android 휴대폰', tablet: 'Android 태블릿', ios: 'iPhone', ipad: 'iPad', other: '기기' },
  es: { windows: 'PC con Windows', macos: 'macOS', linux: 'PC con Linux', android: 'Teléfono Android', tablet: 'Tableta Android', ios: 'iPhone', ipad: 'iPad', other: 'Dispositivo' },
  pt: { windows: 'PC Windows', macos: 'macOS', linux: 'PC Linux', android: 'Celular Android', tablet: 'Tablet Android', ios: 'iPhone', ipad: 'iPad', other: 'Dispositivo' },
  it: { windows: 'PC Windows', macos: 'macOS', linux: 'PC Linux', android: 'Telefono Android', tablet: 'Tablet Android', ios: 'iPhone', ipad: 'iPad', other: 'Dispositivo' },
  sv: { windows: 'Windows-dator', macos: 'macOS', linux: 'Linux-dator', android: 'Android-telefon', tablet: 'Android-surfplatta', ios: 'iPhone', ipad: 'iPad', other: 'Enhet' },
  no: { windows: 'Windows-PC', macos: 'macOS', linux: 'Linux-PC', android: 'Android-telefon', tablet: 'Android-nettbrett', ios: 'iPhone', ipad: 'iPad', other: 'Enhet' },
  da: { windows: 'Windows-pc', macos: 'macOS', linux: 'Linux-pc', android: 'Android-telefon', tablet: 'Android-tablet', ios: 'iPhone', ipad: 'iPad', other: 'Enhed' },
  el: { windows: 'Υπολογιστής Windows', macos: 'macOS', linux: 'Υπολογιστής Linux', android: 'Κινητό Android', tablet: 'Tablet Android', ios: 'iPhone', ipad: 'iPad', other: 'Συσκευή' },
  fa: { windows: 'رایانه Windows', macos: 'macOS', linux: 'رایانه Linux', android: 'گوشی Android', tablet: 'تبلت Android', ios: 'iPhone', ipad: 'iPad', other: 'دستگاه' },
  az: { windows: 'Windows kompüteri', macos: 'macOS', linux: 'Linux kompüteri', android: 'Android telefonu', tablet: 'Android planşeti', ios: 'iPhone', ipad: 'iPad', other: 'Cihaz' },
};

export function devicePlatformLabel(platform: string, language: string): string {
  const labels = own(PLATFORM_LABELS, language);
  return (labels && own(labels, platform)) ?? own(PLATFORM_LABELS.en, platform) ?? String(platform).toUpperCase();
}

function toDate(value: string | number | Date): Date | null {
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

// Dates and times with the language's locale; a value the date parser cannot read is shown as it came.
export function formatDateTime(value: string | number | Date, language: string): string {
  const date = toDate(value);
  return date ? date.toLocaleString(languageEntry(language).bcp47) : String(value);
}

export function formatDate(value: string | number | Date, language: string): string {
  const date = toDate(value);
  return date ? date.toLocaleDateString(languageEntry(language).bcp47) : String(value);
}

const PRICE_LOCALES: Record<string, string> = { zh: 'zh-CN', 'zh-tw': 'zh-TW' };

// An amount in minor units. Dollars are written the same way in every language.
export function formatPrice(amount: number, currency: string, language: string = 'zh'): string {
  const value = amount / 100;
  if (currency.toLowerCase() === 'usd') return `$${value.toFixed(2)}`;
  const locale = own(PRICE_LOCALES, language) ?? 'en-US';
  try {
    return new Intl.NumberFormat(locale, { style: 'currency', currency: currency.toUpperCase() }).format(value);
  } catch {
    // Not a currency code the platform knows.
    return `${value.toFixed(2)} ${currency.toUpperCase()}`;
  }
}
