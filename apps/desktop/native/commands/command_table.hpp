#pragma once
// The eleven commands the page calls, with their threading: the six synchronous commands run
// in arrival order on one worker thread (never on the window's thread, which must not wait
// on the engine), the five asynchronous ones on a pool. Engine calls are serialised by
// SharedEngine's mutex.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/native/commands/command_reply.hpp"
#include "apps/desktop/native/commands/event_sink.hpp"
#include "apps/desktop/native/commands/shared_engine.hpp"

namespace vorsel::desktop {

class CommandTable {
 public:
  // app_data_dir: the application data folder where config.json lives (created on demand);
  // an empty path means the shell could not determine one.
  CommandTable(std::shared_ptr<SharedEngine> engine, std::filesystem::path app_data_dir,
               std::shared_ptr<EventSink> events);
  // Waits until every command already invoked has replied (a download may take long: a shell
  // that ends the process need not destroy the table first).
  ~CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Whether `name` is one of the eleven commands (whole name, case-sensitive).
  static bool is_command(std::string_view name);
  // Whether it is one of the six that run in arrival order.
  static bool is_synchronous(std::string_view name);

  // Runs the command and calls `done` exactly once, always on a worker thread, never inside
  // invoke. A name that is not a command is answered "Command {name} not found". Never blocks.
  void invoke(std::string name, nlohmann::json args, std::function<void(CommandReply)> done);

  // The local-file scope: the running engine's "downloads" folder, set by a successful
  // engine_start_with_config; none before. Thread-safe.
  std::optional<std::filesystem::path> asset_scope() const;

  struct State;  // shared with the worker threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorsel::desktop
