import { describe, expect, it } from 'vitest';
import { sanitizeSingboxOutbound } from './sanitize';

const base = { type: 'vless', server: 'edge.example.com', server_port: 443 };

describe('sanitizeSingboxOutbound', () => {
  it('writes the allowed members in its own fixed order, whatever the input order', () => {
    const input = {
      multiplex: { enabled: true, padding: false, protocol: 'h2mux', max_streams: 4 },
      transport: {
        early_data_header_name: 'Sec-WebSocket-Protocol',
        max_early_data: 2048,
        headers: { Host: 'cdn.example.com', 'X-Other': 'dropped' },
        host: 'cdn.example.com',
        service_name: 'svc',
        path: '/ws',
        type: 'WS',
      },
      tls: {
        reality: { short_id: 'ab', public_key: 'pk', enabled: true },
        utls: { fingerprint: 'chrome' },
        alpn: ['h2', 'http/1.1'],
        insecure: true,
        server_name: 'sni.example.com',
        enabled: true,
      },
      obfs: { password: 'op', type: 'salamander' },
      zero_rtt_handshake: false,
      udp_over_stream: true,
      min_idle_session: 2,
      down_mbps: 50,
      up_mbps: 10,
      alter_id: 0,
      plugin: 'obfs-local',
      plugin_opts: 'obfs=http',
      heartbeat: '10s',
      flow: 'xtls-rprx-vision',
      password: 'p',
      uuid: 'u',
      detour: 'chain-entry',
      hop_interval: '30s',
      version: '2',
      server_ports: ['2000:3000'],
      unknown: 'dropped',
      server_port: 443,
      server: '  edge.example.com ',
      tag: 'chain-exit',
      type: ' VLESS ',
    };
    const tls =
      '"tls":{"enabled":true,"server_name":"sni.example.com","insecure":true,"alpn":["h2","http/1.1"],' +
      '"utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"pk","short_id":"ab"}}';
    const head = (type: string) => `{"type":"${type}","tag":"proxy","server":"edge.example.com","server_port":443,`;
    // Each protocol keeps only the members its engine options have.
    expect(JSON.stringify(sanitizeSingboxOutbound(input))).toBe(
      head('vless') +
        `"uuid":"u","flow":"xtls-rprx-vision",${tls},` +
        '"transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.com"},"max_early_data":2048,' +
        '"early_data_header_name":"Sec-WebSocket-Protocol"},' +
        '"multiplex":{"enabled":true,"protocol":"h2mux","padding":false}}',
    );
    expect(JSON.stringify(sanitizeSingboxOutbound({ ...input, type: 'tuic' }))).toBe(
      head('tuic') + `"uuid":"u","password":"p","heartbeat":"10s","udp_over_stream":true,"zero_rtt_handshake":false,${tls}}`,
    );
    expect(JSON.stringify(sanitizeSingboxOutbound({ ...input, type: 'hysteria2' }))).toBe(
      head('hysteria2') + `"password":"p","up_mbps":10,"down_mbps":50,"obfs":{"type":"salamander","password":"op"},${tls}}`,
    );
    expect(JSON.stringify(sanitizeSingboxOutbound({ ...input, type: 'shadowsocks' }))).toBe(
      head('shadowsocks') +
        '"password":"p","plugin_opts":"obfs=http","plugin":"obfs-local",' +
        '"multiplex":{"enabled":true,"protocol":"h2mux","padding":false}}',
    );
    expect(JSON.stringify(sanitizeSingboxOutbound({ ...input, type: 'anytls' }))).toBe(
      head('anytls') + `"password":"p","min_idle_session":2,${tls}}`,
    );
    expect(input.server).toBe('  edge.example.com ');
  });

  it.each([
    ['not an object', 'vless', null],
    ['null', null, null],
    ['an array', [base], null],
    ['a type outside the ten', { ...base, type: 'wireguard' }, null],
    ['a direct outbound', { ...base, type: 'direct' }, null],
    ['a private server', { ...base, server: '10.1.2.3' }, null],
    ['a port of 0', { ...base, server_port: 0 }, null],
    ['a port of 443.5', { ...base, server_port: 443.5 }, null],
    ['a port of 65536', { ...base, server_port: 65536 }, null],
    ['a missing port', { type: 'vless', server: 'edge.example.com' }, null],
  ])('refuses %s', (_what, input, expected) => {
    expect(sanitizeSingboxOutbound(input)).toBe(expected);
  });

  it('reads a port given as text as a number', () => {
    expect(sanitizeSingboxOutbound({ ...base, server_port: '443' })?.server_port).toBe(443);
  });

  it('removes one pair of brackets from the server and keeps its letter case', () => {
    expect(sanitizeSingboxOutbound({ ...base, server: '[2001:DB8::1]' })?.server).toBe('2001:DB8::1');
    expect(sanitizeSingboxOutbound({ ...base, server: '[[2606:4700::1]]' })?.server).toBe('[2606:4700::1]');
    expect(sanitizeSingboxOutbound({ ...base, server: 'Edge.Example.COM' })?.server).toBe('Edge.Example.COM');
  });

  it.each([
    [7.9, 7],
    [0, 0],
    [100000, 100000],
    [100001, undefined],
    [-1, undefined],
    ['7', undefined],
    [Number.POSITIVE_INFINITY, undefined],
  ])('alter_id %j is written as %j', (value, expected) => {
    expect(sanitizeSingboxOutbound({ ...base, type: 'vmess', alter_id: value })?.alter_id).toBe(expected);
  });

  it.each([
    [undefined, true],
    [null, true],
    [true, true],
    ['yes', true],
    [false, false],
    [0, false],
    ['', false],
  ])('tls enabled %j is written as %j', (enabled, expected) => {
    const tls = sanitizeSingboxOutbound({ ...base, tls: { enabled } })?.tls as Record<string, unknown>;
    expect(tls.enabled).toBe(expected);
  });

  it('cuts over-long texts where it cuts and drops them where it drops', () => {
    const long = (n: number) => 'x'.repeat(n);
    const out = sanitizeSingboxOutbound({
      ...base,
      type: 'tuic',
      password: long(513),
      uuid: long(512),
      tls: {
        server_name: 'has space.example.com',
        alpn: ['', long(33), 'h2', 'a', 'b', 'c', 'd', 'e', 'f', 'g'],
        utls: { enabled: false, fingerprint: long(60) },
        reality: { public_key: long(200) },
      },
    }) as Record<string, any>;
    expect(out.password).toBeUndefined();
    expect(out.uuid).toHaveLength(512);
    // Reality turns uTLS on: the engine refuses it without.
    expect(out.tls).toEqual({
      enabled: true,
      alpn: ['', 'h2', 'a', 'b', 'c', 'd', 'e', 'f'],
      utls: { enabled: true, fingerprint: long(48) },
      reality: { enabled: true, public_key: long(128), short_id: '' },
    });
    const other = sanitizeSingboxOutbound({
      ...base,
      obfs: { type: long(40), password: long(300) },
      transport: { type: 'http', host: Array.from({ length: 10 }, (_, i) => `h${i}.example.com`) },
      multiplex: { enabled: 'true', protocol: 'smux' },
    }) as Record<string, any>;
    expect(other.obfs).toBeUndefined();
    expect(other.transport.host).toEqual(Array.from({ length: 8 }, (_, i) => `h${i}.example.com`));
    expect(other.multiplex).toBeUndefined();
    const hysteria2 = sanitizeSingboxOutbound({ ...base, type: 'hysteria2', obfs: { type: long(40), password: long(300) } });
    expect(hysteria2?.obfs).toEqual({ type: long(32), password: long(256) });
    const hysteria = sanitizeSingboxOutbound({ ...base, type: 'hysteria', obfs: long(300) });
    expect(hysteria?.obfs).toBe(long(256));
  });

  it('keeps a host list without usable names as an empty list and drops transports it does not know', () => {
    const empty = sanitizeSingboxOutbound({ ...base, transport: { type: 'http', host: [1, 'x'.repeat(254)] } });
    expect(empty?.transport).toEqual({ type: 'http', host: [] });
    expect(sanitizeSingboxOutbound({ ...base, transport: { type: 'xhttp' } })?.transport).toBeUndefined();
    expect(sanitizeSingboxOutbound({ ...base, transport: { type: ' ws' } })?.transport).toBeUndefined();
    expect(sanitizeSingboxOutbound({ ...base, transport: { type: 'ws', max_early_data: -1 } })?.transport).toEqual({
      type: 'ws',
    });
  });

  it('takes only the named plugins and booleans that are booleans', () => {
    const out = sanitizeSingboxOutbound({ ...base, type: 'shadowsocks', plugin: 'simple-obfs', udp_over_stream: 'true' });
    expect(out).toEqual({ type: 'shadowsocks', tag: 'proxy', server: 'edge.example.com', server_port: 443 });
    const tuic = sanitizeSingboxOutbound({ ...base, type: 'tuic', udp_over_stream: 'true', zero_rtt_handshake: true });
    expect(tuic?.udp_over_stream).toBeUndefined();
    expect(tuic?.zero_rtt_handshake).toBe(true);
  });
});
