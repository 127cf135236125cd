// Every text the screens show, and every message of the native side, is answered in every
// language by its own table, the fallback table or the pattern rules, never by the English
// last resort; and languages with a script of their own are written in it.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { fallbackTranslations } from './fallback';
import {
  devicePlatformLabel,
  formatDays,
  formatDaysShort,
  formatMonths,
  inviteMessage,
  planLabel,
  subscriptionDaysLeft,
  wechatSettlementNote,
} from './format';
import { UI_LANGUAGES } from './languages';
import { englishTemplate, nativeMessages, templateRules } from './native';
import { placeNameRules } from './nodeNames';
import { extractPairs } from './pairs';
import { patternRules } from './patterns';
import { SET_A, SET_B, translationTables } from './tables';
import { localizeMessage, lookup, translate } from './translate';

const here = dirname(fileURLToPath(import.meta.url));
const pageRoot = join(here, '..');
const repoRoot = join(here, '..', '..', '..');

// The local agent page stays in English in every language but Chinese; the lookup itself and its
// tests are not screens.
const pairs = extractPairs(pageRoot, ['i18n', 'pages/agent']);

// Texts that show in English by design, and one unit word that only the Chinese pages show.
const ENGLISH_ONLY = new Set([
  '请输入当前登录密码以查看或复制专属激活码：',
  '请输入当前登录密码以确认重置激活码：',
  '密码校验未通过，无法显示完整激活码。',
  '运行中 (127.0.0.1:12) · 12 个授权 Agent · 12 条自定义分流规则',
  '12 待确认',
]);
const CHINESE_PAGES_ONLY = new Set(['条']);

const LANGUAGES = [...SET_A, ...SET_B];

describe('the page in every language', () => {
  it('finds the screens’ pairs in the sources', () => {
    // The extraction itself must see the screens: a pair from the stage, one from a template
    // literal and one from a message table.
    const chinese = new Set(pairs.map((p) => p.chinese));
    for (const text of ['已连接', '正在切换到 12…', '登录成功。']) expect(chinese).toContain(text);
  });

  it.each(LANGUAGES)('%s answers every pair the screens show', (language) => {
    const missing = pairs
      .filter((p) => !ENGLISH_ONLY.has(p.chinese) && !(CHINESE_PAGES_ONLY.has(p.chinese) && language !== 'zh-tw'))
      .filter((p) => lookup(language, p.chinese) === null)
      .map((p) => `${p.at}: ${p.chinese} / ${p.english}`);
    expect([...new Set(missing)]).toEqual([]);
  });

  it.each(LANGUAGES)('%s answers every message of the native side', (language) => {
    const table = translationTables.get(language);
    const keys = [...nativeMessages.keys(), ...templateRules.map((r) => r.key)];
    expect(keys.filter((key) => !table?.get(key))).toEqual([]);
  });

  it('keeps the texts of the agent page and the password check in English', () => {
    for (const language of LANGUAGES) {
      for (const text of ENGLISH_ONLY) expect(lookup(language, text)).toBeNull();
    }
  });

  it('gives the set B languages the fallback table’s texts in their own tables', () => {
    for (const language of SET_B) {
      const table = translationTables.get(language);
      const missing = [...fallbackTranslations.keys()].filter((k) => k !== '选择线路' && k !== '凯沃' && !table?.get(k));
      expect(missing).toEqual([]);
    }
  });

  it('holds no keys that no screen and no native message uses', () => {
    const used = new Set([
      ...pairs.map((p) => p.chinese),
      ...nativeMessages.keys(),
      ...templateRules.map((r) => r.key),
      ...fallbackTranslations.keys(),
      'KAVRO',
    ]);
    for (const language of LANGUAGES) {
      const stale = [...(translationTables.get(language)?.keys() ?? [])].filter((k) => !used.has(k));
      expect({ language, stale }).toEqual({ language, stale: [] });
    }
  });
});

// Each script's letters; a value must use them unless all its Latin words come from the Chinese
// text itself ("HTTPS", "sing-box") or are names that stay in Latin letters.
const LATIN_NAMES = new Set(['KAVRO', 'VPN', 'Alipay', 'WeChat', 'Pay', 'PROXY', 'OK']);
const SCRIPTS: Readonly<Record<string, RegExp>> = {
  ar: /[\u0600-\u06ff]/,
  fa: /[\u0600-\u06ff]/,
  el: /[\u0370-\u03ff]/,
  ru: /[\u0400-\u04ff]/,
  ja: /[\u3040-\u30ff\u4e00-\u9fff]/,
  ko: /[\uac00-\ud7af]/,
  'zh-tw': /[\u4e00-\u9fff]/,
};

