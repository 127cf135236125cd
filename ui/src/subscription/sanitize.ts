// The page's outbound sanitiser and server address test. Every server a subscription document
// yields is reduced to one engine outbound built from a fixed whitelist. The members are created in
// a fixed order: the server id is a digest of the outbound's JSON text, so the order is part of
// the contract. The native side sanitises everything again before it stores anything.

import { isPublicEndpointServer } from './publicAddress';

export { isPublicEndpointServer };

export type Outbound = Record<string, unknown>;

export const ENGINE_OUTBOUND_TYPES: ReadonlySet<string> = new Set([
  'shadowsocks',
  'vmess',
  'vless',
  'trojan',
  'anytls',
  'hysteria',
  'hysteria2',
  'tuic',
  'socks',
  'http',
]);

// The members each protocol's engine options have. The engine refuses a document whose outbound
// carries a member its protocol does not know, so no other member is copied.
const PROTOCOL_MEMBERS: Readonly<Record<string, ReadonlySet<string>>> = {
  shadowsocks: new Set(['method', 'password', 'network', 'plugin', 'plugin_opts', 'multiplex']),
  vmess: new Set(['uuid', 'security', 'network', 'packet_encoding', 'alter_id', 'tls', 'transport', 'multiplex']),
  vless: new Set(['uuid', 'flow', 'network', 'packet_encoding', 'tls', 'transport', 'multiplex']),
  trojan: new Set(['password', 'network', 'tls', 'transport', 'multiplex']),
  anytls: new Set(['password', 'idle_session_check_interval', 'idle_session_timeout', 'min_idle_session', 'tls']),
  hysteria: new Set(['auth_str', 'network', 'up_mbps', 'down_mbps', 'obfs', 'tls']),
  hysteria2: new Set(['password', 'network', 'up_mbps', 'down_mbps', 'obfs', 'tls']),
  tuic: new Set([
    'uuid',
    'password',
    'network',
    'congestion_control',
    'udp_relay_mode',
    'heartbeat',
    'udp_over_stream',
    'zero_rtt_handshake',
    'tls',
  ]),
  socks: new Set(['username', 'password', 'network']),
  http: new Set(['username', 'password', 'tls']),
};
// The same for each transport type.
const TRANSPORT_MEMBERS: Readonly<Record<string, ReadonlySet<string>>> = {
  ws: new Set(['path', 'headers', 'max_early_data', 'early_data_header_name']),
  grpc: new Set(['service_name']),
  http: new Set(['path', 'host', 'headers']),
  httpupgrade: new Set(['path', 'host', 'headers']),
  quic: new Set(),
};
// Members the engine reads as durations (Go's duration text, with its extra unit "d").
const DURATIONS = new Set(['idle_session_check_interval', 'idle_session_timeout', 'heartbeat']);
const DURATION = /^[-+]?(?:0|(?:(?:\d+\.?\d*|\.\d+)(?:ns|us|µs|μs|ms|s|m|h|d))+)$/;
const MAX_UINT32 = 4294967295;

const COPIED_TEXTS = [
  'uuid',
  'password',
  'method',
  'username',
  'flow',
  'security',
  'network',
  'packet_encoding',
  'auth_str',
  'congestion_control',
  'udp_relay_mode',
  'idle_session_check_interval',
  'idle_session_timeout',
  'heartbeat',
  'plugin_opts',
] as const;
const COPIED_COUNTS = ['alter_id', 'up_mbps', 'down_mbps', 'min_idle_session'] as const;
const COPIED_FLAGS = ['udp_over_stream', 'zero_rtt_handshake'] as const;
const PLUGINS = new Set(['obfs-local', 'v2ray-plugin']);

export function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

const isText = (value: unknown, max: number): value is string => typeof value === 'string' && value.length <= max;

// One leading '[' and one trailing ']' only.
function unbracket(text: string): string {
  let out = text;
  if (out.startsWith('[')) out = out.slice(1);
  if (out.endsWith(']')) out = out.slice(0, -1);
  return out;
}

// `enabled` of tls, utls and reality: on unless the input says false, 0 or the empty text.
function enabledFlag(value: unknown): boolean {
  return !(value !== undefined && value !== null && (value === false || value === 0 || value === ''));
}

function sanitizeTls(input: Record<string, unknown>): Outbound {
  const tls: Outbound = { enabled: enabledFlag(input.enabled) };
  if (isText(input.server_name, 253) && !/[\s/\\]/.test(input.server_name)) tls.server_name = input.server_name;
  if (input.insecure === true) tls.insecure = true;
  if (Array.isArray(input.alpn)) {
    const alpn = input.alpn.filter((p) => isText(p, 32)).slice(0, 8);
    if (alpn.length > 0) tls.alpn = alpn;
  }
  const utls = input.utls;
  if (isObject(utls) && typeof utls.fingerprint === 'string') {
    tls.utls = { enabled: enabledFlag(utls.enabled), fingerprint: utls.fingerprint.slice(0, 48) };
  }
  const reality = input.reality;
  if (isObject(reality) && typeof reality.public_key === 'string') {
    const enabled = enabledFlag(reality.enabled);
    // The engine refuses reality without uTLS; a share link without a fingerprint means the
    // default one.
    if (enabled) tls.utls = { enabled: true, fingerprint: isObject(tls.utls) ? tls.utls.fingerprint : 'chrome' };
    tls.reality = {
      enabled,
      public_key: reality.public_key.slice(0, 128),
      short_id: typeof reality.short_id === 'string' ? reality.short_id.slice(0, 32) : '',
    };
  }
  return tls;
}

