/*
 * Takes one JSON message from the page, checks who sent it and routes it to an engine command or a
 * shell operation, answering through the given callback. Caller, message form and token are
 * checked before the command name is acted on. Names that the command port handles go there; the
 * others must pass the permission table before plugin() serves them from the paths, system facts,
 * platform services or event listeners. A reply may come later, since some branches hand the
 * callback on.
 */
#include "apps/desktop/native/shell/bridge_router.hpp"

#include <openssl/crypto.h>

#include "apps/desktop/native/shell/app_identity.hpp"
#include "apps/desktop/native/shell/permission_table.hpp"

namespace vorsel::desktop::shell {
namespace {

using nlohmann::json;

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. It needs equal lengths, hence the size test first.
bool token_matches(const std::string& expected, const json& got) {
  if (!got.is_string()) return false;
  const auto& s = got.get_ref<const std::string&>();
  return s.size() == expected.size() && CRYPTO_memcmp(s.data(), expected.data(), s.size()) == 0;
}

// Gives null for a missing key and also when obj is not an object, so callers can pass args of
// whatever JSON type the page sent.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// The ordered type keeps "ok" first, and the text carries either "value" or "error", never both.
std::string BridgeReply::to_wire() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  if (ok)
    j["value"] = value;
  else
    j["error"] = error;
  return to_script_json(j);
}

// The command port, the platform services and the listeners are held by reference and must outlive
// the router.
BridgeRouter::BridgeRouter(std::string token, AppPaths paths, OsFacts os, CommandPort& commands,
                           PlatformServices& platform, EventListeners& listeners)
    : token_(std::move(token)),
      paths_(std::move(paths)),
      os_(std::move(os)),
      commands_(commands),
      platform_(platform),
      listeners_(listeners) {}

void BridgeRouter::handle(std::string_view message, const CallerInfo& caller, ReplyFn done) {
  if (!caller.main_window || !caller.on_app_origin) return done(BridgeReply::failure(std::string(kBridgeRefused)));
  // With exceptions turned off, bad JSON gives a discarded value instead of throwing.
  json call = json::parse(message, nullptr, false);
  if (call.is_discarded() || !call.is_object()) return done(BridgeReply::failure(std::string(kBridgeRefused)));
  const json* token = member(call, "token");
  const json* cmd = member(call, "cmd");
  // The same text answers a wrong caller, a malformed message, a bad token and a missing command,
  // so the sender cannot learn which check failed.
  if (!token || !token_matches(token_, *token) || !cmd || !cmd->is_string())
    return done(BridgeReply::failure(std::string(kBridgeRefused)));
  std::string name = cmd->get<std::string>();
  json args = json::object();
  // Missing or null args become an empty object; other types pass through unchanged.
  if (const json* a = member(call, "args"); a && !a->is_null()) args = *a;

  // Asked before the permission table, so a name handled here is not looked up there.
  if (commands_.handles(name)) return commands_.invoke(std::move(name), std::move(args), std::move(done));

  const auto access = access_for(name);
  if (!access || *access == Access::refused) return done(BridgeReply::failure(name + " not allowed"));
  if (*access == Access::unsupported) return done(BridgeReply::failure(name + " not supported by this shell"));
  plugin(name, args, done);
}

// done is a reference to the caller's callback: each branch either calls it or moves it on, and
// then returns, so that one message gets one reply.
void BridgeRouter::plugin(const std::string& cmd, const json& args, ReplyFn& done) {
  const auto text_arg = [&](const char* key) -> const std::string* {
    const json* v = member(args, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
  };
  const auto bad_args = [&](std::string_view what) {
    done(BridgeReply::failure(cmd + ": invalid args: " + std::string(what)));
  };

  if (cmd == "plugin:event|listen") {
    const std::string* event = text_arg("event");
    const json* handler = member(args, "handler");
    // Accepts whole numbers from 0 up; -1 or 1.5 is refused before the conversion.
    if (!event || !handler || !handler->is_number_unsigned()) return bad_args("`event` and `handler` required");
    return done(BridgeReply::success(listeners_.listen(*event, handler->get<std::uint64_t>())));
  }
  if (cmd == "plugin:event|unlisten") {
    const std::string* event = text_arg("event");
    const json* id = member(args, "eventId");
    if (!event || !id || !id->is_number_unsigned()) return bad_args("`event` and `eventId` required");
    const auto v = id->get<std::uint64_t>();
    // Ids have 32 bits. Without this test 4294967297 would be cut down to 1 and remove another
    // listener; a larger id is ignored and still reported as success.
    if (v <= UINT32_MAX) listeners_.unlisten(*event, static_cast<std::uint32_t>(v));
    return done(BridgeReply::success(nullptr));
  }
  if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
    const json* options = member(args, "options");
    const json opts = options && options->is_object() ? *options : json::object();
    if (cmd == "plugin:dialog|open") return platform_.open_dialog(opts, std::move(done));
    return platform_.save_dialog(opts, std::move(done));
  }
  if (cmd == "plugin:path|resolve_directory") {
    const json* dir = member(args, "directory");
    if (!dir || !dir->is_string()) return bad_args("`directory` required");
    const auto p = resolve_directory(paths_, dir->get<std::string>());
    if (!p) return done(BridgeReply::failure("unknown directory " + dir->get<std::string>()));
    return done(BridgeReply::success(p->string()));
  }
  if (cmd == "plugin:path|join") {
    const json* parts = member(args, "paths");
    if (!parts || !parts->is_array()) return bad_args("`paths` required");
    std::filesystem::path joined;
    for (const auto& part : *parts) {
      if (!part.is_string()) return bad_args("`paths` must hold texts");
      // An absolute part replaces what came before it: "/a" and "/b" join to "/b".
      joined /= part.get<std::string>();
    }
    // Resolves "." and ".." by text alone, so "/a", ".." and "b" give "/b" without reading links
    // on disk.
    return done(BridgeReply::success(joined.lexically_normal().string()));
  }
  if (cmd == "plugin:process|exit") {
    const json* code = member(args, "code");
    // A missing or non-integer code exits with 0; the reply below is sent only if this call
    // returns.
    platform_.exit_process(code && code->is_number_integer() ? code->get<int>() : 0);
    return done(BridgeReply::success(nullptr));
  }
  if (cmd == "plugin:process|restart") {
    return platform_.restart_process(std::move(done));
  }
  if (cmd == "plugin:os|platform") return done(BridgeReply::success(os_.platform));
  if (cmd == "plugin:os|arch") return done(BridgeReply::success(os_.arch));
  if (cmd == "plugin:os|family") return done(BridgeReply::success(os_.family));
  if (cmd == "plugin:os|version") return done(BridgeReply::success(os_.version));
  if (cmd == "plugin:os|os_type") return done(BridgeReply::success(os_.type));
  if (cmd == "plugin:os|exe_extension") return done(BridgeReply::success(os_.exe_extension));
  // An unknown locale is sent as null, so the page can tell it from a real name.
  if (cmd == "plugin:os|locale")
    return done(BridgeReply::success(os_.locale.empty() ? nlohmann::ordered_json(nullptr)
                                                        : nlohmann::ordered_json(os_.locale)));
  if (cmd == "plugin:app|name") return done(BridgeReply::success(std::string(kProductName)));
  if (cmd == "plugin:app|version") return done(BridgeReply::success(std::string(kVersion)));
  if (cmd == "plugin:app|identifier") return done(BridgeReply::success(std::string(kIdentifier)));
  // A served entry of the table without a case above is a bug of ours, not of the page.
  done(BridgeReply::failure(cmd + " not supported by this shell"));
}

}  // namespace vorsel::desktop::shell
