#include "libp2p/protocols/kad/kad_message.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "libp2p/protocols/kad/kad.pb.h"

namespace libp2p::kad {

namespace {

void encode_peer(const KadPeer& p, pb::Message::Peer* out) {
  out->set_id(std::string(as_string(p.id.bytes())));
  for (const auto& a : p.addresses) {
    const Bytes bin = a.to_bytes();
    out->add_addrs(std::string(as_string(bin)));
  }
  out->set_connection(static_cast<pb::Message::ConnectionType>(p.connection));
}

std::vector<KadPeer> decode_peers(const google::protobuf::RepeatedPtrField<pb::Message::Peer>& in) {
  std::vector<KadPeer> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& p : in) {
    auto id = PeerId::from_bytes(as_bytes(p.id()));
    if (!id) continue;
    KadPeer peer{std::move(*id), {}, ConnectionType::not_connected};
    for (const auto& a : p.addrs()) {
      auto addr = Multiaddr::from_bytes(as_bytes(a));
      if (addr) peer.addresses.push_back(std::move(*addr));
    }
    if (p.has_connection()) peer.connection = static_cast<ConnectionType>(p.connection());
    out.push_back(std::move(peer));
  }
  return out;
}

// True when the parser set aside a value for field `number` it did not know (an enum value
// outside the declared ones).
bool unknown_has_field(const std::string& unknown, int number) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(unknown.data()),
                                            static_cast<int>(unknown.size()));
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)) == number) return true;
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
  return false;
}

}  // namespace

Bytes encode_message(const KadMessage& m) {
  pb::Message msg;
  msg.set_type(static_cast<pb::Message::MessageType>(m.type));
  msg.set_key(std::string(as_string(m.key)));
  if (m.record) {
    auto* r = msg.mutable_record();
    r->set_key(std::string(as_string(m.record->key)));
    r->set_value(std::string(as_string(m.record->value)));
    if (!m.record->time_received.empty()) r->set_timereceived(m.record->time_received);
  }
  for (const auto& p : m.closer_peers) encode_peer(p, msg.add_closerpeers());
  for (const auto& p : m.provider_peers) encode_peer(p, msg.add_providerpeers());
  const std::string s = msg.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Result<KadMessage> decode_message(BytesView body) {
  pb::Message msg;
  if (body.size() > static_cast<size_t>(INT32_MAX) ||
      !msg.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(Errc::protocol_violation, "malformed kademlia message");
  // An absent type is PUT_VALUE, which proto3 senders leave out as the default; a type
  // we do not know is kept aside by the parser as an unknown field.
  if (!msg.has_type() && unknown_has_field(msg.unknown_fields(), pb::Message::kTypeFieldNumber))
    return fail(Errc::protocol_violation, "unknown kademlia message type");
  KadMessage m;
  m.type = static_cast<MessageType>(msg.type());
  m.key = to_bytes(msg.key());
  if (msg.has_record()) {
    const auto& r = msg.record();
    m.record = KadRecord{to_bytes(r.key()), to_bytes(r.value()), r.timereceived()};
  }
  m.closer_peers = decode_peers(msg.closerpeers());
  m.provider_peers = decode_peers(msg.providerpeers());
  return m;
}

}  // namespace libp2p::kad
