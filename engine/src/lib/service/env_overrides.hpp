#pragma once
// The environment variables read at engine start and by downloads. Each is read through an
// EnvReader so the rules can be tested without touching the process environment.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lib/engine_config.hpp"

namespace vorsel {

// The value of a variable, or nullopt when it is not set or is not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> read_process_env(const char* name);

// Decimal, one optional leading "+", no blanks, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// Split at ",", pieces trimmed, empty pieces dropped, order kept.
std::vector<std::string> parse_bootstrap_list(std::string_view text);

// NODE_STORAGE, LISTEN_PORT, BOOTSTRAP_ADDRS, PRIVACY_MODE, TOR_SOCKS_PORT over `config`;
// the quota is never overridden.
EngineConfig apply_env_overrides(EngineConfig config, const EnvReader& env);
// STREAMING_PORT; 0 (the system chooses) when absent or unparsable.
std::uint16_t streaming_port_from_env(const EnvReader& env);
// FORCE_REMOTE_CHUNKS: exactly "1", or "true" in any letter case.
bool force_remote_chunks(const std::optional<std::string>& value);

}  // namespace vorsel
