#pragma once
// What the rendezvous client reports.

#include <string>
#include <variant>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/protocols/rendezvous/error_code.hpp"
#include "libp2p/protocols/rendezvous/namespace.hpp"

namespace libp2p::rendezvous {

// A peer found through discovery, from its verified signed record.
struct Registration {
  Namespace ns;
  PeerId peer;
  std::vector<Multiaddr> addresses;
  uint64_t ttl = kDefaultTtl;  // seconds
};

struct Registered {
  PeerId rendezvous_node;
  Namespace ns;
  uint64_t ttl = 0;  // granted, seconds
};

struct RegisterFailed {
  PeerId rendezvous_node;
  Namespace ns;
  ErrorCode error;
  std::string reason;  // the point's status text, or why it could not be asked
};

// A registration in a discovery answer that was not kept, and why.
struct DroppedRegistration {
  std::string reason;
};

struct Discovered {
  PeerId rendezvous_node;
  std::vector<Registration> registrations;  // the verified ones, in answer order
  Bytes cookie;  // hand it to the next discover to get only newer registrations
  std::vector<DroppedRegistration> dropped;

  // Registrations in the point's answer, kept or not.
  size_t answered() const noexcept { return registrations.size() + dropped.size(); }
};

struct DiscoverFailed {
  PeerId rendezvous_node;
  std::optional<Namespace> ns;
  ErrorCode error;
  std::string reason;
};

// A discovered registration outlived its time-to-live.
struct Expired {
  PeerId peer;
};

using Event = std::variant<Registered, RegisterFailed, Discovered, DiscoverFailed, Expired>;

}  // namespace libp2p::rendezvous
