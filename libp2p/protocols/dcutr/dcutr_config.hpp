#pragma once
// Settings of the direct connection upgrade (hole punching through a relayed connection).

#include <chrono>
#include <cstddef>
#include <string_view>

namespace libp2p::dcutr {

inline constexpr std::string_view kProtocolId = "/libp2p/dcutr";
// Messages above this (length prefix excluded) are refused, as other stacks do.
inline constexpr size_t kMaxMessageSize = 4096;
// The first try and two retries.
inline constexpr size_t kDefaultMaxAttempts = 3;
inline constexpr std::chrono::milliseconds kDefaultExchangeTimeout = std::chrono::seconds(10);
// Observed addresses are many and short-lived; only the newest are offered.
inline constexpr size_t kDefaultMaxCandidateAddrs = 16;

struct Config {
  // Switched off, the member takes no part in hole punching on either side: it starts no
  // exchange and does not offer the protocol, so a remote's attempt fails to negotiate.
  bool enabled = true;
  // Attempts the side that starts the exchange makes before it gives up.
  size_t max_attempts = kDefaultMaxAttempts;
  // One CONNECT/CONNECT/SYNC exchange, on either side.
  std::chrono::milliseconds exchange_timeout = kDefaultExchangeTimeout;
  size_t max_candidate_addrs = kDefaultMaxCandidateAddrs;
};

}  // namespace libp2p::dcutr
