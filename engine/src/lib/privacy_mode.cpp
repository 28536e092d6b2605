/*
 * Maps privacy modes to fixed names and text back to modes. Both parsers share one word table and
 * differ only in what an unknown word becomes.
 */
#include "engine/src/lib/privacy_mode.hpp"

#include <string>

namespace vorsel {
namespace {

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "Relay_Only" matches after lowering; " tor" with its space does not.
std::optional<PrivacyMode> known_word(std::string_view text) {
  const std::string t = lower(text);
  if (t == "tor") return PrivacyMode::Tor;
  if (t == "relay" || t == "relayonly" || t == "relay_only") return PrivacyMode::RelayOnly;
  if (t == "normal") return PrivacyMode::Normal;
  return std::nullopt;
}

}  // namespace

std::string_view privacy_mode_report_name(PrivacyMode mode) {
  switch (mode) {
    case PrivacyMode::RelayOnly: return "relay_only";
    case PrivacyMode::Tor: return "tor";
    case PrivacyMode::Normal: break;
  }
  // Normal shares this return with any value outside the enumerators.
  return "normal";
}

std::string_view privacy_mode_display_name(PrivacyMode mode) {
  switch (mode) {
    case PrivacyMode::RelayOnly: return "RelayOnly";
    case PrivacyMode::Tor: return "Tor";
    case PrivacyMode::Normal: break;
  }
  return "Normal";
}

PrivacyMode privacy_mode_from_config(std::string_view text) {
  // A misspelt word is therefore indistinguishable from "normal" here.
  return known_word(text).value_or(PrivacyMode::Normal);
}

std::optional<PrivacyMode> privacy_mode_from_env(std::string_view text) { return known_word(text); }

}  // namespace vorsel
