#pragma once
// The engine's start-up input and its status snapshot.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/lib/privacy_mode.hpp"

namespace vorsel {

inline constexpr std::uint64_t kDefaultQuotaBytes = 2'147'483'648ULL;

struct EngineConfig {
  std::string data_dir;
  std::uint16_t listen_port = 0;
  std::vector<std::string> bootstrap_addrs;
  PrivacyMode privacy_mode = PrivacyMode::Normal;
  std::optional<std::uint16_t> tor_socks_port;
  std::uint64_t quota_bytes = kDefaultQuotaBytes;
  // Chunks of one download under way at once; 0: the engine's own choice. For measuring.
  std::size_t download_window = 0;
  // How long each of a download's gossip attempts waits for an answer, in milliseconds; 0: the
  // engine's own 30 s. For tests that wait the attempts out.
  std::uint32_t download_gossip_wait_ms = 0;
};

struct EngineStats {
  std::vector<std::string> listen_addrs;
  std::optional<std::string> peer_id;
  std::optional<std::string> data_dir;
  std::uint64_t storage_used_bytes = 0;
  std::uint64_t storage_quota_bytes = kDefaultQuotaBytes;
  bool started = false;
  bool tor_connected = false;
  PrivacyMode privacy_mode = PrivacyMode::Normal;
};

}  // namespace vorsel
