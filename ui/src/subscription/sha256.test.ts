import { describe, expect, it } from 'vitest';
import { sha256Hex, sha256HexOfText } from './sha256';

const utf8 = (text: string) => new TextEncoder().encode(text);

async function reference(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

describe('sha256Hex', () => {
  it.each([
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq', '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
  ])('digests %j', (text, hex) => {
    expect(sha256Hex(utf8(text))).toBe(hex);
  });

  it('agrees with the platform digest at every length around the block edges', async () => {
    for (let n = 0; n <= 300; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 131 + n * 7) & 0xff);
      expect(sha256Hex(bytes), `length ${n}`).toBe(await reference(bytes));
    }
  });

  it('digests a text as its UTF-8 bytes, as TextEncoder writes them', async () => {
    const texts = ['', 'ascii', 'é', '香港 01', '😀', 'a\uD800b', '\uDC00', 'x\uD83D', 'é'.repeat(40), '日本'.repeat(70), '😀'.repeat(100)];
    for (const text of texts) {
      expect(sha256HexOfText(text), JSON.stringify(text)).toBe(await reference(utf8(text) as Uint8Array<ArrayBuffer>));
      expect(sha256HexOfText(text)).toBe(sha256Hex(utf8(text)));
    }
  });
});
