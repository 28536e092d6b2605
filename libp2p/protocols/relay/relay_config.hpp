#pragma once

#include <chrono>
#include <cstddef>

namespace libp2p::relay {

struct Config {
  static constexpr size_t kDefaultMaxMessageSize = 4096;
  static constexpr std::chrono::seconds kDefaultRequestTimeout{30};
  static constexpr std::chrono::seconds kDefaultRenewalMargin{60};

  // Largest hop or stop message accepted from a peer.
  size_t max_message_size = kDefaultMaxMessageSize;
  // One hop or stop exchange, and the wait for a connection to a relay.
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  // A reservation is renewed this long before it expires.
  std::chrono::milliseconds renewal_margin = kDefaultRenewalMargin;
};

// Renewal is never sooner than this after a grant, so that a relay granting reservations
// that expire at once cannot make us spin.
inline constexpr std::chrono::seconds kMinRenewalDelay{1};

}  // namespace libp2p::relay
