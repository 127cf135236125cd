// The whole program through WebKitWebDriver: documents, commands, shell operations, the close
// request, mini mode, a screenshot at the full size, and the exit.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, repoRoot, sleep, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const closeTool = fileURLToPath(new URL('../tools/x11_close.py', import.meta.url));
const step = (text) => console.log(`- ${text}`);

// Commands that run as tasks and change nothing; the first one this edition has is used.
const TASK_COMMANDS = ['get_subscription', 'get_rule_status', 'get_adblock_settings', 'get_mcp_state'];

const program = await startProgram();
const driver = await startDriver(program);
await runScenario('window', async () => {
  const wd = new WebDriver(driver.port);
  const capabilities = await wd.start();
  assert.equal(capabilities.browserName, 'kavro');

  step('the page comes from the embedded documents under the security policy');
  await wd.pageLoaded();
  assert.equal(await wd.url(), 'kavro://kavro.localhost/');
  const served = await wd.value(`fetch('/').then(async (r) => ({
      status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),
      origin: r.headers.get('access-control-allow-origin'), body: await r.text() }))`);
  assert.equal(served.status, 200);
  assert.equal(served.type, 'text/html');
  assert.equal(served.origin, 'kavro://kavro.localhost');
  assert.match(served.csp, /^default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';/);
  assert.doesNotMatch(served.csp, /4310/);
  assert.match(served.body, /<div id="root"><\/div>/);
  const script = await wd.settle(`fetch(document.querySelector('script[type=module]').src).then((r) => ({
      type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy') }))`);
  assert.deepEqual(script.ok, { type: 'text/javascript', csp: null });
  const missing = await wd.settle(`fetch('/no/such/page').then((r) => r.headers.get('content-type'))`);
  assert.equal(missing.ok, 'text/html');
  // The policy is enforced: an inline script does not run.
  const inline = await wd.executeAsync(`const done = arguments[0];
      const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s); setTimeout(() => done(window.__inlineRan === true), 200);`);
  assert.equal(inline, false);
  const marks = await wd.execute('return [...document.documentElement.classList]');
  assert.ok(marks.includes('ui-v2') && marks.includes('platform-linux'), `root classes ${marks}`);

  step('the window carries the class of its desktop entry, so that docks tie the two together');
  const entryClass = /^StartupWMClass=(.*)$/m.exec(readFileSync(join(repoRoot, 'packaging/linux/kavro.desktop.in'), 'utf8'))?.[1];
  assert.equal(entryClass, 'com.dorvane.tiko.accelerator');
  const classes = execFileSync('xdotool', ['search', '--name', '^KAVRO$'], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((id) => execFileSync('xprop', ['-id', id, 'WM_CLASS'], { encoding: 'utf8' }).trim());
  assert.ok(classes.includes(`WM_CLASS(STRING) = "${entryClass}", "${entryClass}"`), classes.join('\n'));

  step('the pages not shown first are scripts of their own, served by the program and loaded when first shown');
  const chunks = await wd.settle(`fetch(document.querySelector('script[type=module]').src).then((r) => r.text())
      .then((text) => Promise.all([...new Set(text.match(/import\\("\\.\\/[\\w-]+\\.js"\\)/g))].map((call) =>
        fetch(new URL(call.slice(8, -2), document.querySelector('script[type=module]').src))
          .then((r) => [r.url, r.status, r.headers.get('content-type')]))))`);
  assert.ok(chunks.ok?.length >= 4, JSON.stringify(chunks));
  for (const [url, status, type] of chunks.ok) {
    assert.match(url, /^kavro:\/\/kavro\.localhost\/assets\/[\w-]+\.js$/);
    assert.deepEqual([status, type], [200, 'text/javascript'], url);
  }
  // Their code runs under the policy: the account and membership pages show, then the connection page again.
  for (const [tab, selector] of [[2, '.settings-group'], [1, '.membership-page'], [0, '.location-select-trigger']]) {
    await wd.execute(`document.querySelectorAll('.bottom-nav button')[${tab}].click()`);
    await eventually(`the page behind tab ${tab}`, () => wd.execute(`return !!document.querySelector('${selector}')`));
  }

  step('a synchronous command through tiko');
  // The page asked for the account service's address once at load: the run's own fake service.
  const base = await eventually('the service address', () => wd.execute('return window.tiko.apiBaseUrl'));
  assert.equal(base, program.account.url);
  assert.deepEqual(await wd.settle(`window.tiko.getSession()`), { ok: null });
  assert.deepEqual(await wd.settle(`window.tiko.setSession('token-1')`), { ok: null });
  assert.deepEqual(await wd.settle(`window.tiko.getSession()`), { ok: 'token-1' });
  assert.deepEqual(await wd.settle(`window.tiko.setSession('')`), { error: '登录状态格式无效。' });
  assert.deepEqual(await wd.settle(`window.__KAVRO_SHELL__.invoke('Close', {})`), { error: 'Command Close not found' });
  // The whole name comes back, a NUL in it too: the reply's text is never cut short.
  assert.deepEqual(await wd.settle(`window.__KAVRO_SHELL__.invoke('a\\u0000b', {})`), { error: 'Command a\ufffdb not found' });
  // A lone surrogate half, which the page's JSON.stringify writes as an escape, arrives as U+FFFD,
  // in the arguments' keys and values as in the name.
  assert.deepEqual(await wd.settle(`window.__KAVRO_SHELL__.invoke('a\\ud800b', { '\\udc00': '\\ud83c' })`), {
    error: 'Command a\ufffdb not found',
  });

  step('an asynchronous command through tiko');
  let task = null;
  for (const name of TASK_COMMANDS) {
    const answer = await wd.settle(`window.__KAVRO_SHELL__.invoke('${name}', {})`);
    if (answer.error === `Command ${name} not found`) continue;
    task = { name, answer };
    break;
  }
  if (task) {
    assert.ok('ok' in task.answer || typeof task.answer.error === 'string', JSON.stringify(task.answer));
    console.log(`  ${task.name} answered ${JSON.stringify(task.answer).slice(0, 120)}`);
  } else {
    console.log('  SKIPPED: this edition has no command that runs as a task yet');
  }

  step('malformed messages are answered with an error and the program carries on');
  const raw = (message) => wd.settle(`window.webkit.messageHandlers.kavro.postMessage(${message})`);
  const UNREADABLE = 'KAVRO 无法读取窗口发出的请求，操作未执行，请重启 KAVRO 后重试。';
  assert.deepEqual(await raw(`'not json'`), { error: UNREADABLE });
  assert.deepEqual(await raw(`{ kind: 'invoke' }`), { error: UNREADABLE });
  // The message is read whole: a NUL character, or a lone surrogate half, does not hide what
  // follows the JSON value.
  const guess = `JSON.stringify({ token: 'guess', kind: 'invoke', name: 'get_session', args: {} })`;
  assert.deepEqual(await raw(`${guess} + '\\u0000garbage'`), { error: UNREADABLE });
  assert.deepEqual(await raw(`${guess} + '\\ud800garbage'`), { error: UNREADABLE });
  assert.deepEqual(await raw(`${guess} + ' {}'`), { error: UNREADABLE });
  assert.deepEqual(await raw(`JSON.stringify({ token: 'guess', kind: 'invoke', name: 'get_session', args: {} })`), {
    error: 'Commands are answered only for the page of the main window.',
  });
  // Lone halves are read as U+FFFD in a message posted past the bridge too, as escapes (keys
  // included) or as halves of the text itself: the message is read, and refused only for its token.
  for (const message of [
    `JSON.stringify({ token: 'guess\\ud800', kind: 'invoke', name: 'get_session', args: { '\\udc00': 1 } })`,
    `'{"token":"guess\\ud800","kind":"invoke","name":"get_session","args":{"\\udc00":1}}'`,
  ]) {
    assert.deepEqual(await raw(message), { error: 'Commands are answered only for the page of the main window.' }, message);
  }
  assert.match((await wd.settle(`window.__KAVRO_SHELL__.invoke('get_session', [1, 2])`)).error, /must be a JSON object/);

  step('shell operations: granted ones work, the rest are refused');
  assert.deepEqual(await wd.settle(`window.__KAVRO_SHELL__.plugin('plugin:app|version')`), { ok: '1.0.6' });
  assert.deepEqual(await wd.settle(`window.__KAVRO_SHELL__.plugin('plugin:window|set_always_on_top', { value: true })`), { ok: null });
  assert.deepEqual(await wd.settle(`window.__KAVRO_SHELL__.plugin('plugin:window|set_always_on_top', { value: false })`), { ok: null });
  for (const refused of ['plugin:window|set_title', 'plugin:window|set_size', 'plugin:window|hide', 'plugin:process|restart']) {
    assert.deepEqual(await wd.settle(`window.__KAVRO_SHELL__.plugin('${refused}', { title: 'x' })`), {
      error: `${refused} not allowed`,
    });
  }
  await wd.execute(`document.title = 'Another title'; return true;`);
  await sleep(300);
  const title = execFileSync('xdotool', ['search', '--name', '^KAVRO$'], { encoding: 'utf8' }).trim();
  assert.ok(title.length > 0, 'the window keeps its title');

  step('navigation away from our origin and new windows are refused');
  await wd.execute(`location.href = 'http://127.0.0.1:9/elsewhere'; return true;`);
  await wd.execute(`const a = document.createElement('a'); a.href = 'kavro-other://x/'; document.body.appendChild(a); a.click(); return true;`);
  assert.equal(await wd.execute('return window.open("http://127.0.0.1:9/") === null'), true);
  await sleep(500);
  assert.equal(await wd.url(), 'kavro://kavro.localhost/');
  assert.equal(await wd.execute('return !!window.__KAVRO_SHELL__ && document.readyState'), 'complete');

  step('closing the window emits close-requested and the window stays');
  await wd.settle(`window.__KAVRO_SHELL__.listen('close-requested', (p) => {
      (window.__closes = window.__closes || []).push(p === null ? 'null' : JSON.stringify(p)); })`);
  execFileSync('/usr/bin/python3', [closeTool, 'KAVRO']);
  const closes = await eventually('close-requested', () => wd.execute('return window.__closes'));
  assert.deepEqual(closes, ['null']);
  execFileSync('/usr/bin/python3', [closeTool, 'KAVRO']);
  await eventually('a second close-requested', () => wd.execute('return window.__closes.length === 2'));
  // A listener that has ended hears nothing more; the others still do.
  await wd.settle(`window.__KAVRO_SHELL__.listen('close-requested', () => { window.__ended = (window.__ended || 0) + 1; })
      .then((stop) => { stop(); })`);
  execFileSync('/usr/bin/python3', [closeTool, 'KAVRO']);
  await eventually('a third close-requested', () => wd.execute('return window.__closes.length === 3'));
  assert.equal(await wd.execute('return window.__ended === undefined'), true);
  assert.equal(program.child.exitCode, null, 'the program is still running');
  assert.deepEqual(await wd.execute('return [window.innerWidth, window.innerHeight]'), [380, 690]);

  step('a screenshot of the window at 380x690');
  const png = Buffer.from(await wd.screenshot(), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [380, 690]);
  mkdirSync(join(repoRoot, 'artifacts'), { recursive: true });
  writeFileSync(join(repoRoot, 'artifacts', 'kavro-window-380x690.png'), png);

  step('mini mode on and off');
  const size = () => wd.execute('return [window.innerWidth, window.innerHeight]');
  const sizeBecomes = (w, h) => eventually(`the window at ${w}x${h}`, async () => {
    const [iw, ih] = await size();
    return iw === w && ih === h;
  });
  assert.match((await wd.settle(`window.__KAVRO_SHELL__.invoke('set_mini_mode', { mini: 'yes', expanded: false, alwaysOnTop: false })`)).error, /mini/);
  assert.deepEqual(await size(), [380, 690]);
  assert.deepEqual(await wd.settle(`window.tiko.setMiniMode(true, false, false)`), { ok: null });
  await sizeBecomes(222, 56);
  assert.deepEqual(await wd.settle(`window.tiko.setMiniMode(true, true, false)`), { ok: null });
  await sizeBecomes(222, 92);
  assert.deepEqual(await wd.settle(`window.tiko.setMiniMode(false, false, false)`), { ok: null });
  await sizeBecomes(380, 690);
  const rect = await wd.windowRect();
  assert.deepEqual([rect.width, rect.height], [380, 690]);
  assert.deepEqual(await wd.settle(`window.tiko.setTrayLanguage('de')`), { ok: null });

  step('exit_app ends the program with exit code 0');
  // The answer of exit_app may never arrive: the call is made after this script has returned.
  await wd.execute('setTimeout(() => window.tiko.exit(), 50); return true;');
  const exit = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  assert.deepEqual(exit, { code: 0, signal: null });
}, {
  outputs: { program, driver },
  stops: [driver.stop, program.cleanup],
});
