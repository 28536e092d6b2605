#pragma once
// The field rules shared by the two readers of PersistedConfig (parsed value and file text).
// Messages here carry no position; the text reader adds it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/native/config/persisted_config.hpp"

namespace vorsel::desktop::config_fields {

inline constexpr std::size_t kFieldCount = 6;
inline constexpr std::size_t kRequiredCount = 4;  // the first four
inline constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "data_dir", "quota_bytes", "bootstrap_addrs", "listen_port", "privacy_mode",
    "tor_socks_port"};
inline constexpr std::string_view kStructName = "struct PersistedConfig";

// Index in kFieldNames, or nullopt for a key that is ignored.
std::optional<std::size_t> field_index(std::string_view key);

// Stores `value` in field `index` of `config`, or returns the reader's message.
std::optional<std::string> decode_field(std::size_t index, const nlohmann::json& value,
                                        PersistedConfig& config);

// How a value is named in a type message: `string "x"`, "integer `5`", "map", ...
std::string unexpected_text(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t found, std::string_view expected);
inline std::string struct_with_6_elements() { return std::string(kStructName) + " with 6 elements"; }

}  // namespace vorsel::desktop::config_fields
