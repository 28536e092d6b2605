#pragma once
// The node's own process logger, for programs that install none: standard output through
// spdlog, level from VORSEL_LOG ("error", "warn", "info", "debug"; default info).

#include <optional>
#include <string_view>

#include "engine/src/lib/log.hpp"

namespace vorsel {

// nullopt for a text that names no level.
std::optional<log::Level> parse_log_level(std::string_view text);

// Once per process: tries to install the stdout logger; an installed logger stays.
void install_node_logger_once();

}  // namespace vorsel
