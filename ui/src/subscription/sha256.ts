// SHA-256 (FIPS 180-4) computed in place. A subscription of 500 servers needs 500 digests of a few
// hundred bytes each; done here they take a fraction of a millisecond, where a round trip through
// the browser's asynchronous digest per server would cost more than the rest of the parse.

const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

const W = new Int32Array(64);
let scratch = new Uint8Array(1024);

// Room for `length` message bytes and the padding, zeroed after the message.
function messageBuffer(length: number): Uint8Array {
  const size = (((length + 8) >> 6) + 1) << 6;
  if (scratch.length < size) scratch = new Uint8Array(size * 2);
  scratch.fill(0, length, size);
  return scratch;
}

// The digest of the bytes as 64 lower-case hexadecimal digits.
export function sha256Hex(bytes: Uint8Array): string {
  const p = messageBuffer(bytes.length);
  p.set(bytes);
  return digest(p, bytes.length);
}

// The digest of the UTF-8 encoding of a text (a lone surrogate counts as U+FFFD, as TextEncoder
// writes it), without building the encoded copy first.
export function sha256HexOfText(text: string): string {
  let p = messageBuffer(text.length * 3);
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    let c = text.charCodeAt(i);
    if (c < 0x80) {
      p[n++] = c;
      continue;
    }
    if (c < 0x800) {
      p[n++] = 0xc0 | (c >> 6);
      p[n++] = 0x80 | (c & 0x3f);
      continue;
    }
    if (c >= 0xd800 && c <= 0xdfff) {
      const next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      if (c <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (next - 0xdc00);
        i++;
        p[n++] = 0xf0 | (c >> 18);
        p[n++] = 0x80 | ((c >> 12) & 0x3f);
        p[n++] = 0x80 | ((c >> 6) & 0x3f);
        p[n++] = 0x80 | (c & 0x3f);
        continue;
      }
      c = 0xfffd;
    }
    p[n++] = 0xe0 | (c >> 12);
    p[n++] = 0x80 | ((c >> 6) & 0x3f);
    p[n++] = 0x80 | (c & 0x3f);
  }
  p = messageBuffer(n);
  return digest(p, n);
}

function digest(p: Uint8Array, length: number): string {
  const end = (((length + 8) >> 6) + 1) << 6;
  p[length] = 0x80;
  const bitsHigh = Math.floor(length / 0x20000000);
  const bitsLow = (length << 3) >>> 0;
  p[end - 8] = bitsHigh >>> 24;
  p[end - 7] = bitsHigh >>> 16;
  p[end - 6] = bitsHigh >>> 8;
  p[end - 5] = bitsHigh;
  p[end - 4] = bitsLow >>> 24;
  p[end - 3] = bitsLow >>> 16;
  p[end - 2] = bitsLow >>> 8;
  p[end - 1] = bitsLow;

  let h0 = 0x6a09e667 | 0;
  let h1 = 0xbb67ae85 | 0;
  let h2 = 0x3c6ef372 | 0;
  let h3 = 0xa54ff53a | 0;
  let h4 = 0x510e527f | 0;
  let h5 = 0x9b05688c | 0;
  let h6 = 0x1f83d9ab | 0;
  let h7 = 0x5be0cd19 | 0;
  for (let offset = 0; offset < end; offset += 64) {
    for (let i = 0; i < 16; i++) {
      const j = offset + i * 4;
      W[i] = (p[j] << 24) | (p[j + 1] << 16) | (p[j + 2] << 8) | p[j + 3];
    }
    for (let i = 16; i < 64; i++) {
      const x = W[i - 15];
      const y = W[i - 2];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      W[i] = (W[i - 16] + s0 + W[i - 7] + s1) | 0;
    }
    let a = h0;
    let b = h1;
    let c = h2;
    let d = h3;
    let e = h4;
    let f = h5;
    let g = h6;
    let h = h7;
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[i] + W[i]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      h = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    h0 = (h0 + a) | 0;
    h1 = (h1 + b) | 0;
    h2 = (h2 + c) | 0;
    h3 = (h3 + d) | 0;
    h4 = (h4 + e) | 0;
    h5 = (h5 + f) | 0;
    h6 = (h6 + g) | 0;
    h7 = (h7 + h) | 0;
  }
  let hex = '';
  for (const word of [h0, h1, h2, h3, h4, h5, h6, h7]) hex += (word >>> 0).toString(16).padStart(8, '0');
  return hex;
}
