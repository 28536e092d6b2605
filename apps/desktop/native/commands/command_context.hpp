/*
 * Bundles the engine, the data folder, the event sink and the file scope for the command bodies,
 * and declares those bodies with one signature so that a table of plain function pointers can hold
 * them. A body reports on the way through send and log, and gives its outcome as the returned
 * CommandReply.
 */
#pragma once
// What every command body works with.

#include <filesystem>
#include <memory>
#include <string>

#include "apps/desktop/native/commands/asset_scope.hpp"
#include "apps/desktop/native/commands/command_reply.hpp"
#include "apps/desktop/native/commands/event_sink.hpp"
#include "apps/desktop/native/commands/shared_engine.hpp"

namespace vorsel::desktop {

// Bodies get this as const, yet the engine and the scope behind the pointers can still be changed
// through it.
struct CommandContext {
  std::shared_ptr<SharedEngine> engine;
  std::filesystem::path app_data_dir;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<AssetScope> scope;

  // Sending never fails the command: whatever the sink does is ignored.
  void send(std::string_view event, nlohmann::ordered_json payload) const noexcept {
    // A null sink is allowed and drops the event.
    if (!events) return;
    try {
      events->emit(event, std::move(payload));
    } catch (...) {
    }
  }
  // Making the JSON string can throw before send is entered, so log needs its own try: an
  // exception leaving a noexcept function ends the process.
  void log(std::string line) const noexcept {
    try {
      send(kEventEngineLog, nlohmann::ordered_json(std::move(line)));
    } catch (...) {
    }
  }
};

using CommandBody = CommandReply (*)(const CommandContext&, const nlohmann::json& args);

// The bodies, by the names the page calls.
CommandReply config_load(const CommandContext&, const nlohmann::json& args);
CommandReply config_save(const CommandContext&, const nlohmann::json& args);
CommandReply config_reset(const CommandContext&, const nlohmann::json& args);
CommandReply engine_start_with_config(const CommandContext&, const nlohmann::json& args);
CommandReply engine_status(const CommandContext&, const nlohmann::json& args);
CommandReply engine_get_stream_url(const CommandContext&, const nlohmann::json& args);
CommandReply engine_search(const CommandContext&, const nlohmann::json& args);
CommandReply engine_manifest_get(const CommandContext&, const nlohmann::json& args);
CommandReply engine_prepare_preview(const CommandContext&, const nlohmann::json& args);
CommandReply engine_download_to_path(const CommandContext&, const nlohmann::json& args);
CommandReply engine_share_file(const CommandContext&, const nlohmann::json& args);

}  // namespace vorsel::desktop
