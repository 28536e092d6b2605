#pragma once
// Which side opened a connection and the addresses on both ends.

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::swarm {

enum class Role { dialer, listener };

struct Endpoint {
  Role role = Role::dialer;
  Multiaddr local_addr;   // the listen address for inbound, may be empty for outbound
  Multiaddr remote_addr;  // the dialled address, or the remote's send-back address
  bool operator==(const Endpoint&) const = default;
  bool is_dialer() const noexcept { return role == Role::dialer; }
};

}  // namespace libp2p::swarm
