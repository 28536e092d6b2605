/*
 * Reads the engine's settings from environment variables and lays them over a given config. Ports
 * and the privacy mode replace the config's value only when their text parses, so a malformed one
 * leaves it as it was.
 */
#include "engine/src/lib/service/env_overrides.hpp"

#include <cstdlib>

#include "engine/src/lib/utf8_text.hpp"

namespace vorsel {

std::optional<std::string> read_process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Text that is not valid UTF-8 counts as unset.
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One leading plus is dropped: "+80" gives 80, while "+" and "++80" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value stays below 655360 and cannot wrap, however long the
    // text.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string> parse_bootstrap_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // At start == size one last, empty piece is taken and dropped; "a,,b" yields a and b.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = utf8::trim(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

EngineConfig apply_env_overrides(EngineConfig config, const EnvReader& env) {
  if (auto v = env("NODE_STORAGE")) config.data_dir = *v;
  if (auto v = env("LISTEN_PORT"))
    if (auto port = parse_port(*v)) config.listen_port = *port;
  // A variable set to blank text still replaces the list, leaving it empty.
  if (auto v = env("BOOTSTRAP_ADDRS")) config.bootstrap_addrs = parse_bootstrap_list(*v);
  if (auto v = env("PRIVACY_MODE"))
    if (auto mode = privacy_mode_from_env(*v)) config.privacy_mode = *mode;
  if (auto v = env("TOR_SOCKS_PORT"))
    if (auto port = parse_port(*v)) config.tor_socks_port = *port;
  return config;
}

std::uint16_t streaming_port_from_env(const EnvReader& env) {
  if (auto v = env("STREAMING_PORT"))
    if (auto port = parse_port(*v)) return *port;
  return 0;
}

bool force_remote_chunks(const std::optional<std::string>& value) {
  if (!value) return false;
  if (*value == "1") return true;
  // Keeps the indexing below within bounds; "TRUE" passes, "yes" does not.
  if (value->size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace vorsel
