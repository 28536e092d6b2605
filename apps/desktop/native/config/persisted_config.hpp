#pragma once
// The stored configuration of the desktop program and its JSON forms. The same reading rules
// serve config.json and the "cfg" argument of the commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/src/lib/error.hpp"

namespace vorsel::desktop {

struct PersistedConfig {
  std::string data_dir;
  std::uint64_t quota_bytes = 0;
  std::vector<std::string> bootstrap_addrs;
  std::uint16_t listen_port = 0;
  std::string privacy_mode;  // absent reads as "", which selects normal mode
  std::optional<std::uint16_t> tor_socks_port;
  bool operator==(const PersistedConfig&) const = default;
};

// The "cfg" argument, already parsed: messages carry no position.
Result<PersistedConfig> persisted_config_from_json(const nlohmann::json& value);

// The record as a JSON object with all six keys in their order (tor_socks_port null for none).
nlohmann::ordered_json persisted_config_to_json(const PersistedConfig& config);

// config.json's text: two-blank indentation, one key per line, no line break at the end.
std::string persisted_config_to_pretty(const PersistedConfig& config);

}  // namespace vorsel::desktop
