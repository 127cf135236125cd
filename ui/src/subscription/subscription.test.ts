import { describe, expect, it } from 'vitest';
import * as subscriptionModule from './subscription';
import { UI_LANGUAGES } from '../i18n/languages';
import { localizeMessage } from '../i18n/translate';
import { parseSubscriptionContent } from './subscription';
import { b64 } from './testdata/encode';

const UNRECOGNISED =
  '无法识别订阅内容。请使用 Clash YAML、sing-box JSON，或 VLESS、VMess、Trojan、AnyTLS、Shadowsocks、Hysteria2、TUIC 节点订阅。';
const TOO_MANY = '订阅线路数量超过 500 条，无法导入。';
const NOT_PUBLIC = '订阅中包含缺少有效公网服务器信息的线路。';

async function sha256Prefix(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, 18);
}

const names = (servers: Array<{ name: string }>) => servers.map((s) => s.name);
const types = (servers: Array<{ outbounds: Array<Record<string, unknown>> }>) => servers.map((s) => s.outbounds[0].type);

// The share links the fake endpoints serve at /sub.
const FAKE_SUB = [
  'vless://6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001@fast.kavro.test:443?encryption=none&security=tls&type=tcp#%E9%A6%99%E6%B8%AF%2001',
  'trojan://secret-password@slow-300.kavro.test:443?security=tls#%E6%97%A5%E6%9C%AC%2002',
  'ss://' + b64('aes-128-gcm:ss-password') + '@dead.kavro.test:8388#Dead%2003',
].join('\n');

describe('the parser document', () => {
  it('exports exactly its three operations', () => {
    expect(Object.keys(subscriptionModule).sort()).toEqual([
      'isPublicEndpointServer',
      'parseSubscriptionContent',
      'sanitizeSingboxOutbound',
    ]);
  });
});

