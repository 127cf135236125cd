// The page's test of a server address, the same rule as the desktop side's: both run one shared
// table of cases. A host text is public when it is a public IP literal or a plausible DNS name.

// Unicode White_Space, as the desktop side trims it (U+FEFF is not white space there, U+0085 is).
const WHITE_SPACE = '\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000';
const EDGE_SPACE = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, 'g');
const EDGE_BRACKETS = /^[[\]]+|[[\]]+$/g;
const MAX_HOST_BYTES = 253;
const LOCAL_SUFFIXES = ['.localhost', '.local', '.internal'];
const DNS_LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

type Ipv4 = [number, number, number, number];

// Exactly four decimal numbers 0 to 255, none with a leading zero ("0" itself allowed).
function parseIpv4(text: string): Ipv4 | null {
  const parts = text.split('.');
  if (parts.length !== 4) return null;
  const out: number[] = [];
  for (const part of parts) {
    if (!/^(?:0|[1-9][0-9]{0,2})$/.test(part)) return null;
    const value = Number(part);
    if (value > 255) return null;
    out.push(value);
  }
  return out as Ipv4;
}

// Groups of 1 to 4 hexadecimal digits; the last may be a dotted IPv4 tail when allowed.
function ipv6Groups(text: string, ipv4Tail: boolean): number[] | null {
  if (text === '') return [];
  const parts = text.split(':');
  const out: number[] = [];
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    if (ipv4Tail && i === parts.length - 1 && part.includes('.')) {
      const v4 = parseIpv4(part);
      if (!v4) return null;
      out.push((v4[0] << 8) | v4[1], (v4[2] << 8) | v4[3]);
      continue;
    }
    if (!/^[0-9a-fA-F]{1,4}$/.test(part)) return null;
    out.push(Number.parseInt(part, 16));
  }
  return out;
}

// The standard IPv6 text: at most one "::", an optional dotted IPv4 tail; no zone, no brackets.
function parseIpv6(text: string): number[] | null {
  const gap = text.indexOf('::');
  if (gap < 0) {
    const groups = ipv6Groups(text, true);
    return groups && groups.length === 8 ? groups : null;
  }
  const after = text.slice(gap + 2);
  if (after.includes('::')) return null;
  const head = ipv6Groups(text.slice(0, gap), false);
  const tail = ipv6Groups(after, true);
  if (!head || !tail || head.length + tail.length > 7) return null;
  return [...head, ...new Array<number>(8 - head.length - tail.length).fill(0), ...tail];
}

function isPublicIpv4([a, b, c]: Ipv4): boolean {
  if (a === 0 || a === 10 || a === 127 || a >= 224) return false; // this network, private, loopback, multicast and above
  if (a === 169 && b === 254) return false; // link local
  if (a === 100 && b >= 64 && b <= 127) return false; // shared address space
  if (a === 172 && b >= 16 && b <= 31) return false; // private
  if (a === 192 && b === 0 && (c === 0 || c === 2)) return false; // protocol assignments, TEST-NET-1
  if (a === 192 && b === 88 && c === 99) return false; // 6to4 relay anycast
  if (a === 192 && b === 168) return false; // private
  if (a === 198 && (b === 18 || b === 19)) return false; // benchmarking
  if (a === 198 && b === 51 && c === 100) return false; // TEST-NET-2
  if (a === 203 && b === 0 && c === 113) return false; // TEST-NET-3
  return true;
}

// Eight 16-bit groups. IPv4-mapped, IPv4-compatible and NAT64 (64:ff9b::/96) forms are judged by
// the IPv4 address they carry.
function isPublicIpv6(g: number[]): boolean {
  const zeroUntil = (n: number) => g.slice(0, n).every((x) => x === 0);
  if (zeroUntil(7) && (g[7] === 0 || g[7] === 1)) return false; // :: and ::1
  if ((g[0] & 0xfe00) === 0xfc00) return false; // unique local
  if ((g[0] & 0xffc0) === 0xfe80) return false; // link local
  const mapped = zeroUntil(5) && g[5] === 0xffff;
  const compatible = zeroUntil(6);
  const nat64 = g[0] === 0x64 && g[1] === 0xff9b && g.slice(2, 6).every((x) => x === 0);
  if (mapped || compatible || nat64) return isPublicIpv4([g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff]);
  return true;
}

function isPlausibleName(name: string): boolean {
  if (name.includes(':') || /^[0-9]*$/.test(name)) return false;
  const labels = name.split('.');
  return labels.length >= 2 && labels.every((label) => DNS_LABEL.test(label));
}

// True when the text may serve as a public server address.
export function isPublicEndpointServer(text: unknown): boolean {
  const trimmed = String(text).replace(EDGE_SPACE, '').replace(EDGE_BRACKETS, '');
  // No character outside ASCII can pass any rule below (white space inside, a name, an address):
  // refusing them first keeps the lower-casing to ASCII (a Unicode one would turn the Kelvin sign
  // into a "k") and makes code units count as bytes.
  if (/[^\x00-\x7f]/.test(trimmed)) return false;
  const host = trimmed.toLowerCase();
  if (host === '' || host.length > MAX_HOST_BYTES) return false;
  if (host.startsWith('/') || host.startsWith('\\')) return false;
  if (/[\s#%/?@\\]/.test(host)) return false;
  if (host === 'localhost' || LOCAL_SUFFIXES.some((suffix) => host.endsWith(suffix))) return false;
  const v4 = parseIpv4(host);
  if (v4) return isPublicIpv4(v4);
  const v6 = parseIpv6(host);
  if (v6) return isPublicIpv6(v6);
  return isPlausibleName(host);
}
