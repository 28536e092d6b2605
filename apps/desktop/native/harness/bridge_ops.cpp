/*
 * Answers plugin operations by name for the browser tests, standing in for the window shell, and
 * keeps a log of the calls it is told about. invoke() goes down a chain of name checks to a fixed
 * reply, a path, a listener id or the next scripted dialog answer, and names left over get a
 * failure text. It does not log by itself: the caller pairs it with record(), and calls() hands
 * the log back. One mutex guards the log, both answer queues and the listener counter, because
 * connections call in from several threads.
 */
#include "apps/desktop/native/harness/bridge_ops.hpp"

#include <sys/utsname.h>

#include <array>
#include <string_view>

namespace vorsel::desktop::harness {
namespace {

// Granted to window "main" but never called by the page.
constexpr std::string_view kGrantedUnsupported[] = {
    "plugin:app|version", "plugin:app|name", "plugin:app|tauri_version", "plugin:app|identifier",
    "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message",
    "plugin:event|emit", "plugin:event|emit_to",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|new", "plugin:menu|create_default", "plugin:menu|append", "plugin:menu|prepend",
    "plugin:menu|insert", "plugin:menu|get", "plugin:menu|items", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|text", "plugin:menu|set_text", "plugin:menu|is_enabled", "plugin:menu|set_enabled",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_icon", "plugin:menu|set_accelerator",
    "plugin:menu|popup", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|normalize", "plugin:path|resolve",
    "plugin:resources|close",
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    "plugin:window|get_all_windows", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|primary_monitor", "plugin:window|monitor_from_point", "plugin:window|cursor_position",
    "plugin:window|inner_position", "plugin:window|outer_position", "plugin:window|inner_size",
    "plugin:window|outer_size", "plugin:window|scale_factor", "plugin:window|theme", "plugin:window|title",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximized", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_decorated", "plugin:window|is_visible", "plugin:window|is_closable",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_always_on_top",
    "plugin:window|internal_toggle_maximize",
};

// An empty string stands for a failed uname, so the version operation still answers with success.
std::string os_release() {
  struct utsname u{};
  if (::uname(&u) != 0) return "";
  return u.release;
}

// Elements that are not strings are skipped, so ["/data", 5, "x.db"] gives "/data/x.db" and an
// empty array gives "". The parts are joined with path's own operator, under which an absolute
// part replaces what came before it: ["/a", "/b"] gives "/b".
std::string join_paths(const nlohmann::json& parts) {
  std::filesystem::path out;
  for (const auto& p : parts)
    if (p.is_string()) out /= p.get<std::string>();
  return out.string();
}

}  // namespace

BridgeOps::BridgeOps(std::filesystem::path app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}

// Takes any name, application commands included, so the log can hold calls that invoke() below
// never sees. The nested braces build an object with the keys cmd and args, not an array of pairs.
void BridgeOps::record(const std::string& name, const nlohmann::json& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back({{"cmd", name}, {"args", args}});
}

// Returns a copy made under the lock, so the caller can serialize it while other connections go on
// recording.
nlohmann::json BridgeOps::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void BridgeOps::set_dialog_script(const nlohmann::json& script) {
  std::lock_guard lock(mutex_);
  // Both queues are emptied before the script is looked at, so a new script replaces the old one
  // whole. A script with only "open" leaves no save answers, and one that is not an object, such
  // as the result of a failed parse, just clears both.
  open_answers_.clear();
  save_answers_.clear();
  if (!script.is_object()) return;
  if (auto it = script.find("open"); it != script.end() && it->is_array())
    for (const auto& a : *it) open_answers_.push_back(a);
  if (auto it = script.find("save"); it != script.end() && it->is_array())
    for (const auto& a : *it) save_answers_.push_back(a);
}

// The queue is one of the two members guarded by mutex_. Callers pass it by reference without
// holding the lock, which is taken here; a caller that already held it would deadlock, since the
// mutex is not recursive.
CommandReply BridgeOps::next_dialog_answer(std::deque<nlohmann::json>& queue) {
  std::lock_guard lock(mutex_);
  if (queue.empty()) return CommandReply::success(nullptr);
  nlohmann::json answer = std::move(queue.front());
  queue.pop_front();
  // Replies carry ordered_json while the script is kept as plain json, so the answer is converted
  // by way of its text.
  return CommandReply::success(nlohmann::ordered_json::parse(answer.dump()));
}

CommandReply BridgeOps::invoke(const std::string& name, const nlohmann::json& args) {
  // Gives a pointer into args, valid only as long as args is, or null when args is not an object
  // or lacks the key. Callers must still check the type of the value.
  const auto arg = [&](const char* key) -> const nlohmann::json* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  if (name == "plugin:event|listen") {
    // The lock keeps ids unique when pages on several connections listen at once; they count up
    // from 1 and are not reused after unlisten.
    std::lock_guard lock(mutex_);
    return CommandReply::success(next_listener_id_++);
  }
  if (name == "plugin:event|unlisten") return CommandReply::success(nullptr);
  if (name == "plugin:dialog|open") return next_dialog_answer(open_answers_);
  if (name == "plugin:dialog|save") return next_dialog_answer(save_answers_);
  if (name == "plugin:path|resolve_directory") {
    const auto* dir = arg("directory");
    // Only "AppData" is known; another name, a value of another type or no value at all ends in
    // the failure below.
    if (dir && dir->is_string() && dir->get<std::string>() == "AppData")
      return CommandReply::success(app_data_dir_.string());
    return CommandReply::failure("unknown path");
  }
  if (name == "plugin:path|join") {
    const auto* paths = arg("paths");
    if (!paths || !paths->is_array()) return CommandReply::failure("invalid args `paths` for command `join`");
    return CommandReply::success(join_paths(*paths));
  }
  if (name == "plugin:process|exit" || name == "plugin:process|restart") return CommandReply::success(nullptr);
  if (name == "plugin:os|platform") return CommandReply::success("linux");
  if (name == "plugin:os|os_type") return CommandReply::success("linux");
  if (name == "plugin:os|family") return CommandReply::success("unix");
  if (name == "plugin:os|arch") return CommandReply::success("x86_64");
  if (name == "plugin:os|exe_extension") return CommandReply::success("");
  if (name == "plugin:os|version") return CommandReply::success(os_release());
  if (name == "plugin:os|locale") return CommandReply::success("en-US");
  // Names outside the plugins are the application's own commands, which the table answers.
  if (!name.starts_with("plugin:")) return CommandReply::failure("Command " + name + " not found");
  // Reached only by plugin names not served above, so the list merely picks the failure text:
  // "plugin:menu|new" is "not supported by this shell", while a name missing from the list is "not
  // allowed". An operation that gains an answer needs its check before this loop.
  for (auto granted : kGrantedUnsupported)
    if (granted == name) return CommandReply::failure(name + " not supported by this shell");
  return CommandReply::failure(name + " not allowed");
}

}  // namespace vorsel::desktop::harness
