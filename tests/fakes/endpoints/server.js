#!/usr/bin/env node
// Local stand-ins for every public endpoint the client calls: connectivity probes, download test,
// trace and IP echo, rule-set and hosts-list sources, subscription documents, and the awkward
// answers (redirect chains, wrong statuses, oversize and invalid UTF-8 bodies, slow answers).
// Plain HTTP and HTTPS, on 127.0.0.1 only, with a certificate of a test CA made here with the
// openssl command-line tool. Built-in node modules only.
//
//   node server.js [--tls-dir DIR]
//
// prints one line of JSON once both ports listen:
//   {"http":PORT,"https":PORT,"ca":"DIR/ca.pem","tlsDir":"DIR","pid":PID}
// and serves until it is killed. tests/fakes/README.md lists paths and the control interface.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const https = require('https');
const { execFileSync } = require('child_process');

const HOST = '127.0.0.1';
const MAX_LOG = 10000;

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

// ---- test CA ----

function ensureCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const files = ['ca.pem', 'ca.key', 'server.pem', 'server.key'].map((f) => path.join(dir, f));
  if (files.every((f) => fs.existsSync(f))) return;
  const openssl = process.env.KAVRO_OPENSSL || 'openssl';
  const work = fs.mkdtempSync(path.join(dir, '.gen-'));
  const run = (args) => execFileSync(openssl, args, { cwd: work, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-subj', '/CN=KAVRO Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost']);
  fs.writeFileSync(path.join(work, 'server.ext'), [
    'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=DNS:localhost,DNS:*.localhost,DNS:kavro.test,DNS:*.kavro.test,IP:127.0.0.1,IP:::1',
    '',
  ].join('\n'));
  const serial = '0x' + require('crypto').randomBytes(12).toString('hex');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', serial,
    '-days', '30', '-extfile', 'server.ext', '-out', 'server.pem']);
  // The CA goes last, so that a directory with ca.pem is complete.
  for (const f of ['server.key', 'server.pem', 'ca.key', 'ca.pem']) {
    fs.renameSync(path.join(work, f), path.join(dir, f));
  }
  fs.rmSync(work, { recursive: true, force: true });
}

// ---- fixed documents ----

function geositeSrs() {
  // Opaque to the client (only its size counts); begins like the engine's binary rule-set files.
  const out = Buffer.alloc(4096);
  out.write('SRS', 0, 'latin1');
  out[3] = 1;
  for (let i = 4; i < out.length; i++) out[i] = (i * 131 + 7) & 0xff;
  return out;
}

function chnroutes() {
  const lines = ['# fake mainland-China IPv4 blocks for tests', ''];
  for (let i = 0; i < 1200; i++) lines.push(`${1 + (i >> 8)}.${i & 255}.0.0/16`);
  return lines.join('\n') + '\n';
}

function hostsList() {
  const lines = [
    '# fake ad-server hosts list for tests',
    '# Date: 2025-01-01',
    '',
    '127.0.0.1 localhost',
    '127.0.0.1 localhost.localdomain',
    '::1 localhost',
    '0.0.0.0 0.0.0.0',
    '',
  ];
  for (let i = 1; i <= 150; i++) lines.push(`0.0.0.0 ads-${String(i).padStart(3, '0')}.adnet.kavro.test`);
  return lines.join('\n') + '\n';
}

const SUBSCRIPTION_LINKS = [
  'vless://6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001@fast.kavro.test:443?encryption=none&security=tls&type=tcp#%E9%A6%99%E6%B8%AF%2001',
  'trojan://secret-password@slow-300.kavro.test:443?security=tls#%E6%97%A5%E6%9C%AC%2002',
  'ss://' + Buffer.from('aes-128-gcm:ss-password').toString('base64') + '@dead.kavro.test:8388#Dead%2003',
].join('\n');

const DEFAULT_USERINFO = 'upload=1024; download=2048; total=1073741824; expire=4102444800';

// ---- state shared by both ports ----

