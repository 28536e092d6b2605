#pragma once
// Decoding of a command's named arguments. A failure is the argument error the page sees:
// "invalid args `{key}` for command `{command}`: {reader's message}".

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/native/config/persisted_config.hpp"

namespace vorsel::desktop {

Result<std::string> arg_string(const nlohmann::json& args, std::string_view command, std::string_view key);
// Absent or null: none.
Result<std::optional<std::string>> arg_optional_string(const nlohmann::json& args, std::string_view command,
                                                       std::string_view key);
Result<PersistedConfig> arg_config(const nlohmann::json& args, std::string_view command, std::string_view key);

}  // namespace vorsel::desktop
