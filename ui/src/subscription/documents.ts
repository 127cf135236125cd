// Whole subscription documents: an engine JSON configuration with its outbounds, or a YAML proxy
// list. Each gives its candidate servers, or null when the text is not of that form.
import { candidate, type Candidate } from './shareLinks';
import { ENGINE_OUTBOUND_TYPES, isObject, sanitizeSingboxOutbound, type Outbound } from './sanitize';

export const PROXIES_LINE = /^[ \t]*proxies[ \t]*:/m;

export function parseEngineJson(text: string): Candidate[] | null {
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(document) || !Array.isArray(document.outbounds)) return null;
  const list: Candidate[] = [];
  for (const element of document.outbounds) {
    const outbound = sanitizeSingboxOutbound(element);
    if (!outbound) continue;
    const tag = isObject(element) ? element.tag : undefined;
    list.push(candidate(String(tag || outbound.server || outbound.type), outbound));
  }
  return list;
}

const TYPE_ALIASES: Record<string, string> = { ss: 'shadowsocks', socks5: 'socks' };
const TLS_BY_DEFAULT = new Set(['trojan', 'anytls', 'hysteria', 'hysteria2', 'tuic']);

// YAML reads an unquoted all-digit password as a number; a credential is text whatever it looks like.
const credential = (value: unknown): unknown => (typeof value === 'number' ? String(value) : value);

// The leading decimal integer of a bandwidth such as "100 Mbps".
const leadingInteger = (value: unknown) => Number.parseInt(String(value), 10);

function proxyEntry(entry: Record<string, unknown>): Candidate | null {
  const rawType = String(entry.type).toLowerCase();
  const type = TYPE_ALIASES[rawType] ?? rawType;
  if (!ENGINE_OUTBOUND_TYPES.has(type)) return null;
  const server = entry.server ? String(entry.server) : '';
  const port = Number(entry.port);
  if (!server || !Number.isInteger(port) || port < 1 || port > 65535) return null;

  const outbound: Outbound = { type, tag: 'proxy', server, server_port: port };
  const password = credential(entry.password);
  const uuid = credential(entry.uuid);
  switch (type) {
    case 'shadowsocks':
      outbound.method = credential(entry.cipher) || credential(entry.method) || '';
      outbound.password = password || '';
      break;
    case 'socks':
    case 'http': {
      const username = credential(entry.username);
      if (username !== undefined && username !== null && username !== '') outbound.username = username;
      if (password !== undefined && password !== null && password !== '') outbound.password = password;
      break;
    }
    case 'vmess':
      outbound.uuid = uuid || '';
      outbound.security = entry.cipher || 'auto';
      outbound.alter_id = Number(entry.alterId) || 0;
      break;
    case 'vless':
      outbound.uuid = uuid;
      if (entry.flow) outbound.flow = entry.flow;
      break;
    case 'trojan':
    case 'anytls':
      outbound.password = password;
      break;
    case 'hysteria':
      outbound.auth_str = credential(entry.auth) || password || '';
      if (entry.up) outbound.up_mbps = leadingInteger(entry.up);
      if (entry.down) outbound.down_mbps = leadingInteger(entry.down);
      break;
    case 'hysteria2': {
      outbound.password = password;
      const obfs = entry.obfs;
      if (isObject(obfs) && obfs.type) outbound.obfs = { type: obfs.type, password: obfs.password || '' };
      break;
    }
    case 'tuic':
      outbound.uuid = uuid;
      outbound.password = password;
      outbound.congestion_control = entry['congestion-controller'] || entry.congestion_control || 'bbr';
      outbound.udp_relay_mode = entry['udp-relay-mode'] || entry.udp_relay_mode || 'native';
      break;
  }

  const realityOpts = entry['reality-opts'];
  if (entry.tls || entry.sni || entry.servername || realityOpts || TLS_BY_DEFAULT.has(type)) {
    const tls: Outbound = { enabled: true, server_name: entry.sni || entry.servername || server };
    const alpn = entry.alpn;
    if (alpn !== undefined && alpn !== null) tls.alpn = (Array.isArray(alpn) ? alpn : [alpn]).map(String);
    if (entry['skip-cert-verify'] === true) tls.insecure = true;
    if (realityOpts) {
      const opts = isObject(realityOpts) ? realityOpts : {};
      tls.reality = {
        enabled: true,
        public_key: opts['public-key'] || opts.public_key || '',
        short_id: opts['short-id'] || opts.short_id || '',
      };
    }
    const fingerprint = entry['client-fingerprint'];
    if (fingerprint) tls.utls = { enabled: true, fingerprint };
    outbound.tls = tls;
  }

  if (entry.network === 'ws') {
    const opts = isObject(entry['ws-opts']) ? entry['ws-opts'] : {};
    const ws: Outbound = { type: 'ws', path: opts.path || '/' };
    const headers = isObject(opts.headers) ? opts.headers : {};
    if (headers.Host) ws.headers = { Host: headers.Host };
    outbound.transport = ws;
  } else if (entry.network === 'grpc') {
    const opts = isObject(entry['grpc-opts']) ? entry['grpc-opts'] : {};
    outbound.transport = { type: 'grpc', service_name: opts['grpc-service-name'] || '' };
  }

  if ((type === 'vmess' || type === 'vless' || type === 'tuic') && !outbound.uuid) return null;
  if ((type === 'shadowsocks' || type === 'trojan' || type === 'anytls' || type === 'hysteria2') && !outbound.password) {
    return null;
  }
  if (type === 'shadowsocks' && !outbound.method) return null;
  return candidate(String(entry.name || server), outbound);
}

// The YAML reader arrives as its own document, only when a text looks like a proxy list. Its JSON
// schema plus the merge key of the core schema: provider files build their entries from shared
// anchors with `<<: *anchor`, and without the merge such an entry loses every merged member.
export async function parseClashYaml(text: string): Promise<Candidate[] | null> {
  if (!PROXIES_LINE.test(text)) return null;
  const yaml = await import('js-yaml');
  let document: unknown;
  try {
    document = yaml.load(text, { schema: yaml.JSON_SCHEMA.extend({ implicit: [yaml.types.merge] }) });
  } catch {
    return null;
  }
  if (!isObject(document) || !Array.isArray(document.proxies)) return null;
  const list: Candidate[] = [];
  for (const entry of document.proxies) {
    if (!isObject(entry)) continue;
    const found = proxyEntry(entry);
    if (found) list.push(found);
  }
  return list;
}
