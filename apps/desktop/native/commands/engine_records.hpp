#pragma once
// The page's forms of the engine's records: Status, SearchEntry and Manifest objects (keys in
// their fixed order), the start line, and the EngineConfig built from a PersistedConfig.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/native/config/persisted_config.hpp"
#include "engine/src/lib/engine_config.hpp"
#include "engine/src/lib/manifest.hpp"

namespace vorsel::desktop {

EngineConfig engine_config_from(const PersistedConfig& config);
nlohmann::ordered_json status_json(const EngineStats& stats);
nlohmann::ordered_json search_entries_json(const std::vector<SearchEntry>& entries);
nlohmann::ordered_json manifest_json(const Manifest& manifest);
// "engine started. data_dir=Some(\"...\") quota=N privacy_mode=Normal", from what the
// running engine reports.
std::string engine_started_line(const EngineStats& stats);

}  // namespace vorsel::desktop
