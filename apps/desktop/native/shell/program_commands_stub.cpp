// Stands in for the command table in builds where it is not available yet: the eleven
// names are known and answered with an error, so the page and the shell can be exercised.
#include "apps/desktop/native/shell/program_commands.hpp"

#include <array>

namespace vorsel::desktop::shell {
namespace {

constexpr std::array<std::string_view, 11> kCommands = {
    "config_load",          "config_save",           "config_reset",          "engine_start_with_config",
    "engine_status",        "engine_get_stream_url", "engine_search",         "engine_share_file",
    "engine_prepare_preview", "engine_download_to_path", "engine_manifest_get",
};

class StubCommands : public CommandPort {
 public:
  bool handles(std::string_view name) const override {
    for (auto c : kCommands)
      if (c == name) return true;
    return false;
  }
  void invoke(std::string name, nlohmann::json, ReplyFn done) override {
    done(BridgeReply::failure(name + " is not available in this build"));
  }
};

}  // namespace

std::unique_ptr<CommandPort> make_program_commands(const std::filesystem::path&, EventListeners&, LocalFileScope&) {
  return std::make_unique<StubCommands>();
}

}  // namespace vorsel::desktop::shell
