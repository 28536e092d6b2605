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
  // Whether a round that succeeded is reported as an Event. A node that only keeps its
  // connections alive with pings turns this off: every event is a hand-off to the swarm's
  // strand and a wake of whoever reads its events, on every connection every interval.
  // Failed rounds are always reported.
  bool report_successful_rounds = true;
};

}  // namespace libp2p::ping
