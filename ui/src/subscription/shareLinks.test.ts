import { describe, expect, it } from 'vitest';
import { sanitizeSingboxOutbound } from './sanitize';
import { decodeBase64Text, parseShareLink, transportFromParams } from './shareLinks';
import { b64 } from './testdata/encode';
import vectorsText from './testdata/sharelinks.json?raw';

const outboundOf = (line: string) => parseShareLink(line).outbounds[0];

describe('decodeBase64Text', () => {
  it.each([
    ['the standard alphabet', b64('aes-128-gcm:pw?~~'), 'aes-128-gcm:pw?~~'],
    ['the URL-safe alphabet without padding', b64('aes-128-gcm:pw?~~', true), 'aes-128-gcm:pw?~~'],
    ['line breaks and blanks inside', ' ' + b64('line one\nline two').replace(/(.{4})/g, '$1\n ') + '\n', 'line one\nline two'],
    ['a byte-order mark and blanks around the text', b64('\uFEFF  text \n'), 'text'],
    ['invalid UTF-8', btoa('ok \xff'), 'ok \uFFFD'],
    ['the standard alphabet without padding', b64('ab'), 'ab'],
    ['missing padding', b64('ab').replace(/=+$/, ''), 'ab'],
    ['one extra padding character', b64('ab') + '=', 'ab'],
    ['padding where none belongs', b64('abc') + '==', 'abc'],
    ['extra padding after a line break', b64('line one\nline two').replace(/(.{8})/g, '$1\r\n') + '\n===\n', 'line one\nline two'],
  ])('reads %s', (_what, input, expected) => {
    expect(decodeBase64Text(input)).toBe(expected);
  });

  it.each([['not*base64'], ['abcde'], ['ab=c'], ['YQ==Yg==']])('refuses %j', (input) => {
    expect(() => decodeBase64Text(input)).toThrow();
  });
});

describe('transportFromParams', () => {
  const params = (entries: Record<string, string>) => new URLSearchParams(entries);
  it.each([
    ['ws', { path: '/ray', host: 'cdn.example.com' }, { type: 'ws', path: '/ray', headers: { Host: 'cdn.example.com' } }],
    ['ws', {}, { type: 'ws', path: '/' }],
    ['grpc', { serviceName: 'a', service_name: 'b' }, { type: 'grpc', service_name: 'a' }],
    ['grpc', { service_name: 'b' }, { type: 'grpc', service_name: 'b' }],
    ['grpc', {}, { type: 'grpc', service_name: '' }],
    ['http', { host: 'a.example.com,b.example.com' }, { type: 'http', path: '/', host: ['a.example.com', 'b.example.com'] }],
    ['h2', { path: '/h2' }, { type: 'http', path: '/h2' }],
    ['httpupgrade', { host: 'a.example.com,b.example.com' }, { type: 'httpupgrade', path: '/', host: 'a.example.com,b.example.com' }],
    ['tcp', { path: '/x' }, undefined],
    ['WS', {}, undefined],
    [null, {}, undefined],
  ])('network %j with %j', (network, entries, expected) => {
    expect(transportFromParams(params(entries), network)).toEqual(expected);
  });
});

