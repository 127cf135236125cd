// Benchmark: parsing a subscription of 500 share links with the shipped parser document in
// Chromium (target: at most 30 ms). Prints the cold first parse and the spread of warm parses.
//   node tests/page/bench/subscription-parse.mjs        (npm run bench:page)
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, WINDOW } from '../lib/browser.mjs';
import { builtPages } from '../lib/build.mjs';
import { serveDirectory } from '../lib/static.mjs';

const RUNS = 50;
const TARGET_MS = 30;

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

// 500 distinct servers in every share-link form the parser reads.
function shareLinks(count) {
  const forms = [
    (i) => `vless://6f1c1b4e-1111-4c2a-9a51-${String(i).padStart(12, '0')}@v${i}.example.com:443?security=reality&sni=www.example.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179&type=grpc&serviceName=svc&flow=xtls-rprx-vision#%E9%A6%99%E6%B8%AF%20${i}`,
    (i) => 'vmess://' + b64(JSON.stringify({ v: '2', ps: `日本 ${i}`, add: `m${i}.example.com`, port: '443', id: 'b831381d-6324-4d53-ad4f-8cda48b30811', aid: '0', scy: 'auto', net: 'ws', host: 'cdn.example.com', path: '/ray', tls: 'tls', sni: 'cdn.example.com' })),
    (i) => `trojan://secret-${i}@t${i}.example.com:443?sni=t.example.com&type=ws&host=cdn.example.com&path=%2Fws#Trojan%20${i}`,
    (i) => 'ss://' + b64(`aes-128-gcm:password-${i}`) + `@s${i}.example.com:8388#SS%20${i}`,
    (i) => `hy2://pw-${i}@h${i}.example.com:8443?obfs=salamander&obfs-password=op&sni=h.example.com&insecure=1#Hy2%20${i}`,
    (i) => `tuic://uuid-${i}:pw@q${i}.example.com:443?alpn=h3&congestion_control=bbr#TUIC%20${i}`,
    (i) => `anytls://pw-${i}@a${i}.example.com:443?sni=a.example.com&alpn=h2,http/1.1#AnyTLS%20${i}`,
  ];
  return Array.from({ length: count }, (_, i) => forms[i % forms.length](i)).join('\n');
}

const pages = await builtPages();
const chunk = readdirSync(join(pages.product, 'assets')).find((f) => /^subscription-.*\.js$/.test(f));
const site = await serveDirectory(pages.product);
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext({ viewport: WINDOW })).newPage();
  await page.goto(`${site.url}/`);
  const figures = await page.evaluate(
    async ({ path, text, runs }) => {
      const parser = await import(path);
      const time = async () => {
        const start = performance.now();
        const servers = await parser.parseSubscriptionContent(text);
        const ms = performance.now() - start;
        if (servers.length !== 500) throw new Error(`expected 500 servers, got ${servers.length}`);
        return ms;
      };
      const cold = await time();
      const warm = [];
      for (let i = 0; i < runs; i++) warm.push(await time());
      warm.sort((a, b) => a - b);
      return { cold, median: warm[Math.floor(runs / 2)], best: warm[0], worst: warm[runs - 1] };
    },
    { path: `/assets/${chunk}`, text: shareLinks(500), runs: RUNS },
  );
  const f = (ms) => `${ms.toFixed(2)} ms`;
  console.log(`parseSubscriptionContent, 500 share links, Chromium ${browser.version()}`);
  console.log(`  first parse (cold): ${f(figures.cold)}`);
  console.log(`  ${RUNS} warm parses: median ${f(figures.median)}, best ${f(figures.best)}, worst ${f(figures.worst)}`);
  console.log(`  target ${TARGET_MS} ms: ${figures.median <= TARGET_MS ? 'met' : 'NOT met'} (median)`);
} finally {
  await browser.close();
  await site.close();
}