describe('parseSubscriptionContent', () => {
  it('gives each server the digest of its outbound as id, in document order', async () => {
    const servers = await parseSubscriptionContent(FAKE_SUB);
    expect(names(servers)).toEqual(['香港 01', '日本 02', 'Dead 03']);
    expect(servers[0]).toEqual({
      id: await sha256Prefix(
        '[{"type":"vless","tag":"proxy","server":"fast.kavro.test","server_port":443,' +
          '"uuid":"6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001","tls":{"enabled":true,"server_name":"fast.kavro.test"}}]',
      ),
      name: '香港 01',
      region: '',
      proxyTag: 'proxy',
      outbounds: [
        {
          type: 'vless', tag: 'proxy', server: 'fast.kavro.test', server_port: 443,
          uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001', tls: { enabled: true, server_name: 'fast.kavro.test' },
        },
      ],
    });
    expect(servers[2].id).toBe(
      await sha256Prefix(
        '[{"type":"shadowsocks","tag":"proxy","server":"dead.kavro.test","server_port":8388,"password":"ss-password","method":"aes-128-gcm"}]',
      ),
    );
    for (const s of servers) expect(s.id).toMatch(/^[0-9a-f]{18}$/);
  });

  it('escapes only what JSON requires in the digested text', async () => {
    const json = JSON.stringify({
      outbounds: [{ type: 'trojan', server: 'example.com', server_port: 443, password: 'p"\\\u0001\n/é😀', tag: 'x' }],
    });
    const [server] = await parseSubscriptionContent(json);
    expect(server.id).toBe(
      await sha256Prefix(
        '[{"type":"trojan","tag":"proxy","server":"example.com","server_port":443,"password":"p\\"\\\\\\u0001\\n/é😀"}]',
      ),
    );
  });

  it('reads engine JSON: proxy outbounds named by their tags, the rest left out', async () => {
    const document = {
      log: { level: 'info' },
      outbounds: [
        { type: 'direct', tag: 'direct' },
        { type: 'vless', tag: '新加坡 A', server: 'sg.example.com', server_port: 443, uuid: 'u1' },
        { type: 'block', tag: 'block' },
        { type: 'Shadowsocks', server: 'ss.example.com', server_port: '8388', method: 'aes-128-gcm', password: 'p' },
        { type: 'dns', tag: 'dns-out' },
      ],
    };
    const servers = await parseSubscriptionContent(JSON.stringify(document));
    expect(names(servers)).toEqual(['新加坡 A', 'ss.example.com']);
    expect(types(servers)).toEqual(['vless', 'shadowsocks']);
    expect(servers[1].outbounds[0].server_port).toBe(8388);
  });

  it('does not read engine JSON whose outbounds are all refused as share links', async () => {
    const document = { outbounds: [{ type: 'vless', server: '10.0.0.1', server_port: 443, tag: 'vless://u@example.com:443' }] };
    await expect(parseSubscriptionContent(JSON.stringify(document))).rejects.toThrow(UNRECOGNISED);
  });

  it('reads a YAML proxy list of several types and skips what it cannot use', async () => {
    const yaml = [
      'port: 7890',
      'proxies:',
      '  - { name: "ss one", type: ss, server: ss.example.com, port: 8388, cipher: aes-128-gcm, password: "p1" }',
      '  - name: vmess two',
      '    type: VMess',
      '    server: vm.example.com',
      '    port: 443',
      '    uuid: b831381d-6324-4d53-ad4f-8cda48b30811',
      '    alterId: 0',
      '    cipher: auto',
      '    tls: true',
      '    servername: sni.example.com',
      '    network: ws',
      '    ws-opts: { path: /ray, headers: { Host: cdn.example.com } }',
      '  - { name: socks three, type: socks5, server: socks.example.com, port: 1080, username: u, password: "" }',
      '  - { name: unknown, type: wireguard, server: wg.example.com, port: 51820 }',
      '  - { name: no password, type: trojan, server: tj.example.com, port: 443 }',
      '  - { name: bad port, type: trojan, server: tj.example.com, port: 70000, password: p }',
      '  - just a text',
      'rules: []',
    ].join('\n');
    const servers = await parseSubscriptionContent(yaml);
    expect(names(servers)).toEqual(['ss one', 'vmess two', 'socks three']);
    expect(servers.map((s) => s.outbounds[0])).toEqual([
      { type: 'shadowsocks', tag: 'proxy', server: 'ss.example.com', server_port: 8388, password: 'p1', method: 'aes-128-gcm' },
      {
        type: 'vmess', tag: 'proxy', server: 'vm.example.com', server_port: 443,
        uuid: 'b831381d-6324-4d53-ad4f-8cda48b30811', security: 'auto', alter_id: 0,
        tls: { enabled: true, server_name: 'sni.example.com' },
        transport: { type: 'ws', path: '/ray', headers: { Host: 'cdn.example.com' } },
      },
      { type: 'socks', tag: 'proxy', server: 'socks.example.com', server_port: 1080, username: 'u' },
    ]);
  });

  it('reads the YAML forms of the other types', async () => {
    const yaml = `proxies:
  - { name: v, type: vless, server: a.example.com, port: 443, uuid: u, flow: xtls-rprx-vision, client-fingerprint: chrome,
      reality-opts: { public-key: PK, short-id: "01" }, network: grpc, grpc-opts: { grpc-service-name: g } }
  - { name: t, type: trojan, server: b.example.com, port: 443, password: 123456, sni: s.example.com, skip-cert-verify: true, alpn: h2 }
  - { name: h, type: hysteria, server: c.example.com, port: 443, auth: a, up: "30 Mbps", down: 100 }
  - { name: h2, type: hysteria2, server: d.example.com, port: 443, password: p, obfs: { type: salamander } }
  - { name: h2s, type: hysteria2, server: e.example.com, port: 443, password: p, obfs: salamander }
  - { name: q, type: tuic, server: f.example.com, port: 443, uuid: u, password: p, congestion-controller: cubic }
  - { name: x, type: anytls, server: g.example.com, port: 443, password: p, tls: false }
  - { name: s, type: ss, server: h.example.com, port: 443, password: p }
`;
    const servers = await parseSubscriptionContent(yaml);
    expect(servers.map((s) => s.outbounds[0])).toEqual([
      {
        type: 'vless', tag: 'proxy', server: 'a.example.com', server_port: 443, uuid: 'u', flow: 'xtls-rprx-vision',
        tls: {
          enabled: true, server_name: 'a.example.com', utls: { enabled: true, fingerprint: 'chrome' },
          reality: { enabled: true, public_key: 'PK', short_id: '01' },
        },
        transport: { type: 'grpc', service_name: 'g' },
      },
      {
        type: 'trojan', tag: 'proxy', server: 'b.example.com', server_port: 443, password: '123456',
        tls: { enabled: true, server_name: 's.example.com', insecure: true, alpn: ['h2'] },
      },
      {
        type: 'hysteria', tag: 'proxy', server: 'c.example.com', server_port: 443, auth_str: 'a', up_mbps: 30, down_mbps: 100,
        tls: { enabled: true, server_name: 'c.example.com' },
      },
      {
        type: 'hysteria2', tag: 'proxy', server: 'd.example.com', server_port: 443, password: 'p',
        obfs: { type: 'salamander', password: '' }, tls: { enabled: true, server_name: 'd.example.com' },
      },
      {
        type: 'hysteria2', tag: 'proxy', server: 'e.example.com', server_port: 443, password: 'p',
        tls: { enabled: true, server_name: 'e.example.com' },
      },
      {
        type: 'tuic', tag: 'proxy', server: 'f.example.com', server_port: 443, uuid: 'u', password: 'p',
        congestion_control: 'cubic', udp_relay_mode: 'native', tls: { enabled: true, server_name: 'f.example.com' },
      },
      {
        type: 'anytls', tag: 'proxy', server: 'g.example.com', server_port: 443, password: 'p',
        tls: { enabled: true, server_name: 'g.example.com' },
      },
    ]);
  });

  it('reads base64 of share links, of JSON and of YAML', async () => {
    const plain = await parseSubscriptionContent(FAKE_SUB);
    expect(await parseSubscriptionContent(b64(FAKE_SUB, true))).toEqual(plain);
    expect(await parseSubscriptionContent(b64(FAKE_SUB).replace(/(.{60})/g, '$1\r\n'))).toEqual(plain);
    const json = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'J', server: 'j.example.com', server_port: 443, password: 'p' }] });
    expect(names(await parseSubscriptionContent(b64(json)))).toEqual(['J']);
    const yaml = 'proxies:\n  - { name: Y, type: trojan, server: y.example.com, port: 443, password: p }\n';
    expect(names(await parseSubscriptionContent(b64(yaml)))).toEqual(['Y']);
  });

  it('does not decode a text that has a share link line; its base64 lines are ignored', async () => {
    const text = `${b64('trojan://pw@hidden.example.com:443#Hidden')}\ntrojan://pw@seen.example.com:443#Seen`;
    expect(names(await parseSubscriptionContent(text))).toEqual(['Seen']);
  });

  it('skips malformed links, and fails only when nothing is left', async () => {
    const text = [
      '# a comment',
      'vmess://invalid_base64',
      'hysteria2://password123@127.0.0.1',
      'trojan://pw@no-port.example.com',
      'wireguard://key@wg.example.com:51820',
      '   trojan://pw@kept.example.com:443#Kept   ',
      'not a link',
    ].join('\r\n');
    expect(names(await parseSubscriptionContent(text))).toEqual(['Kept']);
    await expect(parseSubscriptionContent('trojan://pw@no-port.example.com#x')).rejects.toThrow(UNRECOGNISED);
    for (const empty of ['', '   ', '{}', '[]', 'proxies: []', 'just some words']) {
      await expect(parseSubscriptionContent(empty)).rejects.toThrow(UNRECOGNISED);
    }
  });

  it('keeps the first of two servers that differ only in their names', async () => {
    const text = 'trojan://pw@example.com:443#First\ntrojan://pw@example.com:443#Second\ntrojan://pw@example.com:444#Third';
    expect(names(await parseSubscriptionContent(text))).toEqual(['First', 'Third']);
  });

  it('cuts names to 100 code units and names a nameless server after its address', async () => {
    const long = '名'.repeat(150);
    const servers = await parseSubscriptionContent(
      `trojan://pw@a.example.com:443#${encodeURIComponent(long)}\ntrojan://pw@b.example.com:443`,
    );
    expect(names(servers)).toEqual(['名'.repeat(100), 'b.example.com']);
  });

  it('cuts a name on a code-point boundary and mends lone surrogate halves, so that the save stays valid JSON', async () => {
    const emoji = '\u{1F680}';
    const flag = '\u{1F1ED}\u{1F1F0}';
    const a = (n: number) => 'a'.repeat(n);
    const cases: Array<[name: string, expected: string]> = [
      [a(99) + emoji + 'x', a(99)], // the 100th unit is the first half of the emoji
      [a(98) + emoji + 'x', a(98) + emoji],
      [a(99) + flag, a(99)],
      [a(98) + flag, a(98) + '\u{1F1ED}'], // the cut falls between the flag's two indicators
      [a(97) + flag, a(97) + '\u{1F1ED}'],
      ['ab\ud83c', 'ab\ufffd'], // a name some other tool already cut
      ['\udde6 HK', '\ufffd HK'],
    ];
    const document = {
      outbounds: cases.map(([tag], i) => ({ type: 'trojan', tag, server: `s${i}.example.com`, server_port: 443, password: 'p' })),
    };
    const servers = await parseSubscriptionContent(JSON.stringify(document));
    expect(names(servers)).toEqual(cases.map(([, expected]) => expected));
    // no half is left for JSON to write as an escape: the page keeps what the desktop side reads
    expect(JSON.stringify(servers)).not.toMatch(/\\ud[89a-f]/i);
  });

  it('mends lone surrogate halves in every text of an outbound, so that the save stays valid JSON', async () => {
    const document = {
      outbounds: [
        {
          type: 'hysteria2', tag: 'H', server: 'h.example.com', server_port: 443, password: 'pw\ud83c',
          obfs: { type: 'salamander', password: 'x'.repeat(255) + '\u{1F680}' }, // cut at 256 units by the sanitiser
          tls: { enabled: true, server_name: 'h.example.com', alpn: ['h3\udde6'] },
        },
      ],
    };
    const [server] = await parseSubscriptionContent(JSON.stringify(document));
    expect(JSON.stringify(server)).not.toMatch(/\\ud[89a-f]/i);
    expect(server.outbounds[0].password).toBe('pw\ufffd');
    expect((server.outbounds[0].tls as { alpn: string[] }).alpn).toEqual(['h3\ufffd']);
    expect((server.outbounds[0].obfs as { password: string }).password.startsWith('x'.repeat(255))).toBe(true);
  });

  it('judges server addresses by the desktop side\u2019s rule', async () => {
    const links = ['203.0.5.1', '192.0.5.1', '198.51.7.7', '[::ffff:203.0.5.1]', '[64:ff9b::8.8.8.8]'].map(
      (host, i) => `trojan://pw@${host}:443#S${i}`,
    );
    expect(names(await parseSubscriptionContent(links.join('\n')))).toEqual(['S0', 'S1', 'S2', 'S3', 'S4']);
    for (const host of ['203.0.113.5', '[::ffff:10.0.0.1]', '[64:ff9b::192.168.0.1]', '[::127.0.0.1]']) {
      await expect(parseSubscriptionContent([...links, `trojan://pw@${host}:443#X`].join('\n'))).rejects.toThrow(NOT_PUBLIC);
    }
  });

  it('honours YAML merge keys, with the members written in the entry itself taking precedence', async () => {
    const yaml = `x-base: &base { type: trojan, port: 443, password: shared, sni: sni.example.com }
x-ws: &ws { network: ws, ws-opts: &wsopts { path: /shared, headers: { Host: cdn.example.com } } }
proxies:
  - { <<: *base, name: A, server: a.example.com }
  - <<: [*base, *ws]
    name: B
    server: b.example.com
    port: 8443
  - name: C
    <<: *base
    server: c.example.com
    password: own
    network: ws
    ws-opts: { <<: *wsopts, path: /own }
  - { <<: *base, name: no server }
  - { <<: *base, name: empty password, server: d.example.com, password: "" }
  - { <<: *base, name: unknown type, server: e.example.com, type: wireguard }
  - a text entry
`;
    const servers = await parseSubscriptionContent(yaml);
    expect(names(servers)).toEqual(['A', 'B', 'C']);
    const tls = { enabled: true, server_name: 'sni.example.com' };
    expect(servers.map((s) => s.outbounds[0])).toEqual([
      { type: 'trojan', tag: 'proxy', server: 'a.example.com', server_port: 443, password: 'shared', tls },
      {
        type: 'trojan', tag: 'proxy', server: 'b.example.com', server_port: 8443, password: 'shared', tls,
        transport: { type: 'ws', path: '/shared', headers: { Host: 'cdn.example.com' } },
      },
      {
        type: 'trojan', tag: 'proxy', server: 'c.example.com', server_port: 443, password: 'own', tls,
        transport: { type: 'ws', path: '/own', headers: { Host: 'cdn.example.com' } },
      },
    ]);
  });

  it('keeps the JSON schema\u2019s other rules for YAML values', async () => {
    const yaml = `proxies:
  - { name: yes, type: trojan, server: a.example.com, port: 443, password: on, skip-cert-verify: yes }
`;
    const [server] = await parseSubscriptionContent(yaml);
    expect(server.name).toBe('yes');
    expect(server.outbounds[0]).toEqual({
      type: 'trojan', tag: 'proxy', server: 'a.example.com', server_port: 443, password: 'on',
      tls: { enabled: true, server_name: 'a.example.com' },
    });
  });

  it('reads base64 with missing or extra padding and line breaks', async () => {
    const plain = await parseSubscriptionContent(FAKE_SUB);
    const encoded = b64(FAKE_SUB);
    for (const text of [
      encoded.replace(/=+$/, ''),
      encoded.replace(/=*$/, '==='),
      encoded.replace(/=*$/, '=\n=\n'),
      encoded.replace(/(.{76})/g, '$1\n').replace(/=*$/, '====\n'),
      b64(FAKE_SUB, true) + '==',
    ]) {
      expect(await parseSubscriptionContent(text)).toEqual(plain);
    }
  });

  it('fails the whole document for one server that is not public', async () => {
    const text = 'trojan://pw@a.example.com:443#A\nss://' + b64('aes-128-gcm:p') + '@192.168.1.1:8388#LAN';
    await expect(parseSubscriptionContent(text)).rejects.toThrow(NOT_PUBLIC);
  });

  it('takes 500 servers and refuses 501, duplicates counted', async () => {
    const links = (n: number) => Array.from({ length: n }, (_, i) => `trojan://pw@s${i}.example.com:443#S${i}`);
    expect(await parseSubscriptionContent(links(500).join('\n'))).toHaveLength(500);
    await expect(parseSubscriptionContent(links(501).join('\n'))).rejects.toThrow(TOO_MANY);
    const duplicates = [...links(499), 'trojan://pw@s0.example.com:443#again', 'trojan://pw@s1.example.com:443#again'];
    await expect(parseSubscriptionContent(duplicates.join('\n'))).rejects.toThrow(TOO_MANY);
  });

  it('refuses in the reader’s language, as the native side’s messages are shown', async () => {
    const refusal = (content: string) => parseSubscriptionContent(content).then(() => '', (e: Error) => e.message);
    const lan = 'ss://' + b64('aes-128-gcm:p') + '@192.168.1.1:8388#LAN';
    const many = Array.from({ length: 501 }, (_, i) => `trojan://pw@s${i}.example.com:443#S${i}`).join('\n');
    const texts = [await refusal('not a subscription'), await refusal(many), await refusal(lan)];
    expect(texts).toEqual([UNRECOGNISED, TOO_MANY, NOT_PUBLIC]);
    expect(localizeMessage('en', texts[0])).toBe(
      'The subscription content was not recognised. Use Clash YAML, sing-box JSON, or a subscription of VLESS, VMess, Trojan, AnyTLS, Shadowsocks, Hysteria2 or TUIC links.',
    );
    for (const { code } of UI_LANGUAGES) {
      for (const text of texts) {
        const shown = localizeMessage(code, text);
        if (code === 'zh') expect(shown).toBe(text);
        else expect(shown, `${code}: ${text}`).not.toBe(text);
        // Languages that do not read Chinese see none of it.
        if (!['zh', 'zh-tw', 'ja'].includes(code)) expect(shown, `${code}: ${shown}`).not.toMatch(/[\u4e00-\u9fff]/);
      }
    }
  });
});
