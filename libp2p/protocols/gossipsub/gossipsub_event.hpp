#pragma once
// What the gossipsub member reports to its owner.

#include <variant>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/gossipsub/message.hpp"
#include "libp2p/protocols/gossipsub/validation_report.hpp"

namespace libp2p::gossipsub {

// A new, valid message on a topic we subscribe to.
struct MessageEvent {
  PeerId propagation_source;  // the neighbour it came from
  MessageId message_id;
  GossipMessage message;      // message.source is the author
  // With validate_messages: report the verdict here; the message is forwarded on Accept.
  ValidationReport validation;
};

struct SubscribedEvent {
  PeerId peer;
  TopicId topic;
};

struct UnsubscribedEvent {
  PeerId peer;
  TopicId topic;
};

// The peer's connection offers none of our gossipsub protocols.
struct NotSupportedEvent {
  PeerId peer;
};

// Messages for this peer were dropped because its send queue was full: new ones refused
// (by kind), or queued ones dropped to make room for newer ones.
struct SlowPeerEvent {
  PeerId peer;
  size_t dropped_publish = 0;
  size_t dropped_forward = 0;
  size_t dropped_queued = 0;
};

using GossipsubEvent =
    std::variant<MessageEvent, SubscribedEvent, UnsubscribedEvent, NotSupportedEvent, SlowPeerEvent>;

}  // namespace libp2p::gossipsub