function sanitizeTransport(input: Record<string, unknown>): Outbound | null {
  if (typeof input.type !== 'string') return null;
  const type = input.type.toLowerCase();
  const members = Object.hasOwn(TRANSPORT_MEMBERS, type) ? TRANSPORT_MEMBERS[type] : undefined;
  if (!members) return null;
  const transport: Outbound = { type };
  if (members.has('path') && isText(input.path, 512)) transport.path = input.path;
  if (members.has('service_name') && isText(input.service_name, 256)) transport.service_name = input.service_name;
  if (members.has('host')) {
    if (isText(input.host, 253)) transport.host = input.host;
    // Only the http transport takes a list of hosts; httpupgrade takes one.
    else if (Array.isArray(input.host) && type === 'http') {
      transport.host = input.host.filter((h) => isText(h, 253)).slice(0, 8);
    }
  }
  const headers = input.headers;
  if (members.has('headers') && isObject(headers) && typeof headers.Host === 'string') {
    transport.headers = { Host: headers.Host.slice(0, 253) };
  }
  const early = input.max_early_data;
  // The engine reads it as an unsigned 32-bit number.
  if (members.has('max_early_data') && typeof early === 'number' && Number.isInteger(early) && early >= 0 && early <= MAX_UINT32) {
    transport.max_early_data = early;
  }
  if (members.has('early_data_header_name') && isText(input.early_data_header_name, 64)) {
    transport.early_data_header_name = input.early_data_header_name;
  }
  return transport;
}

// A new outbound with only the allowed members, or null when the value is not an object, its type
// is not one of the engine's ten, its server is not public or its port is not 1 to 65535.
export function sanitizeSingboxOutbound(value: unknown): Outbound | null {
  if (!isObject(value)) return null;
  const type = String(value.type).trim().toLowerCase();
  if (!ENGINE_OUTBOUND_TYPES.has(type)) return null;
  const server = unbracket(String(value.server).trim());
  if (!isPublicEndpointServer(server)) return null;
  const port = Number(value.server_port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;

  const out: Outbound = { type, tag: 'proxy', server, server_port: port };
  const allowed = PROTOCOL_MEMBERS[type];
  for (const key of COPIED_TEXTS) {
    const text = value[key];
    if (!allowed.has(key) || !isText(text, 512)) continue;
    // The engine reads these as durations and "network" as "tcp" or "udp"; any other text would
    // refuse the whole document.
    if (DURATIONS.has(key) && !DURATION.test(text)) continue;
    if (key === 'network' && text !== 'tcp' && text !== 'udp') continue;
    out[key] = text;
  }
  if (allowed.has('plugin') && typeof value.plugin === 'string' && PLUGINS.has(value.plugin)) out.plugin = value.plugin;
  for (const key of COPIED_COUNTS) {
    const n = value[key];
    if (allowed.has(key) && typeof n === 'number' && Number.isFinite(n) && n >= 0 && n <= 100000) out[key] = Math.trunc(n);
  }
  for (const key of COPIED_FLAGS) if (allowed.has(key) && typeof value[key] === 'boolean') out[key] = value[key];
  const obfs = value.obfs;
  // Hysteria's obfuscation is a password text; hysteria2's an object.
  if (type === 'hysteria' && typeof obfs === 'string') out.obfs = obfs.slice(0, 256);
  if (type === 'hysteria2' && isObject(obfs) && typeof obfs.type === 'string') {
    out.obfs = {
      type: obfs.type.slice(0, 32),
      password: typeof obfs.password === 'string' ? obfs.password.slice(0, 256) : '',
    };
  }
  if (allowed.has('tls') && isObject(value.tls)) out.tls = sanitizeTls(value.tls);
  if (allowed.has('transport') && isObject(value.transport)) {
    const transport = sanitizeTransport(value.transport);
    if (transport) out.transport = transport;
  }
  const mux = value.multiplex;
  if (allowed.has('multiplex') && isObject(mux) && mux.enabled === true) {
    const multiplex: Outbound = { enabled: true };
    if (typeof mux.protocol === 'string') multiplex.protocol = mux.protocol.slice(0, 24);
    if (typeof mux.padding === 'boolean') multiplex.padding = mux.padding;
    out.multiplex = multiplex;
  }
  return out;
}
