#pragma once
// The path service: the application's data folder (config.json lives there) and its log
// folder, both named by the identifier under the user's XDG data folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vorsel::desktop::shell {

struct AppPaths {
  std::filesystem::path data_dir;  // <XDG data>/io.vorsel.desktop
  std::filesystem::path log_dir;   // <XDG data>/io.vorsel.desktop/logs
  std::filesystem::path home_dir;
};

AppPaths app_paths_under(const std::filesystem::path& xdg_data_home, const std::filesystem::path& home);

// The folder the path plugin resolves for a base-directory name ("AppData", "AppLog",
// "Home", ...); null for a name it doesn't know.
std::optional<std::filesystem::path> resolve_directory(const AppPaths& paths, std::string_view name);

}  // namespace vorsel::desktop::shell