// Characters that exist only in the Simplified form; a Taiwanese text has none of them apart from
// the product's Chinese name, which is the same in both.
const SIMPLIFIED_ONLY = /[们这后设线连网络账户会员选择请级订阅证删码启动关闭开换输显隐页节点测试确认复录议时间钟击变态码为号该图标单动实区简机开发览广费买卖东将对过还进运报认证]/;

describe('scripts', () => {
  it.each(Object.keys(SCRIPTS))('%s is written in its own script', (language) => {
    const script = SCRIPTS[language];
    const wrong = [...(translationTables.get(language) ?? new Map<string, string>())]
      .filter(([key, value]) => !script.test(value) && (value.match(/[A-Za-z]{2,}/g) ?? []).some((w) => !key.includes(w) && !LATIN_NAMES.has(w)))
      .map(([key, value]) => `${key} → ${value}`);
    expect(wrong).toEqual([]);
  });

  it('writes Traditional Chinese in traditional characters', () => {
    const simplified = [...(translationTables.get('zh-tw') ?? new Map<string, string>())]
      .filter(([key, value]) => key !== '凯沃' && SIMPLIFIED_ONLY.test(value.replace(/凯沃/g, '')))
      .map(([key, value]) => `${key} → ${value}`);
    expect(simplified).toEqual([]);
  });
});

// Native messages as the C++ sources declare them, in the folders whose failures the page shows,
// and the messages named of files whose other texts it shows as they come (log lines).
const NATIVE_SOURCES: (string | [path: string, names: RegExp])[] = [
  'src/adblock',
  'src/connection',
  'src/core',
  'src/desktop',
  'src/engine',
  'src/servers',
  'src/routing/rule_sets.cpp',
  'src/routing/rule_set_update.cpp',
  'src/mcp/listener.cpp',
  'src/update',
  // The window's answers about plans, snapshots and agents' requests.
  ['src/policy/custom_routing.cpp', /^k(UnknownPlan|StalePlan|ApplyRestored|SavedUnverified|UnknownSnapshot|NoSnapshot|UnknownConfirmation|ConfirmationResolved|ConfirmationExpired|ConnectionChanged)$/],
  // Why a routing change's verification ended when the program quit under it.
  ['src/policy/routing_verify.h', /^kVerifyCutByExit$/],
  // The window host's answer to a message from the page that it cannot read.
  'src/shell/bridge_script.h',
];

function nativeSourceFiles(path: string): string[] {
  const full = join(repoRoot, path);
  if (!statSync(full, { throwIfNoEntry: false })) return [];
  if (statSync(full).isFile()) return [full];
  return readdirSync(full).flatMap((name) => nativeSourceFiles(join(path, name)));
}

