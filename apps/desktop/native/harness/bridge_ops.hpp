#pragma once
// The shell operations (everything but the eleven commands) as the browser tests see them:
// dialogs answer from a script, paths answer for the harness's data folder, process exit and
// restart are only recorded. Every operation called is recorded for the tests' assertions.

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/desktop/native/commands/command_reply.hpp"

namespace vorsel::desktop::harness {

class BridgeOps {
 public:
  explicit BridgeOps(std::filesystem::path app_data_dir);

  // Answers an operation that is not one of the eleven commands: granted ones the page uses
  // are served, granted ones it never calls answer "{name} not supported by this shell",
  // and the rest "{name} not allowed".
  CommandReply invoke(const std::string& name, const nlohmann::json& args);

  // {open: [answers...], save: [answers...]}: each dialog call takes the next answer of its
  // kind; with none left it answers null.
  void set_dialog_script(const nlohmann::json& script);

  void record(const std::string& name, const nlohmann::json& args);
  nlohmann::json calls() const;  // [{cmd, args}, ...] in call order

 private:
  CommandReply next_dialog_answer(std::deque<nlohmann::json>& queue);

  const std::filesystem::path app_data_dir_;
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> open_answers_;
  std::deque<nlohmann::json> save_answers_;
  nlohmann::json calls_ = nlohmann::json::array();
  long long next_listener_id_ = 1;
};

}  // namespace vorsel::desktop::harness