describe('parseShareLink', () => {
  it('reads a vmess link from its base64 JSON', () => {
    const payload = {
      v: '2', ps: '香港 01', add: 'hk.example.com', port: '443', id: 'b831381d-6324-4d53-ad4f-8cda48b30811',
      aid: '2', scy: '', net: 'ws', host: 'cdn.example.com', path: '/ray', tls: 'TLS', sni: '', fp: 'chrome',
    };
    expect(parseShareLink('vmess://' + b64(JSON.stringify(payload)))).toEqual({
      id: '',
      name: '香港 01',
      region: '',
      proxyTag: 'proxy',
      outbounds: [
        {
          type: 'vmess', tag: 'proxy', server: 'hk.example.com', server_port: 443,
          uuid: 'b831381d-6324-4d53-ad4f-8cda48b30811', security: 'auto', alter_id: 2,
          tls: { enabled: true, server_name: 'cdn.example.com', utls: { enabled: true, fingerprint: 'chrome' } },
          transport: { type: 'ws', path: '/ray', headers: { Host: 'cdn.example.com' } },
        },
      ],
    });
  });

  it('gives a vmess link without tls, name or alter id their defaults', () => {
    const line = 'VMESS://' + b64(JSON.stringify({ address: 'vm.example.com', port: 8080, id: 'u', scy: 'none' }), true);
    expect(parseShareLink(line)).toMatchObject({
      name: 'vm.example.com',
      outbounds: [{ type: 'vmess', server: 'vm.example.com', server_port: 8080, uuid: 'u', security: 'none', alter_id: 0 }],
    });
    expect(outboundOf(line).tls).toBeUndefined();
  });

  it.each([
    ['vmess://not*base64', 'VMess 节点格式无效。'],
    ['vmess://' + b64('{"broken'), 'VMess 节点格式无效。'],
    ['vmess://' + b64('[1,2]'), 'VMess 节点格式无效。'],
    ['vmess://' + b64('null'), 'VMess 节点格式无效。'],
    ['vmess://' + b64('{"add":"a.example.com","port":443}'), 'VMess 节点缺少必要参数。'],
    ['vmess://' + b64('{"add":"a.example.com","port":"0","id":"u"}'), 'VMess 节点缺少必要参数。'],
    ['vmess://' + b64('{"port":443,"id":"u"}'), 'VMess 节点缺少必要参数。'],
    ['vless://u@example.com?security=tls', '节点链接缺少必要参数。'],
    ['vless://@example.com:443', '节点链接缺少必要参数。'],
    ['trojan://example.com:443', '节点链接缺少必要参数。'],
    ['tuic://:pw@example.com:443', '节点链接缺少必要参数。'],
    ['ss://' + b64('aes-128-gcm:', true) + '@example.com:8388', '节点链接缺少必要参数。'],
    ['hysteria2://pw@:443', '节点链接格式无效。'],
    ['vless://u@[bad:443', '节点链接格式无效。'],
    ['hysteria2://pw@example.com:1000-2000', '节点链接格式无效。'],
    ['wireguard://key@example.com:51820', '暂不支持此节点协议。'],
    ['socks://user:pw@example.com:1080', '暂不支持此节点协议。'],
    ['hysteria://auth@example.com:443', '暂不支持此节点协议。'],
  ])('refuses %s with its text', (line, text) => {
    expect(() => parseShareLink(line)).toThrow(text);
  });

  it('fails a line whose credentials are badly percent-encoded', () => {
    expect(() => parseShareLink('trojan://%E0%A4%A@example.com:443')).toThrow();
    expect(() => parseShareLink('vless://%E0%A4%A@example.com:443')).toThrow();
  });

  it('reads vless with reality, utls, alpn, flow and a grpc transport', () => {
    const line =
      'vless://6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001@Edge.Example.com:443?security=reality&sni=sni.example.com' +
      '&fp=firefox&pbk=PUB&sid=ab&type=grpc&serviceName=svc&flow=xtls-rprx-vision&alpn=h2,http/1.1&allowInsecure=1#R%201';
    expect(parseShareLink(line)).toMatchObject({
      name: 'R 1',
      outbounds: [
        {
          type: 'vless', tag: 'proxy', server: 'Edge.Example.com', server_port: 443,
          uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001', flow: 'xtls-rprx-vision',
          tls: {
            enabled: true, server_name: 'sni.example.com', insecure: true, alpn: ['h2', 'http/1.1'],
            utls: { enabled: true, fingerprint: 'firefox' }, reality: { enabled: true, public_key: 'PUB', short_id: 'ab' },
          },
          transport: { type: 'grpc', service_name: 'svc' },
        },
      ],
    });
  });

  it.each([
    ['vless://u@example.com:443?type=ws', undefined],
    ['vless://u@example.com:443?security=none', undefined],
    ['vless://u@example.com:443?security=xtls&host=h.example.com', { enabled: true, server_name: 'h.example.com' }],
    ['vless://u@example.com:443?security=reality&publicKey=K', {
      enabled: true, server_name: 'example.com', reality: { enabled: true, public_key: 'K', short_id: '' } }],
  ])('gives %s the tls %j', (line, tls) => {
    expect(outboundOf(line).tls).toEqual(tls);
  });

  it('always gives trojan tls, and takes its password from the password or the user name', () => {
    expect(outboundOf('trojan://pa%40ss@example.com:443?insecure=1&peer=peer.example.com&type=ws&host=cdn.example.com&path=%2Fws')).toEqual({
      type: 'trojan', tag: 'proxy', server: 'example.com', server_port: 443, password: 'pa@ss',
      tls: { enabled: true, server_name: 'peer.example.com', insecure: true },
      transport: { type: 'ws', path: '/ws', headers: { Host: 'cdn.example.com' } },
    });
    expect(outboundOf('trojan://user:secret@example.com:443?security=none').password).toBe('secret');
    expect(outboundOf('trojan://user:secret@example.com:443?security=none').tls).toEqual({ enabled: true, server_name: 'example.com' });
  });

  it('reads anytls with its session settings and a cleaned alpn list', () => {
    const line =
      'anytls://secret@example.com:8443?alpn=%20h2%20,,http/1.1&idle_session_check_interval=30s' +
      '&idle_session_timeout=60s&min_idle_session=2&insecure=1&host=h.example.com&fp=chrome';
    expect(outboundOf(line)).toEqual({
      type: 'anytls', tag: 'proxy', server: 'example.com', server_port: 8443, password: 'secret',
      tls: { enabled: true, server_name: 'h.example.com', insecure: true, alpn: ['h2', 'http/1.1'], utls: { enabled: true, fingerprint: 'chrome' } },
      idle_session_check_interval: '30s', idle_session_timeout: '60s', min_idle_session: 2,
    });
    for (const bad of ['-1', '1.5', 'x', '']) {
      expect(outboundOf(`anytls://s@example.com:443?min_idle_session=${bad}`).min_idle_session).toBeUndefined();
    }
  });

  it('reads hysteria2 and hy2 alike, with obfs and insecure only for insecure=1', () => {
    const hy2 = outboundOf('hy2://pw@example.com:8443?obfs=salamander&obfs-password=op&sni=s.example.com&alpn=h3&allowInsecure=1');
    expect(hy2).toEqual({
      type: 'hysteria2', tag: 'proxy', server: 'example.com', server_port: 8443, password: 'pw',
      tls: { enabled: true, server_name: 's.example.com', alpn: ['h3'] }, obfs: { type: 'salamander', password: 'op' },
    });
    const full = outboundOf('hysteria2://user:pass@example.com:443?insecure=1&obfs=salamander&peer=p.example.com');
    expect(full).toMatchObject({ password: 'user', obfs: { type: 'salamander', password: '' } });
    expect(full.tls).toEqual({ enabled: true, server_name: 'p.example.com', insecure: true });
  });

  it('gives tuic its congestion control and relay mode defaults', () => {
    expect(outboundOf('tuic://uuid-1:pw@example.com:443?insecure=1&alpn=h3,spdy/3.1')).toEqual({
      type: 'tuic', tag: 'proxy', server: 'example.com', server_port: 443, uuid: 'uuid-1', password: 'pw',
      congestion_control: 'bbr', udp_relay_mode: 'native',
      tls: { enabled: true, server_name: 'example.com', insecure: true, alpn: ['h3', 'spdy/3.1'] },
    });
    expect(outboundOf('tuic://u:p@example.com:443?congestion_control=cubic&udp_relay_mode=quic&sni=s.example.com&allow_insecure=1'))
      .toMatchObject({ congestion_control: 'cubic', udp_relay_mode: 'quic', tls: { enabled: true, server_name: 's.example.com' } });
  });

  it.each([
    ['the newer form (base64 user part)', 'ss://' + b64('aes-128-gcm:pw:with:colons', true) + '@example.com:8388#New', 'example.com', 8388, 'aes-128-gcm', 'pw:with:colons', 'New'],
    ['the plain form', 'ss://chacha20-ietf-poly1305:p%40ss@example.com:8388', 'example.com', 8388, 'chacha20-ietf-poly1305', 'p@ss', 'example.com'],
    ['the older form (all base64)', 'ss://' + b64('aes-256-gcm:pw@example.com:8388') + '#Old', 'example.com', 8388, 'aes-256-gcm', 'pw', 'Old'],
    ['the older form with a password holding "@"', 'ss://' + b64('aes-256-gcm:p@w@example.com:443', true), 'example.com', 443, 'aes-256-gcm', 'p@w', 'example.com'],
    ['the older form with an IPv6 server', 'ss://' + b64('aes-256-gcm:pw@[2001:4860::8888]:8388'), '[2001:4860::8888]', 8388, 'aes-256-gcm', 'pw', '[2001:4860::8888]'],
  ])('reads ss in %s', (_what, line, server, port, method, password, name) => {
    expect(parseShareLink(line)).toMatchObject({
      name,
      outbounds: [{ type: 'shadowsocks', tag: 'proxy', server, server_port: port, method, password }],
    });
  });

  it.each([
    ['an older form without a port', 'ss://' + b64('aes-256-gcm:pw@example.com')],
    ['an older form that is not base64', 'ss://not*base64'],
    ['a user part that is not base64', 'ss://not!base64@example.com:8388'],
  ])('skips ss in %s', (_what, line) => {
    expect(() => parseShareLink(line)).toThrow();
  });

  it('names a server by its decoded fragment, else by its address', () => {
    expect(parseShareLink('trojan://pw@example.com:443#%E6%97%A5%E6%9C%AC+02').name).toBe('日本+02');
    expect(parseShareLink('trojan://pw@example.com:443#').name).toBe('example.com');
    expect(parseShareLink('trojan://pw@example.com:443#%E0%A4%A').name).toBe('example.com');
    expect(parseShareLink('trojan://pw@[2606:4700::1]:443').name).toBe('[2606:4700::1]');
  });
});

interface Vector {
  id: string;
  link: string;
  expected?: Record<string, unknown>;
  name?: string;
  skipped?: string;
  refused?: boolean;
}

const field = (o: unknown, path: string) =>
  path.split('.').reduce<unknown>((a, k) => (a && typeof a === 'object' ? (a as Record<string, unknown>)[k] : undefined), o);

describe('share links from other projects', () => {
  it.each((JSON.parse(vectorsText) as Vector[]).map((v) => [v.id, v] as const))('%s', (_id, v) => {
    if (v.skipped) {
      expect(() => parseShareLink(v.link.trim())).toThrow(v.skipped);
      return;
    }
    const found = parseShareLink(v.link.trim());
    const outbound = found.outbounds[0];
    for (const [path, value] of Object.entries(v.expected ?? {})) expect(field(outbound, path), path).toEqual(value);
    expect(found.name).toBe(v.name);
    expect(sanitizeSingboxOutbound(outbound) === null).toBe(v.refused === true);
  });
});
