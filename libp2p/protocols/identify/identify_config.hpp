#pragma once
// Settings of the identify protocol, with the defaults other libp2p stacks use.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/core/address_policy.hpp"
#include "libp2p/core/ip_budgets.hpp"

namespace libp2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";

inline constexpr std::string_view kDefaultProtocolVersion = "ipfs/0.1.0";
inline constexpr std::string_view kDefaultAgentVersion = "vorsel-libp2p/0.1.0";
inline constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::minutes(5);
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);
// Enough for dozens of addresses, protocols and a signed peer record; bounds the
// allocation a peer can make us do.
inline constexpr size_t kDefaultMaxMessageSize = 64 * 1024;
inline constexpr size_t kDefaultCacheSize = 100;
// Pushes are rare (our peers' addresses or protocols change); a peer that sends them faster
// than this has the extra ones refused unread.
inline constexpr size_t kDefaultPushBurst = 10;
inline constexpr std::chrono::milliseconds kDefaultPushRefillInterval = std::chrono::seconds(2);

struct Config {
  std::string protocol_version{kDefaultProtocolVersion};
  std::string agent_version{kDefaultAgentVersion};
  // Time between identify requests on one connection, after the first at connection start.
  std::chrono::milliseconds interval = kDefaultInterval;
  // How long one exchange (request or push) may take.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  size_t max_message_size = kDefaultMaxMessageSize;
  // Peers whose last listen addresses are kept to offer for dials; 0 disables the cache.
  size_t cache_size = kDefaultCacheSize;
  // Push our information to connected peers whenever our listen addresses or the
  // protocols a connection accepts change.
  bool push_listen_addr_updates = false;
  // Which of our listen and external addresses the messages we send carry.
  AddressPolicy address_policy = AddressPolicy::all;
  // Pushes taken from a peer on one connection: up to `push_burst` at once, then one more
  // each `push_refill_interval` (zero: no limit). The extra ones are reset unread.
  size_t push_burst = kDefaultPushBurst;
  std::chrono::milliseconds push_refill_interval = kDefaultPushRefillInterval;
  // The same limit for all connections from one IP (an IPv6 /64) together, kept a while after
  // the last of them closes: reconnecting, or a fresh peer id, does not refill it.
  IpTableLimits push_ips;
  // A peer that goes on pushing after so many of its pushes were refused loses the
  // connection: each refusal still costs us a stream and its negotiation. Unset: never.
  std::optional<size_t> max_refused_pushes;
};

}  // namespace libp2p::identify
