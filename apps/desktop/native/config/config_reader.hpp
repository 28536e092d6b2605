#pragma once
// Reads config.json's text. Unlike a parsed "cfg" argument the text can repeat a key, and
// every message ends with the place of the problem, " at line N column M".

#include <string_view>

#include "apps/desktop/native/config/persisted_config.hpp"

namespace vorsel::desktop {

Result<PersistedConfig> persisted_config_from_text(std::string_view text);

}  // namespace vorsel::desktop
