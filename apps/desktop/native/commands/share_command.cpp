// engine_share_file with its "upload:progress" events. The events mark points of this
// command (queued, job started, mutex taken, engine returned, done), not steps inside the
// engine; all of the engine's work lies between 30 and 80.

#include "apps/desktop/native/commands/command_args.hpp"
#include "apps/desktop/native/commands/command_context.hpp"
#include "apps/desktop/native/commands/engine_job.hpp"

namespace vorsel::desktop {
namespace {

void send_progress(const CommandContext& ctx, const std::optional<std::string>& upload_id, std::string_view phase,
                   std::uint32_t percent) {
  if (!upload_id) return;
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["id"] = *upload_id;
  p["phase"] = std::string(phase);
  p["current"] = percent;
  p["total"] = 100;
  p["progress"] = percent;
  ctx.send(kEventUploadProgress, std::move(p));
}

}  // namespace

CommandReply engine_share_file(const CommandContext& ctx, const nlohmann::json& args) {
  auto file_path = arg_string(args, "engine_share_file", "filePath");
  if (!file_path) return CommandReply::failure(file_path.error().message());
  auto title = arg_string(args, "engine_share_file", "title");
  if (!title) return CommandReply::failure(title.error().message());
  auto upload_id = arg_optional_string(args, "engine_share_file", "uploadId");
  if (!upload_id) return CommandReply::failure(upload_id.error().message());

  send_progress(ctx, *upload_id, "chunking", 0);
  send_progress(ctx, *upload_id, "chunking", 10);
  auto file_id = run_engine_job<std::string>(
      *ctx.engine, "share_file", [&](EngineHandle& engine) { return engine.share_file(*file_path, *title); },
      [&] { send_progress(ctx, *upload_id, "chunking", 30); },
      [&] { send_progress(ctx, *upload_id, "publishing", 80); });
  if (!file_id) return file_id.error().reply();
  send_progress(ctx, *upload_id, "indexing", 100);
  ctx.log("shared: title='" + *title + "' file_id=" + *file_id);
  return CommandReply::success(*file_id);
}

}  // namespace vorsel::desktop