const requestLog = [];
let faults = [];

function takeFault(scheme, pathname) {
  const i = faults.findIndex((f) => f.path === pathname && (!f.scheme || f.scheme === scheme));
  if (i < 0) return null;
  const f = faults[i];
  if (typeof f.times === 'number') {
    f.times -= 1;
    if (f.times <= 0) faults.splice(i, 1);
  }
  return f;
}

// Paths answered since the faults were last cleared, and the answers that wait for one
// (`afterPath`): an order of answers that holds however late each request arrives.
const answered = new Set();
const waitingFor = new Map();

function noteAnswered(pathname) {
  answered.add(pathname);
  for (const wake of waitingFor.get(pathname) || []) wake();
  waitingFor.delete(pathname);
}

function answeredOnce(pathname) {
  if (answered.has(pathname)) return Promise.resolve();
  return new Promise((resolve) => {
    if (!waitingFor.has(pathname)) waitingFor.set(pathname, []);
    waitingFor.get(pathname).push(resolve);
  });
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.alloc(0)));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms | 0)));

function send(res, status, body, headers = {}) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body ?? '', 'utf8');
  const h = { 'content-length': String(buf.length), ...headers };
  res.writeHead(status, h);
  res.end(buf);
}

function clientIp(req) {
  return (req.socket.remoteAddress || '').replace(/^::ffff:/, '');
}

// Streams `count` filler bytes without holding them all.
function streamBytes(res, count, declared) {
  const headers = { 'content-type': 'application/octet-stream' };
  if (declared) headers['content-length'] = String(count);
  res.writeHead(200, headers);
  const chunk = Buffer.alloc(64 * 1024, 0x61);
  let left = count;
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, chunk.length);
      left -= n;
      if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) {
        res.once('drain', pump);
        return;
      }
    }
    res.end();
  };
  pump();
}

function intParam(url, name, fallback) {
  const v = url.searchParams.get(name);
  if (v === null || !/^\d+$/.test(v)) return fallback;
  return Number(v);
}

// ---- the paths ----

