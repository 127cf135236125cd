#!/usr/bin/env node
// A stand-in for the update feed: serves the files of a folder (manifests, packages) over HTTPS
// on 127.0.0.1 with a certificate of a test CA made here with the openssl command-line tool, and
// answers badly on request: another status, another body, a body cut short, stalled or slow, a
// size it does not send, a body without end, a file that changes, range answers that do not fit
// the request, a range answered from a changed file without heeding If-Range. Range requests are
// answered as a file server does.
// Built-in node modules only.
//
//   node server.js --root DIR [--tls-dir DIR]
//
// prints one line of JSON once it listens:
//   {"https":PORT,"ca":"DIR/ca.pem","tlsDir":"DIR","pid":PID}
// and serves until it is killed. tests/fakes/README.md describes the paths and faults.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const https = require('https');
const crypto = require('crypto');
const { execFileSync } = require('child_process');

const HOST = '127.0.0.1';

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

function ensureCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const files = ['ca.pem', 'server.pem', 'server.key'].map((f) => path.join(dir, f));
  if (files.every((f) => fs.existsSync(f))) return;
  const openssl = process.env.KAVRO_OPENSSL || 'openssl';
  const work = fs.mkdtempSync(path.join(dir, '.gen-'));
  const run = (args) => execFileSync(openssl, args, { cwd: work, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-subj', '/CN=KAVRO Update Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost']);
  fs.writeFileSync(path.join(work, 'server.ext'), [
    'basicConstraints=CA:FALSE', 'keyUsage=critical,digitalSignature', 'extendedKeyUsage=serverAuth',
    'subjectAltName=DNS:localhost,IP:127.0.0.1', '',
  ].join('\n'));
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial',
    '0x' + crypto.randomBytes(12).toString('hex'), '-days', '30', '-extfile', 'server.ext', '-out', 'server.pem']);
  // The CA goes last, so that a directory with ca.pem is complete.
  for (const f of ['server.key', 'server.pem', 'ca.pem']) fs.renameSync(path.join(work, f), path.join(dir, f));
  fs.rmSync(work, { recursive: true, force: true });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Resolves once the response can take more, or is gone.
const drained = (res) =>
  new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
let faults = [];
// Counts the changes of a file that changes before every answer.
let changes = 0;
const requestLog = [];

function send(res, status, body, headers = {}) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(String(body));
  res.writeHead(status, { 'content-length': String(data.length), ...headers });
  res.end(data);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

// The file under the root for a request path; null for anything outside it or missing.
function fileOf(root, pathname) {
  let rel;
  try {
    rel = decodeURIComponent(pathname);
  } catch {
    return null;
  }
  const full = path.resolve(root, '.' + rel);
  if (full !== root && !full.startsWith(root + path.sep)) return null;
  try {
    return fs.statSync(full).isFile() ? full : null;
  } catch {
    return null;
  }
}

function takeFault(pathname) {
  const i = faults.findIndex((f) => f.path === pathname);
  if (i < 0) return null;
  const f = faults[i];
  if (f.times !== undefined && --f.times <= 0) faults.splice(i, 1);
  return f;
}

// A strong validator of the file's content as served: its size and the time of its last change.
function etagOf(stat) {
  return `"${stat.size.toString(16)}-${Math.floor(stat.mtimeMs).toString(16)}"`;
}

// The part of the file a request asks for, as a real file server answers it: "Range: bytes=N-" (or
// "N-M") gives 206 with Content-Range while "If-Range", when sent, still names this file (a strong
// ETag that matches it exactly; a weak one or a date never does, as the server sends no
// Last-Modified); anything else gives the whole file with 200. `ignoreIfRange` answers the range
// whatever If-Range names, as a broken server or cache does.
function partOf(req, size, etag, fault) {
  const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
  const ifRange = req.headers['if-range'];
  const sameFile = ifRange === undefined || (fault && fault.ignoreIfRange) || (!ifRange.startsWith('W/') && ifRange === etag);
  if (!range || (fault && fault.noRange) || !sameFile) return { status: 200, start: 0, end: size };
  const start = Number(range[1]);
  const end = range[2] === '' ? size : Math.min(size, Number(range[2]) + 1);
  if (start >= size || start >= end) return { status: 416, start: 0, end: 0 };
  return { status: 206, start, end };
}

