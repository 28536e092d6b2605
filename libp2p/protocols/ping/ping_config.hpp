#pragma once
// Settings of the ping protocol, with the defaults other libp2p stacks use.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace libp2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr size_t kPayloadSize = 32;

inline constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(20);

struct Config {
  // Time between the end of one ping and the start of the next.
  std::chrono::milliseconds interval = kDefaultInterval;
  // How long one round may take before it counts as failed (opening the stream is
  // bounded by the swarm's negotiation time-out).
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

}  // namespace libp2p::ping
