// The desktop shell as the page sees it, injected before the page's own scripts: it records every
// command and shell operation, answers from a script the test gives, holds answers back until the
// test releases them, and emits native events.
//
// answers: { name: { ok: value } | { error: text } | { defer: true } }; a name without an answer
// fails as the real bridge does for an unknown command.
export function installStubHost(config) {
  const calls = [];
  const listeners = [];
  const held = new Map();
  const answers = {
    'plugin:app|version': { ok: '1.0.6' },
    'plugin:window|set_close_choice': { ok: null },
    set_tray_language: { ok: null },
    ...config.answers,
  };
  // The desktop side reads every message as JSON text, in which a lone surrogate half can only be
  // an escape: it reads each one as U+FFFD, in keys as in values.
  const asRead = (value) => {
    if (typeof value === 'string') return value.toWellFormed();
    if (Array.isArray(value)) return value.map(asRead);
    if (value === null || typeof value !== 'object') return value;
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k.toWellFormed(), asRead(v)]));
  };
  const copy = (value) => (value === undefined ? {} : asRead(JSON.parse(JSON.stringify(value))));

  function answer(kind, name, args) {
    name = String(name).toWellFormed();
    calls.push({ kind, name, args: copy(args) });
    const scripted = answers[name];
    if (!scripted) return Promise.reject(kind === 'plugin' ? `${name} not allowed` : `Command ${name} not found`);
    if (scripted.defer) {
      return new Promise((resolve, reject) => {
        if (!held.has(name)) held.set(name, []);
        held.get(name).push({ resolve, reject });
      });
    }
    if ('error' in scripted) return Promise.reject(scripted.error);
    return Promise.resolve(scripted.ok);
  }

  const shell = Object.freeze({
    platform: Object.freeze({ os: config.os || 'linux', kind: 'desktop' }),
    invoke: (command, args) => answer('invoke', command, args),
    plugin: (name, args) => answer('plugin', name, args),
    listen(event, handler) {
      const entry = { event: String(event), handler };
      listeners.push(entry);
      return Promise.resolve(() => {
        const i = listeners.indexOf(entry);
        if (i >= 0) listeners.splice(i, 1);
      });
    },
  });
  Object.defineProperty(window, '__KAVRO_SHELL__', { value: shell, enumerable: false });

  window.__stubHost = {
    calls,
    commands: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    // Answers every held call of `name`.
    release(name, value) {
      for (const h of held.get(name) || []) h.resolve(value);
      held.delete(name);
    },
    fail(name, error) {
      for (const h of held.get(name) || []) h.reject(error);
      held.delete(name);
    },
    emit(event, payload) {
      for (const l of [...listeners]) if (l.event === event) l.handler(payload);
    },
    listenerCount: (event) => listeners.filter((l) => l.event === event).length,
    // Replaces the scripted answer of `name` for the calls that follow.
    script(name, scripted) {
      answers[name] = scripted;
    },
  };
}
