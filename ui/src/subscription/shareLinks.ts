// Share links, one server per line: vmess (base64 of a JSON object), and the URL forms of vless,
// trojan, anytls, hysteria2/hy2, tuic and ss. A line that cannot be read fails with one of the
// texts below; the caller skips it.
import type { Outbound } from './sanitize';

export const LINK_TEXTS = {
  vmessInvalid: 'VMess 节点格式无效。',
  vmessIncomplete: 'VMess 节点缺少必要参数。',
  invalid: '节点链接格式无效。',
  unsupported: '暂不支持此节点协议。',
  incomplete: '节点链接缺少必要参数。',
} as const;

// A server as a reader produces it; its outbound is sanitised and its id given afterwards.
export interface Candidate {
  id: string;
  name: string;
  region: string;
  proxyTag: 'proxy';
  outbounds: Outbound[];
}

export function candidate(name: string, outbound: Outbound): Candidate {
  return { id: '', name, region: '', proxyTag: 'proxy', outbounds: [outbound] };
}

export const SCHEME_LINE = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;

// Base64 in either alphabet, with or without padding and line breaks, decoded as UTF-8 (invalid
// sequences become U+FFFD) and trimmed. Throws on anything that is not base64.
export function decodeBase64Text(text: string): string {
  // Padding is only a length marker: any run of it at the end is dropped and the right one put back.
  let b64 = String(text).trim().replace(/-/g, '+').replace(/_/g, '/').replace(/\s/g, '').replace(/=+$/, '');
  if (b64.length % 4 !== 0) b64 += '='.repeat(4 - (b64.length % 4));
  const binary = atob(b64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder('utf-8').decode(bytes).trim();
}

interface Parameters {
  get(name: string): string | null;
}

// The transport of a share link from its parameters (host, path, service name) and its network.
export function transportFromParams(params: Parameters, network: unknown): Outbound | undefined {
  const host = params.get('host') || '';
  switch (network) {
    case 'ws': {
      const ws: Outbound = { type: 'ws', path: params.get('path') || '/' };
      if (host) ws.headers = { Host: host };
      return ws;
    }
    case 'grpc':
      return { type: 'grpc', service_name: params.get('serviceName') || params.get('service_name') || '' };
    case 'http':
    case 'h2': {
      const http: Outbound = { type: 'http', path: params.get('path') || '/' };
      if (host) http.host = host.split(',');
      return http;
    }
    case 'httpupgrade': {
      const upgrade: Outbound = { type: 'httpupgrade', path: params.get('path') || '/' };
      if (host) upgrade.host = host;
      return upgrade;
    }
    default:
      return undefined;
  }
}

// A JSON field taken as text: absent and null are the empty text.
const text = (value: unknown): string => (value === undefined || value === null ? '' : String(value));

const isPort = (port: number) => Number.isInteger(port) && port >= 1 && port <= 65535;

function parseVmess(line: string): Candidate {
  let fields: unknown;
  try {
    fields = JSON.parse(decodeBase64Text(line.slice(8)));
  } catch {
    throw new Error(LINK_TEXTS.vmessInvalid);
  }
  if (fields === null || typeof fields !== 'object' || Array.isArray(fields)) throw new Error(LINK_TEXTS.vmessInvalid);
  const v = fields as Record<string, unknown>;
  const server = text(v.add || v.address || '');
  const outbound: Outbound = {
    type: 'vmess',
    tag: 'proxy',
    server,
    server_port: Number(v.port),
    uuid: text(v.id || ''),
    security: text(v.scy || 'auto'),
    alter_id: Number(v.aid) || 0,
  };
  if (text(v.tls).toLowerCase() === 'tls') {
    const tls: Outbound = { enabled: true, server_name: text(v.sni || v.host || server) };
    if (v.fp) tls.utls = { enabled: true, fingerprint: text(v.fp) };
    outbound.tls = tls;
  }
  const params = new Map([
    ['host', text(v.host)],
    ['path', text(v.path)],
  ]);
  const transport = transportFromParams({ get: (name) => params.get(name) ?? null }, v.net);
  if (transport) outbound.transport = transport;
  if (!server || !isPort(outbound.server_port as number) || !outbound.uuid) throw new Error(LINK_TEXTS.vmessIncomplete);
  return candidate(text(v.ps || server), outbound);
}

// The secure-transport members shared by the URL forms.
function tlsFor(serverName: string, insecure: boolean): Outbound {
  const tls: Outbound = { enabled: true, server_name: serverName };
  if (insecure) tls.insecure = true;
  return tls;
}

const insecureAsVless = (p: URLSearchParams) => p.get('allowInsecure') === '1' || p.get('insecure') === '1';

function addUtls(tls: Outbound, p: URLSearchParams) {
  const fp = p.get('fp');
  if (fp) tls.utls = { enabled: true, fingerprint: fp };
}

// The older ss form: base64 of "method:password@host:port" after "ss://".
function legacyShadowsocks(line: string, outbound: Outbound) {
  const rest = line.slice(5);
  const hash = rest.indexOf('#');
  const decoded = decodeBase64Text(hash >= 0 ? rest.slice(0, hash) : rest);
  const at = decoded.lastIndexOf('@');
  if (at <= 0) return;
  const credentials = decoded.slice(0, at);
  const colon = credentials.indexOf(':');
  if (colon > 0) {
    outbound.method = credentials.slice(0, colon);
    outbound.password = credentials.slice(colon + 1);
  }
  try {
    const address = new URL('ss://' + decoded.slice(at + 1));
    outbound.server = address.hostname;
    outbound.server_port = address.port === '' ? 0 : Number(address.port);
  } catch {
    // The address stays cleared.
  }
}

function parseShadowsocks(line: string, url: URL, user: () => string, pass: () => string): Outbound {
  const outbound: Outbound = {
    type: 'shadowsocks',
    tag: 'proxy',
    server: url.hostname,
    server_port: url.port === '' ? 0 : Number(url.port),
    method: user(),
    password: pass(),
  };
  if (url.hostname === '' || url.port === '') {
    outbound.server = '';
    outbound.server_port = 0;
    legacyShadowsocks(line, outbound);
  }
  let method = outbound.method as string;
  if (!outbound.password && !method.includes('@') && !method.includes(':')) {
    const decoded = decodeBase64Text(method);
    if (decoded.includes(':')) method = decoded;
  }
  if (!outbound.password && method.includes(':')) {
    const colon = method.indexOf(':');
    outbound.password = method.slice(colon + 1);
    method = method.slice(0, colon);
  }
  outbound.method = method;
  // The members in the order the outbound is written.
  return {
    type: 'shadowsocks',
    tag: 'proxy',
    server: outbound.server,
    server_port: outbound.server_port,
    method: outbound.method,
    password: outbound.password,
  };
}

function parseUrlLink(scheme: string, line: string): Candidate {
  let url: URL;
  try {
    url = new URL(line);
  } catch {
    throw new Error(LINK_TEXTS.invalid);
  }
  const server = url.hostname;
  const port = url.port === '' ? 0 : Number(url.port);
  const p = url.searchParams;
  const user = () => decodeURIComponent(url.username);
  const pass = () => decodeURIComponent(url.password);
  const base = (type: string): Outbound => ({ type, tag: 'proxy', server, server_port: port });
  const alpn = p.get('alpn');

  let outbound: Outbound;
  switch (scheme) {
    case 'vless': {
      outbound = { ...base('vless'), uuid: user() };
      const flow = p.get('flow');
      if (flow) outbound.flow = flow;
      const security = p.get('security');
      if (security === 'tls' || security === 'reality' || security === 'xtls') {
        const tls = tlsFor(p.get('sni') || p.get('host') || server, insecureAsVless(p));
        if (alpn) tls.alpn = alpn.split(',');
        addUtls(tls, p);
        if (security === 'reality') {
          tls.reality = { enabled: true, public_key: p.get('pbk') || p.get('publicKey') || '', short_id: p.get('sid') || '' };
        }
        outbound.tls = tls;
      }
      const transport = transportFromParams(p, p.get('type'));
      if (transport) outbound.transport = transport;
      break;
    }
    case 'trojan': {
      const tls = tlsFor(p.get('sni') || p.get('peer') || server, insecureAsVless(p));
      addUtls(tls, p);
      outbound = { ...base('trojan'), password: pass() || user(), tls };
      const transport = transportFromParams(p, p.get('type'));
      if (transport) outbound.transport = transport;
      break;
    }
    case 'anytls': {
      const tls = tlsFor(p.get('sni') || p.get('peer') || p.get('host') || server, insecureAsVless(p));
      if (alpn) {
        const protocols = alpn.split(',').map((s) => s.trim()).filter((s) => s !== '');
        tls.alpn = protocols;
      }
      addUtls(tls, p);
      outbound = { ...base('anytls'), password: pass() || user(), tls };
      const check = p.get('idle_session_check_interval');
      if (check) outbound.idle_session_check_interval = check;
      const timeout = p.get('idle_session_timeout');
      if (timeout) outbound.idle_session_timeout = timeout;
      const minIdle = p.get('min_idle_session');
      if (minIdle !== null && minIdle.trim() !== '') {
        const n = Number(minIdle);
        if (Number.isInteger(n) && n >= 0) outbound.min_idle_session = n;
      }
      break;
    }
    case 'hysteria2':
    case 'hy2': {
      const tls = tlsFor(p.get('sni') || p.get('peer') || server, p.get('insecure') === '1');
      if (alpn) tls.alpn = alpn.split(',');
      outbound = { ...base('hysteria2'), password: user() || pass(), tls };
      const obfs = p.get('obfs');
      if (obfs) outbound.obfs = { type: obfs, password: p.get('obfs-password') || '' };
      break;
    }
    case 'tuic': {
      const tls = tlsFor(p.get('sni') || server, p.get('insecure') === '1');
      if (alpn) tls.alpn = alpn.split(',');
      outbound = {
        ...base('tuic'),
        uuid: user(),
        password: pass(),
        congestion_control: p.get('congestion_control') || 'bbr',
        udp_relay_mode: p.get('udp_relay_mode') || 'native',
        tls,
      };
      break;
    }
    case 'ss':
      outbound = parseShadowsocks(line, url, user, pass);
      break;
    default:
      throw new Error(LINK_TEXTS.unsupported);
  }

  const serverPort = outbound.server_port as number;
  const missing =
    !outbound.server ||
    !isPort(serverPort) ||
    (scheme !== 'vless' && !outbound.password) ||
    ((scheme === 'vless' || scheme === 'tuic') && !outbound.uuid) ||
    (scheme === 'ss' && !outbound.method);
  if (missing) throw new Error(LINK_TEXTS.incomplete);

  let name = '';
  try {
    name = decodeURIComponent(url.hash.slice(1));
  } catch {
    name = '';
  }
  return candidate(name || String(outbound.server), outbound);
}

// One trimmed scheme line to a candidate server, or a failure with one of LINK_TEXTS.
export function parseShareLink(line: string): Candidate {
  const scheme = line.slice(0, line.indexOf('://')).toLowerCase();
  if (scheme === 'vmess') return parseVmess(line);
  return parseUrlLink(scheme, line);
}