async function serve(root, req, res, url, entry) {
  const f = takeFault(url.pathname);
  if (f && f.delayMs) await sleep(f.delayMs);
  if (res.destroyed) return;
  if (f && (f.status !== undefined || f.body !== undefined)) {
    return send(res, f.status ?? 200, f.body ?? '', { 'content-type': 'text/plain', ...(f.headers || {}) });
  }
  const file = fileOf(root, url.pathname);
  if (!file) return send(res, 404, 'not found\n', { 'content-type': 'text/plain' });
  const stat = fs.statSync(file);
  const etag = f && f.changing ? `"${(changes += 1).toString(16)}-changed"` : etagOf(stat);
  let data = fs.readFileSync(file);
  // A file that changes has other bytes with each change.
  if (f && f.changing) data = data.map((b) => b ^ (changes & 0xff || 1));
  const type = file.endsWith('.json') ? 'application/json' : 'application/octet-stream';
  const part = partOf(req, data.length, etag, f);
  const headers = { 'content-type': type, etag, 'accept-ranges': f && f.noRange ? 'none' : 'bytes' };
  if (part.status === 416) return send(res, 416, '', { 'content-range': `bytes */${data.length}` });
  // A 206 that does not fit the request: another first byte, another total, or bytes past the range.
  let total = data.length;
  let extra = 0;
  if (part.status === 206 && f && f.badRange === 'first') part.start = Math.max(0, part.start - 1);
  if (part.status === 206 && f && f.badRange === 'total') total += 1;
  if (part.status === 206 && f && f.badRange === 'extra') extra = 4096;
  if (part.status === 206) headers['content-range'] = `bytes ${part.start}-${part.end - 1}/${total}`;
  const body = Buffer.concat([data.subarray(part.start, part.end), Buffer.alloc(extra, 0x5a)]);
  const write = (bytes) => {
    entry.sent += bytes.length;
    return res.write(bytes);
  };
  if (!f) {
    headers['content-length'] = String(body.length);
    res.writeHead(part.status, headers);
    entry.sent += body.length;
    return res.end(body);
  }
  // A head that announces more than there is (or no size at all), then zeros for as long as the
  // client reads.
  if (f.announceBytes !== undefined || f.endless) {
    if (f.announceBytes !== undefined) headers['content-length'] = String(f.announceBytes);
    res.writeHead(200, headers);
    const zeros = Buffer.alloc(Number(f.pieceBytes || 65536));
    while (!res.destroyed) {
      if (!write(zeros)) await drained(res);
      if (f.pieceDelayMs) await sleep(f.pieceDelayMs);
    }
    return;
  }
  if (!f.chunked) headers['content-length'] = String(body.length);
  res.writeHead(part.status, headers);
  res.flushHeaders();
  // The body in pieces, each after a pause; `truncateAt` ends the connection after that many bytes,
  // `stallAt` stops sending after that many and keeps the connection open.
  const cut = f.truncateAt !== undefined ? Math.min(Number(f.truncateAt), body.length) : body.length;
  const end = f.stallAt !== undefined ? Math.min(Number(f.stallAt), cut) : cut;
  const piece = Number(f.pieceBytes || 16384);
  for (let at = 0; at < end; at += piece) {
    if (f.pieceDelayMs) await sleep(f.pieceDelayMs);
    if (res.destroyed) return;
    // Only as fast as the client reads, so that `sent` is close to what it took.
    if (!write(body.subarray(at, Math.min(end, at + piece)))) await drained(res);
  }
  if (f.stallAt !== undefined && end < body.length) return;
  if (end < body.length) return setTimeout(() => req.socket.destroy(), 50);
  res.end();
}

async function control(req, res, url) {
  const json = { 'content-type': 'application/json' };
  if (url.pathname === '/__control/ping') return send(res, 200, 'ok\n');
  if (url.pathname === '/__control/faults') {
    if (req.method === 'DELETE') {
      faults = [];
      return send(res, 200, '{"ok":true}', json);
    }
    if (req.method === 'POST') {
      let value;
      try {
        value = JSON.parse((await readBody(req)).toString('utf8'));
      } catch {
        return send(res, 400, '{"error":"body is not JSON"}', json);
      }
      const list = Array.isArray(value) ? value : [value];
      if (!list.every((f) => f && typeof f.path === 'string' && f.path.startsWith('/'))) {
        return send(res, 400, '{"error":"each fault needs a \\"path\\" beginning with \\"/\\""}', json);
      }
      faults = [...list, ...faults];
      return send(res, 200, '{"ok":true}', json);
    }
    return send(res, 200, JSON.stringify(faults), json);
  }
  if (url.pathname === '/__control/log') return send(res, 200, JSON.stringify(requestLog), json);
  return send(res, 404, 'unknown control path\n');
}

async function main() {
  const rootArg = argValue('--root');
  if (!rootArg) throw new Error('--root DIR is required');
  const root = path.resolve(rootArg);
  const givenDir = argValue('--tls-dir');
  const tlsDir = path.resolve(givenDir || fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-update-tls-')));
  // A directory made here is the server's own: it goes when the server ends.
  if (!givenDir) process.on('exit', () => fs.rmSync(tlsDir, { recursive: true, force: true }));
  // Stopped from here on, before the line that says it is ready: a stop right after that line
  // still goes through the exit, and the clean-up above.
  const stop = () => process.exit(0);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  ensureCertificates(tlsDir);
  const server = https.createServer({
    key: fs.readFileSync(path.join(tlsDir, 'server.key')),
    cert: fs.readFileSync(path.join(tlsDir, 'server.pem')),
  }, (req, res) => {
    const url = new URL(req.url, `https://${HOST}`);
    const run = async () => {
      if (url.pathname.startsWith('/__control/')) return control(req, res, url);
      // `sent`: the body bytes written for this request so far.
      const entry = { method: req.method, path: req.url, pathname: url.pathname, headers: req.headers, time: Date.now(), sent: 0 };
      requestLog.push(entry);
      return serve(root, req, res, url, entry);
    };
    run().catch((e) => {
      if (!res.headersSent) send(res, 500, String((e && e.stack) || e));
      else req.socket.destroy();
    });
  });
  server.keepAliveTimeout = 2000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, HOST, resolve);
  });
  process.stdout.write(JSON.stringify({
    https: server.address().port, ca: path.join(tlsDir, 'ca.pem'), tlsDir, pid: process.pid,
  }) + '\n');
}

main().catch((e) => {
  process.stderr.write(`fake update service: ${(e && e.stack) || e}\n`);
  process.exit(1);
});
