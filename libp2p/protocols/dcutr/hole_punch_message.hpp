#pragma once
// The HolePunch protobuf: CONNECT carries the sender's addresses, SYNC starts the dials.

#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::dcutr {

enum class MessageType { connect = 100, sync = 300 };

struct HolePunchMessage {
  MessageType type = MessageType::connect;
  std::vector<Multiaddr> addrs;
};

Bytes encode_hole_punch(const HolePunchMessage& message);

// One message body (without its length prefix). Bodies over kMaxMessageSize, malformed
// protobuf and an absent or unknown type are refused. Addresses that do not parse and
// relayed ones are dropped: a hole punch can only use direct addresses.
Result<HolePunchMessage> decode_hole_punch(BytesView body);

}  // namespace libp2p::dcutr
