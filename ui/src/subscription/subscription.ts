// The subscription parser, a document of its own that the page loads only when a subscription is
// imported. It recognises a downloaded document as engine JSON, as a YAML proxy list, as base64 of
// either, or as share links one per line; reduces every server to one sanitised engine outbound;
// names each server by a digest of that outbound; and drops duplicates.
import { parseClashYaml, parseEngineJson, PROXIES_LINE } from './documents';
import { isPublicEndpointServer, sanitizeSingboxOutbound, type Outbound } from './sanitize';
import { cutText, wellFormedText } from '../text/cut';
import { sha256HexOfText } from './sha256';
import { decodeBase64Text, parseShareLink, SCHEME_LINE, type Candidate } from './shareLinks';

export { isPublicEndpointServer, sanitizeSingboxOutbound };

const PARSE_TEXTS = {
  unrecognised:
    '无法识别订阅内容。请使用 Clash YAML、sing-box JSON，或 VLESS、VMess、Trojan、AnyTLS、Shadowsocks、Hysteria2、TUIC 节点订阅。',
  tooMany: '订阅线路数量超过 500 条，无法导入。',
  notPublic: '订阅中包含缺少有效公网服务器信息的线路。',
} as const;

const MAX_SERVERS = 500;
const MAX_NAME = 100;
const ID_HEX_DIGITS = 18;

export type SubscriptionServer = {
  id: string;
  name: string;
  region: string;
  proxyTag: 'proxy';
  outbounds: Outbound[];
};

const SCHEME_LINES = new RegExp(SCHEME_LINE.source, 'm');

// Mends, in place, lone surrogate halves (from the document itself, or from a cut) in every text of
// a sanitised outbound, which is the sanitiser's own new object: the desktop side reads each half
// as U+FFFD, so the server's id is taken over the text that is kept.
function mendTexts(value: Record<string, unknown> | unknown[]): void {
  for (const [key, member] of Object.entries(value)) {
    if (typeof member === 'string') (value as Record<string, unknown>)[key] = wellFormedText(member);
    else if (member !== null && typeof member === 'object') mendTexts(member as Record<string, unknown>);
  }
}

// The first 18 hexadecimal digits of the SHA-256 of the compact JSON text of [outbound].
function serverId(outbound: Outbound): string {
  return sha256HexOfText(JSON.stringify([outbound])).slice(0, ID_HEX_DIGITS);
}

function shareLinks(text: string): Candidate[] {
  const list: Candidate[] = [];
  for (const raw of text.split(/[\r\n]+/)) {
    const line = raw.trim();
    if (!SCHEME_LINE.test(line)) continue;
    try {
      list.push(parseShareLink(line));
    } catch {
      // A line that cannot be read is left out.
    }
  }
  return list;
}

async function candidates(input: string): Promise<Candidate[] | null> {
  let text = input;
  let list = parseEngineJson(text) ?? (await parseClashYaml(text));
  if (list === null && !SCHEME_LINES.test(text)) {
    try {
      const decoded = decodeBase64Text(text);
      list = parseEngineJson(decoded) ?? (await parseClashYaml(decoded));
      if (list === null && (SCHEME_LINES.test(decoded) || PROXIES_LINE.test(decoded))) text = decoded;
    } catch {
      // Not base64: the text is read as it is.
    }
  }
  return list ?? shareLinks(text);
}

// The servers of a subscription document, in document order, or a failure whose message is one
// of PARSE_TEXTS.
export async function parseSubscriptionContent(content: unknown): Promise<SubscriptionServer[]> {
  const list = await candidates(String(content).trim());
  if (!list || list.length === 0) throw new Error(PARSE_TEXTS.unrecognised);
  if (list.length > MAX_SERVERS) throw new Error(PARSE_TEXTS.tooMany);

  const outbounds = list.map((c) => sanitizeSingboxOutbound(c.outbounds[0]));
  if (outbounds.some((o) => o === null)) throw new Error(PARSE_TEXTS.notPublic);
  const clean = outbounds as Outbound[];
  clean.forEach(mendTexts);
  const ids = clean.map(serverId);

  const seen = new Set<string>();
  const servers: SubscriptionServer[] = [];
  list.forEach((c, i) => {
    const id = ids[i];
    if (seen.has(id)) return;
    seen.add(id);
    servers.push({
      id,
      // A name carrying a lone surrogate half is kept as the desktop side reads it, and a cut never
      // makes a new one.
      name: cutText(wellFormedText(String(c.name || clean[i].server)), MAX_NAME),
      region: '',
      proxyTag: 'proxy',
      outbounds: [clean[i]],
    });
  });
  return servers;
}
