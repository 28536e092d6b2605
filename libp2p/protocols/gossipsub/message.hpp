#pragma once
// A received or published gossip message in its checked form.

#include <cstdint>
#include <optional>
#include <string>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_config.hpp"

namespace libp2p::gossipsub {

// Message ids travel in IHAVE/IWANT as opaque bytes; ours are text.
using MessageId = std::string;

struct GossipMessage {
  std::optional<PeerId> source;  // the author (signer), not the neighbour that relayed it
  Bytes data;
  std::optional<uint64_t> sequence_number;
  TopicId topic;

  bool operator==(const GossipMessage&) const = default;
};

// The author's base58 peer id followed by the sequence number in decimal: the id every
// peer of the network computes the same way, so IHAVE/IWANT agree.
MessageId message_id(const PeerId& source, uint64_t sequence_number);
MessageId message_id(const GossipMessage& m);  // m must carry source and sequence number

}  // namespace libp2p::gossipsub