async function serve(req, res, url, scheme) {
  const p = url.pathname;
  if (p === '/generate_204' || p.endsWith('/generate_204')) return send(res, 204, '');
  if (p === '/__down' || p.endsWith('/__down')) {
    const n = Math.min(intParam(url, 'bytes', 0), 200 * 1024 * 1024);
    return streamBytes(res, n, url.searchParams.get('chunked') !== '1');
  }
  if (p === '/cdn-cgi/trace' || p.endsWith('/cdn-cgi/trace')) {
    const lines = [
      'fl=1f1', `h=${req.headers.host || ''}`, `ip=${clientIp(req)}`, `ts=${(Date.now() / 1000).toFixed(3)}`,
      `visit_scheme=${scheme}`, `uag=${req.headers['user-agent'] || ''}`, 'colo=TST', 'sliver=none',
      'http=http/1.1', 'loc=ZZ', 'tls=TLSv1.3', 'sni=plaintext', 'warp=off', 'gateway=off', 'rbi=off', 'kex=X25519',
    ];
    return send(res, 200, lines.join('\n') + '\n', { 'content-type': 'text/plain' });
  }
  if (p === '/') {
    if (url.searchParams.get('format') === 'json') {
      return send(res, 200, JSON.stringify({ ip: clientIp(req) }), { 'content-type': 'application/json' });
    }
    return send(res, 200, clientIp(req), { 'content-type': 'text/plain' });
  }
  if (p.endsWith('/geosite-cn.srs')) return send(res, 200, geositeSrs(), { 'content-type': 'application/octet-stream' });
  if (p.endsWith('/chnroutes.txt')) return send(res, 200, chnroutes(), { 'content-type': 'text/plain' });
  if (p.endsWith('/hosts')) return send(res, 200, hostsList(), { 'content-type': 'text/plain' });
  if (p === '/sub' || p.startsWith('/sub/')) {
    const info = url.searchParams.has('userinfo') ? url.searchParams.get('userinfo') : DEFAULT_USERINFO;
    const headers = { 'content-type': 'text/plain; charset=utf-8' };
    if (info !== '') headers['subscription-userinfo'] = info;
    const body = url.searchParams.get('format') === 'base64'
      ? Buffer.from(SUBSCRIPTION_LINKS).toString('base64') : SUBSCRIPTION_LINKS;
    return send(res, 200, body, headers);
  }
  let m = /^\/redirect\/(\d+)$/.exec(p);
  if (m) {
    const n = Number(m[1]);
    const to = url.searchParams.get('to') || '/sub';
    const status = intParam(url, 'status', 302);
    const abs = url.searchParams.get('abs') === '1';
    let next = to;
    if (n > 1) {
      const q = new URLSearchParams(url.searchParams);
      next = `/redirect/${n - 1}?${q.toString()}`;
    }
    if (abs && next.startsWith('/')) next = `${scheme}://${req.headers.host}${next}`;
    return send(res, status, '', { location: next });
  }
  if (p === '/redirect-to') {
    const status = intParam(url, 'status', 302);
    const target = url.searchParams.get('url');
    return send(res, status, '', target === null ? {} : { location: target });
  }
  m = /^\/status\/(\d{3})$/.exec(p);
  if (m) return send(res, Number(m[1]), `status ${m[1]}\n`, { 'content-type': 'text/plain' });
  if (p === '/invalid-utf8') {
    return send(res, 200, Buffer.from([0x6f, 0x6b, 0x20, 0xff, 0xfe, 0xc3, 0x28, 0x0a]), { 'content-type': 'text/plain' });
  }
  if (p === '/slow') {
    await sleep(intParam(url, 'ms', 1000));
    return send(res, intParam(url, 'status', 204), '');
  }
  if (p === '/slow-body') {
    const bytes = intParam(url, 'bytes', 1024);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(bytes) });
    res.write(Buffer.alloc(Math.floor(bytes / 2), 0x62));
    await sleep(intParam(url, 'ms', 1000));
    return res.end(Buffer.alloc(bytes - Math.floor(bytes / 2), 0x62));
  }
  if (p === '/echo') {
    const body = await readBody(req);
    return send(res, 200, JSON.stringify({
      scheme, method: req.method, path: req.url, headers: req.headers, body: body.toString('utf8'),
    }), { 'content-type': 'application/json' });
  }
  return send(res, 404, 'not found\n', { 'content-type': 'text/plain' });
}

async function applyFault(f, req, res, url, scheme) {
  if (f.close) return req.socket.destroy();
  if (f.hang) return; // never answers; the client's own time-out ends it
  if (f.afterPath) await answeredOnce(f.afterPath);
  if (f.delayMs) await sleep(f.delayMs);
  const hasAnswer = f.status !== undefined || f.body !== undefined || f.bodyBase64 !== undefined ||
    f.bodyBytes !== undefined;
  if (!hasAnswer) return serve(req, res, url, scheme);
  let body = Buffer.alloc(0);
  if (f.body !== undefined) body = Buffer.from(String(f.body), 'utf8');
  if (f.bodyBase64 !== undefined) body = Buffer.from(String(f.bodyBase64), 'base64');
  if (f.bodyBytes !== undefined) body = Buffer.alloc(Number(f.bodyBytes), 0x61);
  const headers = { ...(f.headers || {}) };
  if (f.contentLength !== undefined) headers['content-length'] = String(f.contentLength);
  else if (!f.chunked) headers['content-length'] = String(body.length);
  res.writeHead(f.status ?? 200, headers);
  if (f.bodyDelayMs) {
    res.flushHeaders();
    await sleep(f.bodyDelayMs);
  }
  if (f.contentLength !== undefined && Number(f.contentLength) > body.length) {
    // A body shorter than declared: end the connection mid-body.
    res.write(body);
    return setTimeout(() => req.socket.destroy(), 50);
  }
  res.end(body);
}

