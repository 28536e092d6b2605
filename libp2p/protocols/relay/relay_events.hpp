#pragma once
// What the relay client member reports (as BehaviourEvent payloads).

#include <optional>
#include <variant>

#include "libp2p/core/error.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/relay/relay_messages.hpp"

namespace libp2p::relay {

struct ReservationAccepted {
  PeerId relay;
  bool renewal = false;  // false for the first grant of a listener
  std::optional<Limit> limit;
};

// A reservation could not be made or renewed; the listener behind it closes.
struct ReservationFailed {
  PeerId relay;
  bool renewal = false;
  Error error;
};

struct OutboundCircuitEstablished {
  PeerId relay;
  std::optional<Limit> limit;
};

struct InboundCircuitEstablished {
  PeerId src;
  PeerId relay;
  std::optional<Limit> limit;
};

using Event = std::variant<ReservationAccepted, ReservationFailed, OutboundCircuitEstablished,
                           InboundCircuitEstablished>;

}  // namespace libp2p::relay
