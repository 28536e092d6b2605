/*
 * Builds the script that gives the page its window.__VORSEL__ object by filling three placeholders
 * in a fixed JavaScript template. On the page side, invoke posts a JSON text with the token to the
 * native handler and unwraps the reply, while native events arrive through __deliver, which looks
 * up the callback that transformCallback numbered. A successful plugin:event|listen ties the
 * listener id to that number, so unregisterListener can drop both.
 */
#include "apps/desktop/native/shell/bridge_script.hpp"

#include <random>

#include "apps/desktop/native/shell/event_listeners.hpp"

namespace vorsel::desktop::shell {
namespace {

// Subframes and a window that already has the object are left alone. A once callback is removed
// before it runs, so a second delivery made from inside it finds nothing.
constexpr std::string_view kTemplate = R"JS((() => {
  "use strict";
  if (window.top !== window || window.__VORSEL__) return;
  const token = @TOKEN@;
  const channel = window.webkit.messageHandlers.@HANDLER@;
  const post = channel.postMessage.bind(channel);
  const callbacks = new Map();
  const listenerCallbacks = new Map();
  let nextCallback = 1;
  const listenerKey = (event, id) => String(event) + "\u0000" + String(id);

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then((reply) => {
      const r = JSON.parse(reply);
      if (!r.ok) throw r.error;
      if (cmd === "plugin:event|listen" && args && typeof r.value === "number") {
        listenerCallbacks.set(listenerKey(args.event, r.value), args.handler);
      }
      return r.value;
    });
  }

  const api = {
    invoke,
    transformCallback(fn, once = false) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once: Boolean(once) });
      return id;
    },
    convertFileSrc(path) {
      return "asset://localhost/" + encodeURIComponent(path);
    },
    unregisterListener(event, listenerId) {
      const key = listenerKey(event, listenerId);
      const cb = listenerCallbacks.get(key);
      listenerCallbacks.delete(key);
      if (cb !== undefined) callbacks.delete(cb);
    },
    os: Object.freeze(@OS@),
    __deliver(id, message) {
      const c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      c.fn(message);
    },
  };
  Object.defineProperty(window, "__VORSEL__", {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// Replaces the first occurrence only, and does nothing when there is none.
void replace(std::string& s, std::string_view what, std::string_view with) {
  const auto pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

}  // namespace

std::string make_bridge_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string t;
  // The device spans all of unsigned int, a multiple of 16, so the remainder favours no digit.
  for (int i = 0; i < 64; ++i) t += kHex[rd() % 16];
  return t;
}

std::string bridge_script(std::string_view token, const nlohmann::json& os_facts) {
  std::string s(kTemplate);
  // The token becomes a quoted JSON string, but the handler name goes in bare and must be a valid
  // property name. Later searches also see text already inserted, so the token must not contain a
  // placeholder.
  replace(s, "@TOKEN@", to_script_json(nlohmann::json(std::string(token))));
  replace(s, "@HANDLER@", kMessageHandlerName);
  replace(s, "@OS@", to_script_json(os_facts));
  return s;
}

}  // namespace vorsel::desktop::shell
