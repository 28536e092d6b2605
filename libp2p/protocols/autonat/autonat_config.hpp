#pragma once
// Settings of AutoNAT (v1), client and server, with the defaults other libp2p stacks use.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace libp2p::autonat {

inline constexpr std::string_view kProtocolId = "/libp2p/autonat/1.0.0";
// A request with 16 addresses is well under 1 KiB; go-libp2p bounds messages at 4 KiB too.
inline constexpr size_t kMaxMessageSize = 4096;

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kDefaultBootDelay = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kDefaultRefreshInterval = std::chrono::seconds(900);
inline constexpr std::chrono::milliseconds kDefaultRetryInterval = std::chrono::seconds(90);
inline constexpr std::chrono::milliseconds kDefaultServerReaskPeriod = std::chrono::seconds(90);
inline constexpr std::chrono::milliseconds kDefaultThrottlePeriod = std::chrono::seconds(1);
inline constexpr uint32_t kDefaultConfidenceMax = 3;
inline constexpr size_t kDefaultMaxRequestsPerPeriod = 30;
inline constexpr size_t kDefaultMaxRequestsPerPeerPerPeriod = 3;
inline constexpr size_t kDefaultMaxAddressesPerClient = 16;

struct Config {
  // A member built switched off takes no part for its whole life: it offers no protocol,
  // makes no handlers, asks nothing and refuses nothing.
  bool enabled = true;

  // --- client
  // One probe: opening the stream, the request and the server's answer.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::chrono::milliseconds boot_delay = kDefaultBootDelay;
  // Between probes once the status is at full confidence.
  std::chrono::milliseconds refresh_interval = kDefaultRefreshInterval;
  // Between probes while the status is unknown or below full confidence.
  std::chrono::milliseconds retry_interval = kDefaultRetryInterval;
  // Probes that confirm the current status after it was set, for full confidence.
  uint32_t confidence_max = kDefaultConfidenceMax;
  // Connected peers serve as probe servers.
  bool use_connected = true;
  // A server is not asked again within this period.
  std::chrono::milliseconds server_reask_period = kDefaultServerReaskPeriod;

  // --- server
  std::chrono::milliseconds throttle_period = kDefaultThrottlePeriod;
  size_t max_requests_per_period = kDefaultMaxRequestsPerPeriod;
  size_t max_requests_per_peer_per_period = kDefaultMaxRequestsPerPeerPerPeriod;
  size_t max_addresses_per_client = kDefaultMaxAddressesPerClient;

  // Only global (public) addresses take part, as client and as server. Tests on one
  // machine switch this off; nodes never should.
  bool only_global_ips = true;
};

}  // namespace libp2p::autonat
