/*
 * Builds the application's folders from two given base paths and resolves base-directory names to
 * them, without touching the disk or creating a folder.
 */
#include "apps/desktop/native/shell/app_paths.hpp"

#include "apps/desktop/native/shell/app_identity.hpp"

namespace vorsel::desktop::shell {

AppPaths app_paths_under(const std::filesystem::path& xdg_data_home, const std::filesystem::path& home) {
  AppPaths p;
  p.data_dir = xdg_data_home / std::string(kIdentifier);
  p.log_dir = p.data_dir / "logs";
  p.home_dir = home;
  return p;
}

std::optional<std::filesystem::path> resolve_directory(const AppPaths& paths, std::string_view name) {
  // These names share one folder, so a file saved under one is found under the others.
  if (name == "AppData" || name == "AppLocalData" || name == "AppConfig") return paths.data_dir;
  if (name == "AppLog") return paths.log_dir;
  if (name == "Home") return paths.home_dir;
  return std::nullopt;
}

}  // namespace vorsel::desktop::shell
