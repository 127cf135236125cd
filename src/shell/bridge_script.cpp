#include "shell/bridge_script.h"

#include "util/utf8.h"

namespace kavro {
namespace {

// Everything the page could tamper with later (JSON, String, Map, the handler) is captured while
// the script runs, before the page's own scripts.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers['@HANDLER@'];
  if (!channel || window.__KAVRO_SHELL__) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var sliceOf = Function.prototype.call.bind(String.prototype.slice);
  var toText = String;
  var reject = Promise.reject.bind(Promise);
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var token = '@TOKEN@';
  var valuePrefix = '\u001evalue:';
  var failurePrefix = '\u001efailure:';
  var listeners = new Map();
  // Events to hand to the first listener that comes: see event_delivery_script.
  var unheard = new Set();

  // Failures reach the page as the command's own text.
  function asText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return toText(error);
  }

  function send(kind, name, args) {
    var message;
    try {
      message = stringify({ token: token, kind: kind, name: toText(name), args: args === undefined ? {} : args });
    } catch (e) {
      return reject(asText(e));
    }
    // The host's answers come as the reply's text (see bridge_answer_text).
    return post(message).then(undefined, function (e) {
      var text = asText(e);
      if (sliceOf(text, 0, valuePrefix.length) === valuePrefix) return parse(sliceOf(text, valuePrefix.length));
      if (sliceOf(text, 0, failurePrefix.length) === failurePrefix) throw sliceOf(text, failurePrefix.length);
      throw text;
    });
  }

  var shell = {};
  define(shell, 'platform', { value: freeze({ os: '@OS@', kind: 'desktop' }), enumerable: true });
  define(shell, 'invoke', { value: function (command, args) { return send('invoke', command, args); }, enumerable: true });
  define(shell, 'plugin', { value: function (name, args) { return send('plugin', name, args); }, enumerable: true });
  define(shell, 'listen', {
    enumerable: true,
    value: function (event, handler) {
      var name = toText(event);
      return send('plugin', 'plugin:event|listen', { event: name }).then(function (id) {
        listeners.set(id, { event: name, handler: handler });
        if (unheard.delete(name)) deliver(name, null);
        return function () {
          if (listeners.delete(id)) send('plugin', 'plugin:event|unlisten', { event: name, eventId: id }).catch(function () {});
        };
      });
    },
  });
  function deliver(event, payload) {
    var heard = false;
    listeners.forEach(function (listener) {
      if (listener.event !== event) return;
      heard = true;
      try { listener.handler(payload); } catch (e) { console.error(e); }
    });
    return heard;
  }
  define(shell, '__deliver', {
    value: function (event, payload, untilHeard) {
      if (!deliver(event, payload) && untilHeard === true) unheard.add(event);
    },
  });
  freeze(shell);
  define(window, '__KAVRO_SHELL__', { value: shell, enumerable: false, configurable: false, writable: false });

  // Pressing the primary button on an element with the drag-region attribute moves the window.
  window.addEventListener('mousedown', function (e) {
    var target = e.target;
    if (e.button !== 0 || !target || typeof target.hasAttribute !== 'function') return;
    if (!target.hasAttribute('@DRAG@')) return;
    send('plugin', 'plugin:window|start_dragging', {}).catch(function () {});
  }, true);
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// WebKit takes the reply's text as a C string and reads it as UTF-8: a NUL would end the text
// there, and with bytes that are not UTF-8 it drops the text and settles the page's call with
// undefined, so a failure would read as a success. A NUL is never part of a longer sequence, so
// the text between two of them decodes as it would in the whole.
void append_whole_utf8(std::string& out, std::string_view text) {
    for (std::size_t nul = text.find('\0'); nul != std::string_view::npos; nul = text.find('\0')) {
        append_utf8_lossy(out, text.substr(0, nul));
        out += "\xEF\xBF\xBD";
        text.remove_prefix(nul + 1);
    }
    append_utf8_lossy(out, text);
}

}  // namespace

std::string bridge_user_script(std::string_view token, std::string_view os) {
    std::string script(kScript);
    replace_all(script, "@HANDLER@", kBridgeHandlerName);
    replace_all(script, "@TOKEN@", token);
    replace_all(script, "@OS@", os);
    replace_all(script, "@DRAG@", kDragRegionAttribute);
    return script;
}

std::string bridge_answer_text(bool ok, std::string_view text) {
    constexpr std::string_view kMark = "\x1e";
    std::string out;
    // Begun at its full size: a value can be megabytes long.
    out.reserve(text.size() + 16);
    // The mark reads the same before and after the text is made whole: U+FFFD never stands for it.
    if (ok)
        out.append(kMark).append("value:");
    else if (text.starts_with(kMark))
        out.append(kMark).append("failure:");
    append_whole_utf8(out, text);
    return out;
}

Result<PageMessage> read_page_message(std::string text) {
    mend_lone_surrogate_escapes(text);
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return fail(std::string(kUnreadableMessage));
    auto token = get_string(*parsed, "token");
    auto kind = get_string(*parsed, "kind");
    auto name = get_string(*parsed, "name");
    if (!token || !kind || !name) return fail(std::string(kUnreadableMessage));
    auto args = parsed->find("args");
    return PageMessage{std::move(*token), std::move(*kind), std::move(*name),
                       args == parsed->end() ? Json::object() : std::move(*args)};
}

std::string event_delivery_script(std::string_view event_json, std::string_view payload_json,
                                  bool until_heard) {
    std::string script = "window.__KAVRO_SHELL__ && window.__KAVRO_SHELL__.__deliver(";
    script += event_json;
    script += ", ";
    script += payload_json;
    script += until_heard ? ", true);" : ");";
    return script;
}

}  // namespace kavro
