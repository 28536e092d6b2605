/*
 * Converts Kademlia messages between our structs and protobuf, and trims a message to a size limit
 * before it is encoded. Sizes are computed by arithmetic that mirrors encode_message field by
 * field, so a field added or made conditional there needs the same change in size_without_peers or
 * peer_body_size. Encoding and decoding cast enums by number, so our values must match those of
 * the generated types.
 */
#include "libp2p/protocols/kad/kad_message.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>

#include "libp2p/protocols/kad/kad.pb.h"

namespace libp2p::kad {

namespace {

void encode_peer(const KadPeer& p, pb::Message::Peer* out) {
  out->set_id(std::string(as_string(p.id.bytes())));
  for (const auto& a : p.addresses) {
    const Bytes bin = a.to_bytes();
    out->add_addrs(std::string(as_string(bin)));
  }
  // Written even for not_connected, which is why peer_body_size counts this field unconditionally.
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
    // Without the field the peer keeps not_connected, set above.
    if (p.has_connection()) peer.connection = static_cast<ConnectionType>(p.connection());
    out.push_back(std::move(peer));
  }
  return out;
}

// True when the parser set aside a value for field `number` it did not know (an enum value
// outside the declared ones).
bool unknown_has_field(const std::string& unknown, int number) {
  using google::protobuf::internal::WireFormatLite;
  // The unknown fields are themselves raw wire data, so they are walked tag by tag; ReadTag gives
  // 0 at the end.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(unknown.data()),
                                            static_cast<int>(unknown.size()));
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)) == number) return true;
    // The value has to be skipped to reach the next tag; one that cannot be skipped ends the
    // search as not found.
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
  return false;
}

// Sizes in the protobuf encoding. Every field number here is below 16: one tag byte.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  // Seven bits go into each byte: 300 is at least 128, shifts down to 2 and stops, so it takes two
  // bytes.
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}
// Tag, length prefix, then the body: a body of 300 bytes takes 1 + 2 + 300 = 303.
size_t field_size(size_t body) { return 1 + varint_size(body) + body; }

size_t peer_body_size(const KadPeer& p, std::span<const size_t> address_sizes) {
  size_t n = field_size(p.id.bytes().size()) + 1 + varint_size(static_cast<uint64_t>(p.connection));
  for (auto a : address_sizes) n += field_size(a);
  return n;
}

size_t address_size(const Multiaddr& a) { return a.to_bytes().size(); }

std::vector<size_t> address_sizes(const KadPeer& p) {
  std::vector<size_t> out;
  out.reserve(p.addresses.size());
  for (const auto& a : p.addresses) out.push_back(address_size(a));
  return out;
}

size_t size_without_peers(const KadMessage& m) {
  size_t n = 1 + varint_size(static_cast<uint64_t>(m.type)) + field_size(m.key.size());
  if (m.record) {
    size_t r = field_size(m.record->key.size()) + field_size(m.record->value.size());
    // Left out when empty, just as encode_message does.
    if (!m.record->time_received.empty()) r += field_size(m.record->time_received.size());
    n += field_size(r);
  }
  return n;
}

}  // namespace

size_t encoded_size(const KadMessage& m) {
  size_t n = size_without_peers(m);
  for (const auto* list : {&m.closer_peers, &m.provider_peers})
    for (const auto& p : *list) n += field_size(peer_body_size(p, address_sizes(p)));
  return n;
}

bool fit_message(KadMessage& m, size_t max_size) {
  struct Sized {
    std::vector<KadPeer>* list;
    size_t index;
    std::vector<size_t> addresses;
    size_t body;
    bool dropped = false;
  };
  // One entry per peer of both lists, with its sizes cached so that trimming need not encode
  // addresses again. Entries hold indexes into the lists, so the lists must keep their length and
  // order until the rebuild at the end.
  std::vector<Sized> peers;
  size_t total = size_without_peers(m);
  for (auto* list : {&m.closer_peers, &m.provider_peers}) {
    for (size_t i = 0; i < list->size(); ++i) {
      auto sizes = address_sizes((*list)[i]);
      const size_t body = peer_body_size((*list)[i], sizes);
      total += field_size(body);
      peers.push_back(Sized{list, i, std::move(sizes), body});
    }
  }
  while (total > max_size) {
    Sized* big = nullptr;
    // On a tie the earlier entry wins, so closer peers are trimmed before provider peers of equal
    // size.
    for (auto& p : peers)
      if (!p.dropped && (!big || p.body > big->body)) big = &p;
    // Every peer is dropped by now, and the addresses already erased from m are not put back.
    if (!big) return false;
    // The whole field is taken off and added back after trimming, because the length prefix can
    // shrink too: a body of 130 takes 133 bytes, and without an 8-byte address (10 as a field) it
    // is 120 and takes 122, so 11 bytes are saved.
    total -= field_size(big->body);
    if (big->addresses.empty()) {
      big->dropped = true;
      continue;
    }
    const auto largest = std::max_element(big->addresses.begin(), big->addresses.end());
    auto& addrs = (*big->list)[big->index].addresses;
    // The cached sizes and the peer's addresses run in parallel, so the same position is erased
    // from both.
    addrs.erase(addrs.begin() + (largest - big->addresses.begin()));
    // Must come before the erase below, which invalidates largest.
    big->body -= field_size(*largest);
    big->addresses.erase(largest);
    if (big->addresses.empty()) {
      big->dropped = true;  // of no use without an address
      continue;
    }
    total += field_size(big->body);
  }
  for (auto* list : {&m.closer_peers, &m.provider_peers}) {
    std::vector<KadPeer> kept;
    // Entries were added in list order, so the surviving peers keep their order.
    for (const auto& p : peers)
      if (p.list == list && !p.dropped) kept.push_back(std::move((*list)[p.index]));
    *list = std::move(kept);
  }
  return true;
}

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
  // ParseFromArray takes its length as an int, so larger bodies are refused before the cast.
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
