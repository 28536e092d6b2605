// config_load, config_save, config_reset: the configuration file, never the engine mutex.

#include <unistd.h>

#include <array>
#include <cerrno>

#include "apps/desktop/native/commands/command_args.hpp"
#include "apps/desktop/native/commands/command_context.hpp"
#include "apps/desktop/native/config/config_file.hpp"

namespace vorsel::desktop {

namespace {
// What a reset empties under the stored data_dir; the identity file there is kept.
constexpr std::array<const char*, 4> kStoreFolders = {"chunks", "manifests", "index", "downloads"};
}  // namespace

CommandReply config_load(const CommandContext& ctx, const nlohmann::json&) {
  auto path = config_path(ctx.app_data_dir);
  if (!path) return CommandReply::failure(path.error().message());
  auto stored = read_stored_config(*path);
  if (!stored) return CommandReply::failure(stored.error().message());
  // The reader has three outcomes: an error, a success with nothing stored, and a configuration.
  // The second is answered with null and is not a failure.
  if (!*stored) return CommandReply::success(nullptr);
  return CommandReply::success(persisted_config_to_json(**stored));
}

// The argument is decoded first, so a malformed cfg is refused before the stored file is touched.
CommandReply config_save(const CommandContext& ctx, const nlohmann::json& args) {
  auto config = arg_config(args, "config_save", "cfg");
  if (!config) return CommandReply::failure(config.error().message());
  auto path = config_path(ctx.app_data_dir);
  if (!path) return CommandReply::failure(path.error().message());
  if (auto written = write_stored_config(*path, *config); !written)
    return CommandReply::failure(written.error().message());
  ctx.log("config saved: " + path->string());
  return CommandReply::success(nullptr);
}

// The folders go before the configuration file, because data_dir is known only from that file. If
// the file went first, a stop in between would leave folders that the next reset could not locate.
CommandReply config_reset(const CommandContext& ctx, const nlohmann::json&) {
  auto path = config_path(ctx.app_data_dir);
  if (!path) return CommandReply::failure(path.error().message());
  // When no configuration can be had from the file, clearing is skipped but the file is still
  // deleted, so an unreadable one does not block a reset.
  if (auto stored = read_config_for_reset(*path)) {
    const std::filesystem::path data_dir = stored->data_dir;
    for (const char* folder : kStoreFolders) {
      // With an error code remove_all reports instead of throwing, so one stubborn folder does not
      // keep the others from being tried.
      std::error_code ignored;
      std::filesystem::remove_all(data_dir / folder, ignored);
    }
    ctx.log("cleared storage: " + stored->data_dir);
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) || ec) return CommandReply::success(nullptr);
  // errno is read at once, before another call can overwrite it.
  if (::unlink(path->c_str()) != 0) return CommandReply::failure(os_error_text(errno));
  ctx.log("config deleted");
  return CommandReply::success(nullptr);
}

}  // namespace vorsel::desktop