function declaredMessages(): { text: string; at: string }[] {
  const found: { text: string; at: string }[] = [];
  for (const entry of NATIVE_SOURCES) {
    const [path, names] = typeof entry === 'string' ? [entry, /./] : entry;
    for (const file of nativeSourceFiles(path)) {
      if (!/\.(h|cpp)$/.test(file) || /_test\.cpp$/.test(file)) continue;
      const source = readFileSync(file, 'utf8');
      for (const match of source.matchAll(/constexpr[^=;]*?(\w+)(?:\[\])?\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) {
        if (!names.test(match[1])) continue;
        const text = [...match[2].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
        if (/[\u4e00-\u9fff]/.test(text)) found.push({ text, at: file.slice(repoRoot.length + 1) });
      }
    }
  }
  return found;
}

describe('native messages', () => {
  const declared = declaredMessages();

  it('knows every message the native side declares', () => {
    expect(declared.length).toBeGreaterThan(0);
    const unknown = declared
      .map(({ text, at }) => {
        let n = 0;
        const key = text.replace(/\{\}/g, () => `{${(n += 1)}}`);
        // A message that the native side ends with a detail ("…：" + text) is a key up to the detail.
        const known = [key, key.replace(/\{\d\}$/, '')].some((k) => nativeMessages.has(k) || englishTemplate(k) !== undefined);
        return known ? null : `${at}: ${text}`;
      })
      .filter((x) => x !== null);
    expect(unknown).toEqual([]);
  });

  it.each([
    ['en', '登录状态已失效，请重新登录。', 'Your session has expired. Please sign in again.'],
    ['de', '登录状态已失效，请重新登录。', 'Deine Sitzung ist abgelaufen. Bitte melde dich erneut an.'],
    ['zh', '登录状态已失效，请重新登录。', '登录状态已失效，请重新登录。'],
    ['en', 'VPN 核心启动失败（退出码 3）：bad config', 'The VPN core failed to start (exit code 3): bad config'],
    ['en', '所选线路 可访问公网，延迟 80 ms。', 'The selected route reaches the internet, latency 80 ms.'],
    ['en', '订阅服务器返回 HTTP 404。', 'The subscription server answered HTTP 404.'],
    // joined to the page's own sentence, and to a detail of its own
    ['en', '连接失败。 Disconnected.', 'Connection failed. Disconnected.'],
    ['en', 'Failed to switch to US: 无法启动线路测试核心：spawn failed', 'Failed to switch to US: Could not start the route test core: spawn failed'],
    // texts the page has already translated, and unknown Chinese, stay as they are
    ['fr', 'Connexion rétablie.', 'Connexion rétablie.'],
    ['en', '未知的错误', '未知的错误'],
    // an updater failure: where it happened, then its cause, each in the language
    ['en', '无法从 https://a.test/latest.json 获取更新信息：服务器返回 HTTP 404。', 'Could not get the update information from https://a.test/latest.json: The server answered HTTP 404.'],
    ['de', '无法下载更新：连续 30 秒没有收到数据。', 'Das Update konnte nicht heruntergeladen werden: Seit 30 Sekunden sind keine Daten angekommen.'],
    ['ja', '无法安装更新：更新签名校验失败。', '更新をインストールできません：更新の署名を検証できません。'],
    ['zh', '无法下载更新：连续 30 秒没有收到数据。', '无法下载更新：连续 30 秒没有收到数据。'],
    ['en', '无法下载更新：服务器不支持从中断处继续下载。', 'Could not download the update: The server does not resume a download where it stopped.'],
    ['fr', '无法下载更新：服务器上的安装包在下载期间发生了变化。', 'Impossible de télécharger la mise à jour : Le paquet sur le serveur a changé pendant le téléchargement.'],
    ['en', '无法下载更新：下载速度过慢：最近 60 秒内平均每秒不到 8 KB。', 'Could not download the update: The download is too slow: less than 8 KB per second on average over the last 60 seconds.'],
    ['ru', '无法下载更新：下载速度过慢：最近 60 秒内平均每秒不到 8 KB。', 'Не удалось загрузить обновление: Загрузка идёт слишком медленно: в среднем меньше 8 КБ в секунду за последние 60 с.'],
    // the reason a download's progress goes back to zero
    ['de', '下载已从头重新开始：服务器返回的数据与请求的部分不符。', 'Der Download hat von vorn begonnen: Der Server hat andere Daten gesendet als den angeforderten Teil.'],
    // the window host's answer to a call it could not read
    ['en', 'KAVRO 无法读取窗口发出的请求，操作未执行，请重启 KAVRO 后重试。', "KAVRO could not read the window's request, so nothing was done. Restart KAVRO and try again."],
    ['ru', 'KAVRO 无法读取窗口发出的请求，操作未执行，请重启 KAVRO 后重试。', 'KAVRO не удалось прочитать запрос окна, поэтому ничего не выполнено. Перезапустите KAVRO и повторите.'],
    // the webview's own words for a request that never arrived
    ['de', 'Failed to fetch', 'Anfrage fehlgeschlagen. Bitte später erneut versuchen.'],
    ['zh', 'Failed to fetch', '请求失败，请稍后重试。'],
  ])('%s shows %j as %j', (language, text, shown) => {
    expect(localizeMessage(language, text)).toBe(shown);
  });

  it('shows the answers to approving or rejecting an agent’s request in every language, without Chinese where the language has no Chinese script', () => {
    // As the native side sends them, the handled one with the request's status.
    const sent = [
      '未找到该待确认请求。',
      '该待确认请求已过期，请让 Agent 重新发起请求。',
      '该待确认请求已处理（consumed），不能再次确认。',
      '该断开请求针对的 VPN 连接已结束或已重新建立，为避免断开新的连接，此请求已作废，请让 Agent 重新发起请求。',
    ];
    expect(sent.map((text) => localizeMessage('en', text))).toEqual([
      'The confirmation request was not found.',
      'This confirmation request has expired. Ask the agent to send the request again.',
      'This confirmation request has already been handled (consumed) and cannot be confirmed again.',
      'The VPN connection this disconnect request was meant for has ended or has been re-established. The request was voided so that the new connection is not cut. Ask the agent to send the request again.',
    ]);
    expect(localizeMessage('de', sent[2])).toBe('Diese Bestätigungsanfrage wurde bereits bearbeitet (consumed) und kann nicht erneut bestätigt werden.');
    const wrong = LANGUAGES.flatMap((code) =>
      sent
        .map((text) => [text, localizeMessage(code, text)])
        .filter(([text, shown]) => shown === text || (!['zh-tw', 'ja'].includes(code) && /[\u4e00-\u9fff]/.test(shown)))
        .map(([, shown]) => `${code}: ${shown}`),
    );
    expect(wrong).toEqual([]);
  });

  it('shows a stale plan’s refusal in every language with its code, plan and versions carried over', () => {
    // As the window's apply answers a plan previewed before another change landed.
    const sent = "POLICY_VERSION_CONFLICT (409): 方案 'plan_0123456789ab' 基于旧版本 v2 构建，但当前策略已演进至 v13。请重新预览后再应用。";
    expect(localizeMessage('en', sent)).toBe(
      "POLICY_VERSION_CONFLICT (409): The plan 'plan_0123456789ab' was built on the old version v2, but the policy has since moved on to v13. Preview it again, then apply.",
    );
    expect(localizeMessage('zh', sent)).toBe(sent);
    const wrong = LANGUAGES.map((code) => [code, localizeMessage(code, sent)])
      .filter(
        ([code, shown]) =>
          !['POLICY_VERSION_CONFLICT (409)', 'plan_0123456789ab', 'v2', 'v13'].every((part) => shown.includes(part)) ||
          shown.includes('基于旧版本') ||
          (!['zh-tw', 'ja'].includes(code) && /[\u4e00-\u9fff]/.test(shown)),
      )
      .map(([code, shown]) => `${code}: ${shown}`);
    expect(wrong).toEqual([]);
  });

  it('shows every native message without Chinese where the language has no Chinese script', () => {
    const withChinese = UI_LANGUAGES.filter(({ code }) => !['zh', 'zh-tw', 'ja'].includes(code)).flatMap(({ code }) =>
      [...nativeMessages].filter(([chinese, english]) => /[\u4e00-\u9fff]/.test(translate(code, chinese, english))).map(([c]) => `${code}: ${c}`),
    );
    expect(withChinese).toEqual([]);
  });
});

// Numbers are written in ASCII digits in every language ("20%", "6"), never in Persian or
// Arabic-Indic digits, which would stand beside the ASCII digits of counts, latencies and times.
describe('numbers', () => {
  const LOCAL_DIGITS = /[\u0660-\u0669\u06f0-\u06f9]/;

  // Every text a language has: its table, the fallback table, the pattern rules' templates, its
  // place words and what the formatters write.
  function textsOf(code: string): string[] {
    return [
      ...(translationTables.get(code)?.values() ?? []),
      ...[...fallbackTranslations.values()].map((texts) => texts.get(code) ?? ''),
      ...patternRules.map((rule) => rule.templates[code] ?? ''),
      ...(placeNameRules[code] ?? []).map(([, replacement]) => replacement),
      ...[0, 1, 2, 3, 5, 11, 12, 21].flatMap((n) => [formatDays(n, code), formatDaysShort(n, code), formatMonths(n, code)]),
      ...['yearly', 'halfyear', 'quarterly', 'monthly'].map((period) => planLabel(period, 'plan', code)),
      wechatSettlementNote('¥9.90', code),
      inviteMessage('CODE', code),
      subscriptionDaysLeft(null, code),
      subscriptionDaysLeft(1, code),
      subscriptionDaysLeft(Date.now() / 1000 + 3 * 86400, code),
      ...['windows', 'macos', 'linux', 'android', 'tablet', 'ios', 'ipad', 'other'].map((p) => devicePlatformLabel(p, code)),
    ];
  }

  it('writes them in ASCII digits in every language', () => {
    const local = UI_LANGUAGES.flatMap(({ code }) => textsOf(code).filter((text) => LOCAL_DIGITS.test(text)).map((text) => `${code}: ${text}`));
    expect(local).toEqual([]);
  });
});

// The chain exit's first option means "off"; the tables give "关闭" the sense of closing a window.
describe('off and close', () => {
  it.each(UI_LANGUAGES.map(({ code }) => code))('%s words them apart', (code) => {
    expect(translate(code, '不使用', 'Off')).not.toBe(translate(code, '关闭', 'Close'));
  });
});