async function control(req, res, url) {
  const p = url.pathname;
  if (p === '/__control/ping') return send(res, 200, 'ok\n');
  if (p === '/__control/faults') {
    if (req.method === 'DELETE') {
      faults = [];
      answered.clear();
      return send(res, 200, '{"ok":true}', { 'content-type': 'application/json' });
    }
    if (req.method === 'GET') return send(res, 200, JSON.stringify(faults), { 'content-type': 'application/json' });
    if (req.method === 'POST') {
      let value;
      try {
        value = JSON.parse((await readBody(req)).toString('utf8'));
      } catch (e) {
        return send(res, 400, JSON.stringify({ error: 'body is not JSON' }), { 'content-type': 'application/json' });
      }
      const list = Array.isArray(value) ? value : [value];
      for (const f of list) {
        if (!f || typeof f.path !== 'string' || !f.path.startsWith('/')) {
          return send(res, 400, JSON.stringify({ error: 'each fault needs a "path" beginning with "/"' }),
            { 'content-type': 'application/json' });
        }
      }
      // A newer fault for the same path comes first.
      faults = [...list, ...faults];
      return send(res, 200, '{"ok":true}', { 'content-type': 'application/json' });
    }
  }
  if (p === '/__control/log') {
    if (req.method === 'DELETE') {
      requestLog.length = 0;
      return send(res, 200, '{"ok":true}', { 'content-type': 'application/json' });
    }
    const only = url.searchParams.get('path');
    const entries = only ? requestLog.filter((e) => e.pathname === only) : requestLog;
    return send(res, 200, JSON.stringify(entries), { 'content-type': 'application/json' });
  }
  return send(res, 404, 'unknown control path\n');
}

function handler(scheme) {
  return (req, res) => {
    let url;
    try {
      url = new URL(req.url, `${scheme}://${req.headers.host || HOST}`);
    } catch (e) {
      return send(res, 400, 'bad request\n');
    }
    const run = async () => {
      if (url.pathname.startsWith('/__control/')) return control(req, res, url);
      requestLog.push({
        scheme, method: req.method, path: req.url, pathname: url.pathname, host: req.headers.host || '',
        headers: req.headers, remote: clientIp(req), time: Date.now(),
      });
      if (requestLog.length > MAX_LOG) requestLog.shift();
      res.on('finish', () => noteAnswered(url.pathname));
      const f = takeFault(scheme, url.pathname);
      if (f) return applyFault(f, req, res, url, scheme);
      return serve(req, res, url, scheme);
    };
    run().catch((e) => {
      if (!res.headersSent) send(res, 500, String(e && e.stack || e));
      else req.socket.destroy();
    });
  };
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, HOST, () => resolve(server.address().port));
  });
}

async function main() {
  const givenDir = argValue('--tls-dir');
  const tlsDir = path.resolve(givenDir || fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-fake-tls-')));
  // A directory made here is the server's own: it goes when the server ends.
  if (!givenDir) process.on('exit', () => fs.rmSync(tlsDir, { recursive: true, force: true }));
  // Stopped from here on, before the line that says it is ready: a stop right after that line
  // still goes through the exit, and the clean-up above.
  const stop = () => process.exit(0);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  ensureCertificates(tlsDir);
  const plain = http.createServer(handler('http'));
  const secure = https.createServer({
    key: fs.readFileSync(path.join(tlsDir, 'server.key')),
    cert: fs.readFileSync(path.join(tlsDir, 'server.pem')),
  }, handler('https'));
  for (const s of [plain, secure]) s.keepAliveTimeout = 2000;
  const [httpPort, httpsPort] = [await listen(plain), await listen(secure)];
  process.stdout.write(JSON.stringify({
    http: httpPort, https: httpsPort, ca: path.join(tlsDir, 'ca.pem'), tlsDir, pid: process.pid,
  }) + '\n');
}

main().catch((e) => {
  process.stderr.write(`fake endpoints: ${e && e.stack || e}\n`);
  process.exit(1);
});
