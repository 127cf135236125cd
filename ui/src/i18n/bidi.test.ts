import { describe, expect, it } from 'vitest';
import { FSI, isolateLeftToRight, leftToRightRow, LRM, PDI } from './bidi';
import { displayNodeName } from './nodeNames';
import { localizeMessage, translate } from './translate';

const iso = (text: string) => FSI + text + PDI;

describe('right-to-left isolation', () => {
  it.each([
    // a whole left-to-right text keeps its punctuation at its own end
    ['Guest ID assigned.', iso('Guest ID assigned.')],
    // embedded parts: product name, numbers, addresses, a server name with its latency
    ['تم الاتصال بـ VPN.', `تم الاتصال بـ ${iso('VPN')}.`],
    ['⚡ أسرع خط: Japan · Tokyo 1 (88 ms)', `⚡ أسرع خط: ${iso('Japan · Tokyo 1 (88 ms)')}`],
    // an engine's detail keeps its order, bracketed parts and all, while brackets around
    // right-to-left words stay the sentence's own
    [
      'فشل بدء نواة VPN (رمز الخروج 1): FATAL[0000] start service: start inbound/tun[tun-in]: open tun: operation not permitted',
      `فشل بدء نواة ${iso('VPN')} (رمز الخروج ${iso('1')}): ${iso('FATAL[0000] start service: start inbound/tun[tun-in]: open tun: operation not permitted')}`,
    ],
    ['تعذّر: open /dev/net/tun: no such file (os error 2).', `تعذّر: ${iso('open /dev/net/tun: no such file (os error 2)')}.`],
    ['خطأ [0000]', `خطأ ${iso('[0000]')}`],
    ['سرور اشتراک با HTTP 404 پاسخ داد.', `سرور اشتراک با ${iso('HTTP 404')} پاسخ داد.`],
    ['الصق https://sub.example/link هنا', `الصق ${iso('https://sub.example/link')} هنا`],
    ['جارٍ التنزيل 42%', `جارٍ التنزيل ${iso('42%')}`],
    // Persian digits are right-to-left numbers already
    ['کد ۶ رقمی', 'کد ۶ رقمی'],
    ['', ''],
    // a left-to-right text that begins with a letter and ends with a letter or digit cannot be
    // misplaced; one that begins with a digit can ("PENDING 2")
    ['KAVRO', 'KAVRO'],
    ['US (Ohio) 2', 'US (Ohio) 2'],
    ['(Ohio)', iso('(Ohio)')],
    ['2 PENDING', iso('2 PENDING')],
    ['38 ms', iso('38 ms')],
  ])('%j becomes %j', (text, isolated) => {
    expect(isolateLeftToRight(text)).toBe(isolated);
  });

  it('leaves isolated parts alone, so that running it twice changes nothing', () => {
    for (const text of ['Guest ID assigned.', 'تم الاتصال بـ VPN.', `متصل بـ ${iso('KAVRO 2')} الآن`]) {
      const once = isolateLeftToRight(text);
      expect(isolateLeftToRight(once)).toBe(once);
    }
  });

  it('applies to what Arabic and Persian show, and nowhere else', () => {
    expect(translate('ar', '关闭KAVRO', 'Close KAVRO')).toBe(`إغلاق ${iso('KAVRO')}`);
    expect(translate('fa', '没有条目的文字', 'No entry.')).toBe(iso('No entry.'));
    expect(translate('de', '关闭KAVRO', 'Close KAVRO')).toBe('KAVRO schließen');
    expect(translate('fa', '2 待确认', '2 PENDING')).toBe(iso('2 PENDING'));
    expect(translate('ar', '正在切换到 Tokyo-01…', 'x')).toBe(`جارٍ التبديل إلى ${iso('Tokyo · 1')}…`);
    expect(displayNodeName('US Ohio 02', 'ar')).toBe('US Ohio 2');
    expect(displayNodeName('⚡ US Ohio 02', 'ar')).toBe(iso('⚡ US Ohio 2'));
    expect(displayNodeName('US Ohio 02', 'en')).toBe('US Ohio 2');
    expect(localizeMessage('ar', 'Request failed.')).toBe(iso('Request failed.'));
    expect(localizeMessage('ar', '订阅服务器返回 HTTP 404。')).toBe(`ردّ خادم الاشتراك بـ ${iso('HTTP 404')}.`);
    const detail = 'FATAL[0000] start service: start inbound/tun[tun-in]: open tun: operation not permitted';
    expect(localizeMessage('fa', `VPN 核心启动失败（退出码 1）：${detail}`)).toBe(
      `هسته ${iso('VPN')} اجرا نشد (کد خروج ${iso('1')}): ${iso(detail)}`,
    );
  });
});

describe('a row of names that reads left to right', () => {
  it.each([
    // left-to-right letters from the start read so on their own, Han included
    [['Ohio B', 'Tokyo A'], 'Ohio B → Tokyo A'],
    [['东京 Alpha', '新加坡 Bravo'], '东京 Alpha → 新加坡 Bravo'],
    // a right-to-left name, or one that begins with no letter, would turn the row round
    [[displayNodeName('东京 Alpha', 'ar'), displayNodeName('新加坡 Bravo', 'ar')], `${LRM}${iso(`طوكيو ${iso('Alpha')}`)} → ${iso(`سنغافورة ${iso('Bravo')}`)}`],
    [['שרת צפון', 'خادم دبي'], `${LRM}${iso('שרת צפון')} → ${iso('خادم دبي')}`],
    [['1', 'Tokyo A'], `${LRM}${iso('1')} → ${iso('Tokyo A')}`],
  ])('%j', (names, row) => {
    expect(leftToRightRow(names, ' → ')).toBe(row);
  });
});
