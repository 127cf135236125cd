// A small WebDriver client over fetch. Every call has a client time-out of its own.
import { eventually } from './program.mjs';

export class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
  }

  async request(method, path, body, timeoutMs = 30000) {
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

  async start() {
    await eventually('the driver to listen', () => this.request('GET', '/status', undefined, 5000).then(() => true), 30000, 200);
    // The program opens its inspector port a moment after it starts.
    const value = await eventually(
      'a session with the program',
      () => this.request('POST', '/session', { capabilities: { alwaysMatch: {} } }, 20000),
      60000,
      300,
    );
    this.session = value.sessionId;
    return value.capabilities;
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
    return this.request('POST', this.path('/execute/async'), { script, args }, 40000);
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

  url() {
    return this.request('GET', this.path('/url'));
  }

  windowRect() {
    return this.request('GET', this.path('/window/rect'));
  }

  screenshot() {
    return this.request('GET', this.path('/screenshot'), undefined, 60000);
  }
}
