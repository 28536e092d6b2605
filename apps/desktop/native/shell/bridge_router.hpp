#pragma once
// Routes one call from the page: checks the token and the caller, sends the program's
// commands to the command table, and answers shell operations by the permission table.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/native/shell/app_paths.hpp"
#include "apps/desktop/native/shell/event_listeners.hpp"
#include "apps/desktop/native/shell/os_info.hpp"

namespace vorsel::desktop::shell {

struct BridgeReply {
  bool ok = true;
  nlohmann::ordered_json value;  // key order as the producer wrote it
  std::string error;

  static BridgeReply success(nlohmann::ordered_json v) { return {true, std::move(v), {}}; }
  static BridgeReply failure(std::string e) { return {false, nullptr, std::move(e)}; }
  // What the injected script reads: {"ok":true,"value":...} or {"ok":false,"error":...}.
  std::string to_wire() const;
};

// Called exactly once, possibly on another thread.
using ReplyFn = std::function<void(BridgeReply)>;

// The program's own commands (outside the permission table).
class CommandPort {
 public:
  virtual ~CommandPort() = default;
  virtual bool handles(std::string_view name) const = 0;
  virtual void invoke(std::string name, nlohmann::json args, ReplyFn done) = 0;
};

// What needs the window system: dialogs and the process.
class PlatformServices {
 public:
  virtual ~PlatformServices() = default;
  virtual void open_dialog(const nlohmann::json& options, ReplyFn done) = 0;
  virtual void save_dialog(const nlohmann::json& options, ReplyFn done) = 0;
  virtual void exit_process(int code) = 0;
  // Ends the program and starts it again; `done` hears only of a failure to start the new one.
  virtual void restart_process(ReplyFn done) = 0;
};

// Who sent a call, as the web view reports it.
struct CallerInfo {
  bool main_window = false;    // the window labelled "main"
  bool on_app_origin = false;  // its top frame shows the application scheme
};

inline constexpr std::string_view kBridgeRefused = "bridge call refused";

class BridgeRouter {
 public:
  BridgeRouter(std::string token, AppPaths paths, OsFacts os, CommandPort& commands,
               PlatformServices& platform, EventListeners& listeners);

  void handle(std::string_view message, const CallerInfo& caller, ReplyFn done);

 private:
  void plugin(const std::string& cmd, const nlohmann::json& args, ReplyFn& done);

  std::string token_;
  AppPaths paths_;
  OsFacts os_;
  CommandPort& commands_;
  PlatformServices& platform_;
  EventListeners& listeners_;
};

}  // namespace vorsel::desktop::shell
