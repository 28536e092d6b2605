// engine_search, engine_manifest_get, engine_prepare_preview, engine_download_to_path: one
// engine call each, run off the window's thread; the success line follows the call.

#include "apps/desktop/native/commands/command_args.hpp"
#include "apps/desktop/native/commands/command_context.hpp"
#include "apps/desktop/native/commands/engine_job.hpp"
#include "apps/desktop/native/commands/engine_records.hpp"

namespace vorsel::desktop {

// The lambda may borrow `query` because run_engine_job runs it on this thread and returns only
// after it has ended. The same holds for the other commands here.
CommandReply engine_search(const CommandContext& ctx, const nlohmann::json& args) {
  auto query = arg_string(args, "engine_search", "query");
  if (!query) return CommandReply::failure(query.error().message());
  // The result type is spelled out because it cannot be deduced from the lambda.
  auto found = run_engine_job<std::vector<SearchEntry>>(*ctx.engine, "search",
                                                        [&](EngineHandle& engine) { return engine.search(*query); });
  if (!found) return found.error().reply();
  // A query of cat with three hits logs "search 'cat' -> 3 results". The mutex is already released
  // here, so lines of other commands may come in between.
  ctx.log("search '" + *query + "' -> " + std::to_string(found->size()) + " results");
  return CommandReply::success(search_entries_json(*found));
}

// The argument key is "fileId", while the manifest in the reply spells it "file_id".
CommandReply engine_manifest_get(const CommandContext& ctx, const nlohmann::json& args) {
  auto file_id = arg_string(args, "engine_manifest_get", "fileId");
  if (!file_id) return CommandReply::failure(file_id.error().message());
  auto manifest = run_engine_job<Manifest>(*ctx.engine, "manifest_get",
                                           [&](EngineHandle& engine) { return engine.manifest_get(*file_id); });
  if (!manifest) return manifest.error().reply();
  return CommandReply::success(manifest_json(*manifest));
}

CommandReply engine_prepare_preview(const CommandContext& ctx, const nlohmann::json& args) {
  auto file_id = arg_string(args, "engine_prepare_preview", "fileId");
  if (!file_id) return CommandReply::failure(file_id.error().message());
  // Sent before the wait for the mutex, so the page sees the request even behind a download.
  ctx.log("preparing preview for " + *file_id);
  auto path = run_engine_job<std::string>(*ctx.engine, "prepare_preview",
                                          [&](EngineHandle& engine) { return engine.prepare_preview(*file_id); });
  // On failure the page has seen the "preparing" line and gets no "ready" line; the error reply is
  // what ends the request.
  if (!path) return path.error().reply();
  ctx.log("preview ready: " + *path);
  return CommandReply::success(*path);
}

// Both arguments are decoded before the mutex is asked for, so a missing destPath is answered
// without waiting for the engine. If both are missing, only fileId is named.
CommandReply engine_download_to_path(const CommandContext& ctx, const nlohmann::json& args) {
  auto file_id = arg_string(args, "engine_download_to_path", "fileId");
  if (!file_id) return CommandReply::failure(file_id.error().message());
  auto dest = arg_string(args, "engine_download_to_path", "destPath");
  if (!dest) return CommandReply::failure(dest.error().message());
  // The mutex is held for the whole engine call, so other engine commands wait until it returns.
  // With void there is no value to unpack, and success is answered with null.
  auto done = run_engine_job<void>(*ctx.engine, "download_to_path",
                                   [&](EngineHandle& engine) { return engine.download_to_path(*file_id, *dest); });
  if (!done) return done.error().reply();
  ctx.log("downloaded: file_id=" + *file_id + " -> " + *dest);
  return CommandReply::success(nullptr);
}

}  // namespace vorsel::desktop
