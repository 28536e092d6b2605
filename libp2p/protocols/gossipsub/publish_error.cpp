/*
 * Renders a publish error as text, with the detail or count in parentheses where the kind has one.
 * A value outside the enum falls past the switch to "Unknown".
 */
#include "libp2p/protocols/gossipsub/publish_error.hpp"

namespace libp2p::gossipsub {

std::string PublishError::debug() const {
  switch (kind) {
    case Kind::Duplicate: return "Duplicate";
    case Kind::SigningError: return "SigningError(" + detail + ")";
    case Kind::NoPeersSubscribedToTopic: return "NoPeersSubscribedToTopic";
    case Kind::MessageTooLarge: return "MessageTooLarge";
    case Kind::TransformFailed: return "TransformFailed(" + detail + ")";
    case Kind::AllQueuesFull: return "AllQueuesFull(" + std::to_string(count) + ")";
  }
  return "Unknown";
}

}  // namespace libp2p::gossipsub
