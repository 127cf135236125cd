// A small WebDriver client over fetch. Every call has a client time-out of its own.
import { eventually, sleep } from './program.mjs';

// How long the program's window may take to come up: the driver listening, a session with the
// program's web view and its page loaded. The program promises no time for any of them, so this
// is the two minutes that scripts/run gives a page to paint: a busy machine stays well within it,
// only a start that hangs reaches it.
export const WINDOW_START_MS = 120000;
// A call's client time-out, above the script time-out the driver keeps (30 s, WebDriver's default),
// so that a script that never ends is answered by the driver first.
export const CALL_MS = 40000;

// The driver's refusal when it already holds a session: WebKitWebDriver holds one at a time.
const SESSION_TAKEN = /Maximum number of active sessions/;

export class WebDriver {
  // `callMs`: each call's client time-out; `startMs`: the bound of start() as a whole.
  constructor(port, { callMs = CALL_MS, startMs = WINDOW_START_MS } = {}) {
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
    this.callMs = callMs;
    this.startMs = startMs;
  }

  async request(method, path, body, timeoutMs = this.callMs) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${answer.value?.error}: ${answer.value?.message}`);
    return answer.value;
  }

  // Makes the one session of this driver with the program.
  async start() {
    const deadline = Date.now() + this.startMs;
    const left = () => Math.max(1, deadline - Date.now());
    await eventually('the driver to listen', () => this.request('GET', '/status', undefined, Math.min(this.callMs, left())).then(() => true), left(), 200);
    // A request for a session is never given up before its answer, however long the driver takes
    // to make the session: one given up on would still make it, and the driver, which holds one
    // session at a time, would refuse every later request. So one request is under way at a time,
    // and only one that was answered with a refusal is asked again: the program opens its
    // inspector port a moment after it starts, and until then the driver refuses at once.
    for (let asked = 1; ; asked++) {
      const since = Date.now();
      let refusal;
      try {
        const value = await this.request('POST', '/session', { capabilities: { alwaysMatch: {} } }, left());
        this.session = value.sessionId;
        return value.capabilities;
      } catch (error) {
        refusal = error;
      }
      if (SESSION_TAKEN.test(refusal.message)) {
        throw new Error(`a session with the program: the driver holds a session that this client never received (request ${asked}: ${refusal.message})`);
      }
      if (Date.now() >= deadline) {
        const waited = Math.round((Date.now() - since) / 1000);
        throw new Error(`a session with the program: none within ${this.startMs / 1000} s (request ${asked}, after ${waited} s: ${refusal.message})`);
      }
      await sleep(Math.min(300, left()));
    }
  }

  // Waits for the page to have loaded, with its bridge, and for `also` (an expression in the page)
  // to hold: the last step of the window's start, and of a reload, bound as the start is.
  pageLoaded({ also = 'true', what = 'the page to load' } = {}) {
    return eventually(
      what,
      () => this.execute(`return document.readyState === "complete" && !!window.tiko && !!(${also})`),
      this.startMs,
    );
  }

  path(suffix) {
    return `/session/${this.session}${suffix}`;
  }

  // Runs a function body in the page; `arguments[0..]` are `args`.
  execute(script, ...args) {
    return this.request('POST', this.path('/execute/sync'), { script, args });
  }

  // Runs a function body whose last argument is the callback that ends it.
  executeAsync(script, ...args) {
    return this.request('POST', this.path('/execute/async'), { script, args });
  }

  // Awaits a promise made by `expression` in the page: {ok: value} or {error: text}.
  settle(expression) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => ${expression}).then(
         (value) => done({ ok: value === undefined ? null : value }),
         (error) => done({ error: typeof error === 'string' ? error : String(error && error.message) }));`,
    );
  }

  // The value of the promise made by `expression` in the page; a rejection fails with its text,
  // rather than as a read of a value that is not there.
  async value(expression) {
    const settled = await this.settle(expression);
    if (!settled || !('ok' in settled)) throw new Error(`${expression}: rejected: ${settled?.error ?? JSON.stringify(settled)}`);
    return settled.ok;
  }

  url() {
    return this.request('GET', this.path('/url'));
  }

  windowRect() {
    return this.request('GET', this.path('/window/rect'));
  }

  screenshot() {
    return this.request('GET', this.path('/screenshot'), undefined, Math.max(60000, this.callMs));
  }
}
