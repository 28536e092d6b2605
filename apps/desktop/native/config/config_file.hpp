#pragma once
// config.json in the application data folder. Every error is a text without a path, as the
// page shows it: the operating system's "{description} (os error N)" or the reader's message.

#include <filesystem>
#include <optional>

#include "apps/desktop/native/config/persisted_config.hpp"

namespace vorsel::desktop {

inline constexpr std::string_view kConfigFileName = "config.json";

// Creates the application data folder (and its parents) and returns the path of config.json
// in it. An empty folder path means none could be determined.
Result<std::filesystem::path> config_path(const std::filesystem::path& app_data_dir);

// None when nothing exists at the path (or its existence cannot be queried).
Result<std::optional<PersistedConfig>> read_stored_config(const std::filesystem::path& path);

// Replaces the file atomically: a temporary file in the same folder, flushed, then renamed.
Result<void> write_stored_config(const std::filesystem::path& path, const PersistedConfig& config);

// The record when the file can be read and is valid, else none; never an error.
std::optional<PersistedConfig> read_config_for_reset(const std::filesystem::path& path);

}  // namespace vorsel::desktop
