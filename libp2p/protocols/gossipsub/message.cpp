/*
 * Joins author and number without a separator; the second overload dereferences both optionals, so
 * they must be set.
 */
#include "libp2p/protocols/gossipsub/message.hpp"

namespace libp2p::gossipsub {

MessageId message_id(const PeerId& source, uint64_t sequence_number) {
  return source.to_string() + std::to_string(sequence_number);
}

MessageId message_id(const GossipMessage& m) {
  return message_id(*m.source, *m.sequence_number);
}

}  // namespace libp2p::gossipsub
