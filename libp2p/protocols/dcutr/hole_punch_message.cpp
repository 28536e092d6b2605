/*
 * Converts hole punch messages to and from their protobuf form. Encoding writes the addresses as
 * given, while decoding filters them, so relayed addresses do not survive a round trip.
 */
#include "libp2p/protocols/dcutr/hole_punch_message.hpp"

#include "libp2p/protocols/dcutr/dcutr.pb.h"
#include "libp2p/protocols/dcutr/dcutr_config.hpp"

namespace libp2p::dcutr {

Bytes encode_hole_punch(const HolePunchMessage& message) {
  pb::HolePunch msg;
  msg.set_type(message.type == MessageType::sync ? pb::HolePunch::SYNC : pb::HolePunch::CONNECT);
  for (const auto& a : message.addrs) {
    auto b = a.to_bytes();
    msg.add_obsaddrs(b.data(), b.size());
  }
  Bytes out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

Result<HolePunchMessage> decode_hole_punch(BytesView body) {
  // Checked before parsing, which also keeps the size well within the int that protobuf takes.
  if (body.size() > kMaxMessageSize)
    return fail(Errc::frame_too_large, "hole punch message too large (" + std::to_string(body.size()) +
                                           " bytes, limit " + std::to_string(kMaxMessageSize) + ")");
  pb::HolePunch msg;
  // The partial parse keeps protobuf from logging for every peer that omits the type; an
  // unknown enum value leaves the type absent too.
  if (!msg.ParsePartialFromArray(body.data(), static_cast<int>(body.size())) || !msg.has_type())
    return fail(Errc::protocol_violation, "invalid hole punch message");
  HolePunchMessage out;
  // The type is known to be present here, so whatever is not SYNC is CONNECT.
  out.type = msg.type() == pb::HolePunch::SYNC ? MessageType::sync : MessageType::connect;
  for (const auto& raw : msg.obsaddrs()) {
    auto a = Multiaddr::from_bytes(as_bytes(raw));
    // One bad entry does not refuse the message: a direct, a relayed and a malformed address leave
    // just the direct one, and the list may end up empty.
    if (a && !a->is_circuit()) out.addrs.push_back(std::move(*a));
  }
  return out;
}

}  // namespace libp2p::dcutr
