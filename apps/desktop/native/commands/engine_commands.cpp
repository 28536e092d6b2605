// The synchronous engine commands: engine_start_with_config, engine_status,
// engine_get_stream_url. Each holds the engine mutex for its call and its log line.

#include <optional>

#include "apps/desktop/native/commands/command_args.hpp"
#include "apps/desktop/native/commands/command_context.hpp"
#include "apps/desktop/native/commands/engine_job.hpp"
#include "apps/desktop/native/commands/engine_records.hpp"

namespace vorsel::desktop {

CommandReply engine_start_with_config(const CommandContext& ctx, const nlohmann::json& args) {
  auto config = arg_config(args, "engine_start_with_config", "cfg");
  if (!config) return CommandReply::failure(config.error().message());
  const EngineConfig engine_config = engine_config_from(*config);
  SharedEngine& shared = *ctx.engine;
  // Everything in this lambda runs under one lock, so the stats, the log line and the scope all
  // describe this start and not a later one. An exception from any step, even after the engine has
  // started, poisons the engine.
  auto started = run_engine_job<void>(
      shared, "start_with_config",
      [&](EngineHandle& engine) -> Result<void> {
        // A refused start leaves before the log line and the scope, so a scope set by an earlier
        // start stays in force.
        if (auto r = engine.start_with_config(engine_config); !r) return r;
        // run_engine_job announces only "start_with_config"; the second engine operation needs its
        // own hook call.
        shared.call_hook("stats");
        const EngineStats stats = engine.stats();
        ctx.log(engine_started_line(stats));
        // Preview copies are the only files the page may load from disk.
        if (stats.data_dir && ctx.scope) ctx.scope->set(std::filesystem::path(*stats.data_dir) / "downloads");
        return {};
      });
  if (!started) return started.error().reply();
  return CommandReply::success(nullptr);
}

// Takes the mutex like other engine calls, so it waits behind a running one and fails once the
// engine is poisoned.
CommandReply engine_status(const CommandContext& ctx, const nlohmann::json&) {
  auto stats = run_engine_job<EngineStats>(*ctx.engine, "stats",
                                           [](EngineHandle& engine) -> Result<EngineStats> { return engine.stats(); });
  if (!stats) return stats.error().reply();
  return CommandReply::success(status_json(*stats));
}

// Shares the serial thread with the start command, so a URL requested after a start is looked up
// only when that start has ended.
CommandReply engine_get_stream_url(const CommandContext& ctx, const nlohmann::json& args) {
  auto file_id = arg_string(args, "engine_get_stream_url", "fileId");
  if (!file_id) return CommandReply::failure(file_id.error().message());
  auto url = run_engine_job<std::string>(*ctx.engine, "get_stream_url",
                                         [&](EngineHandle& engine) { return engine.get_stream_url(*file_id); });
  if (!url) return url.error().reply();
  return CommandReply::success(*url);
}

}  // namespace vorsel::desktop
