#pragma once
// The three privacy modes of a node.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorsel {

enum class PrivacyMode : std::uint8_t { Normal, RelayOnly, Tor };

// "normal", "relay_only", "tor": the form reported in status and logs.
std::string_view privacy_mode_report_name(PrivacyMode mode);
// "Normal", "RelayOnly", "Tor": the variant's own name (debug form).
std::string_view privacy_mode_display_name(PrivacyMode mode);
// The configuration's text: lower-cased, not trimmed; "tor" -> Tor; "relay", "relayonly",
// "relay_only" -> RelayOnly; anything else -> Normal.
PrivacyMode privacy_mode_from_config(std::string_view text);
// The environment override: the same words plus "normal"; anything else -> nullopt
// (the configured mode stays).
std::optional<PrivacyMode> privacy_mode_from_env(std::string_view text);

}  // namespace vorsel
