/*
 * Converts between the protobuf messages and the plain structs used by the rest of the relay
 * client. Decoding parses the bytes, checks that required fields are present and then copies field
 * by field; encoding does the reverse. Optional fields keep their presence in both directions, so
 * absent and zero stay distinct. Types and statuses are converted by number, so the enumerators in
 * the header must keep their wire values.
 */
#include "libp2p/protocols/relay/relay_messages.hpp"

#include "libp2p/protocols/relay/circuit.pb.h"

namespace libp2p::relay {

std::string_view status_name(Status s) noexcept {
  switch (s) {
    case Status::unused: return "UNUSED";
    case Status::ok: return "OK";
    case Status::reservation_refused: return "RESERVATION_REFUSED";
    case Status::resource_limit_exceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::permission_denied: return "PERMISSION_DENIED";
    case Status::connection_failed: return "CONNECTION_FAILED";
    case Status::no_reservation: return "NO_RESERVATION";
    case Status::malformed_message: return "MALFORMED_MESSAGE";
    case Status::unexpected_message: return "UNEXPECTED_MESSAGE";
  }
  // Reached by any value without an enumerator, such as 300, since a Status can hold any uint32_t.
  return "UNKNOWN";
}

namespace {

std::vector<Multiaddr> read_addrs(const google::protobuf::RepeatedPtrField<std::string>& in) {
  std::vector<Multiaddr> out;
  for (const auto& a : in)
    if (auto m = Multiaddr::from_bytes(as_bytes(a))) out.push_back(std::move(*m));
  return out;
}

Result<PeerInfo> read_peer(const pb::Peer& p) {
  // A bad id fails the whole message, unlike a bad address, because a peer without an id can't be
  // used.
  auto id = PeerId::from_bytes(as_bytes(p.id()));
  if (!id) return fail(Errc::protocol_violation, "invalid peer id: " + id.error().message());
  return PeerInfo{std::move(*id), read_addrs(p.addrs())};
}

void write_peer(const PeerInfo& in, pb::Peer* out) {
  out->set_id(std::string(as_string(in.id.bytes())));
  for (const auto& a : in.addrs) out->add_addrs(std::string(as_string(a.to_bytes())));
}

Limit read_limit(const pb::Limit& l) {
  Limit out;
  // A limit sent as 0 is kept as 0 and does not become an absent one.
  if (l.has_duration()) out.duration_s = l.duration();
  if (l.has_data()) out.data_bytes = l.data();
  return out;
}

void write_limit(const Limit& in, pb::Limit* out) {
  if (in.duration_s) out->set_duration(*in.duration_s);
  if (in.data_bytes) out->set_data(*in.data_bytes);
}

Bytes serialize(const google::protobuf::MessageLite& m) {
  // SerializeToArray needs the buffer to be full size beforehand, so the length is computed first.
  Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

}  // namespace

Result<HopMessage> decode_hop(BytesView bytes) {
  pb::HopMessage m;
  // ParsePartialFromArray does not check for required fields, so IsInitialized does. Broken bytes
  // and a missing field end in the same error.
  if (!m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !m.IsInitialized())
    return fail(Errc::protocol_violation, "malformed hop message");
  HopMessage out;
  out.type = static_cast<HopMessage::Type>(m.type());
  if (m.has_peer()) {
    auto peer = read_peer(m.peer());
    if (!peer) return fail(std::move(peer).error());
    out.peer = std::move(*peer);
  }
  if (m.has_reservation()) {
    const auto& r = m.reservation();
    Reservation res;
    res.expire = r.expire();
    res.addrs = read_addrs(r.addrs());
    // The voucher is kept as raw bytes and is not parsed here.
    if (r.has_voucher()) res.voucher = to_bytes(r.voucher());
    out.reservation = std::move(res);
  }
  if (m.has_limit()) out.limit = read_limit(m.limit());
  if (m.has_status()) out.status = static_cast<Status>(m.status());
  // Only the form has been checked. Whether the type and the fields present fit the exchange is
  // for the caller to decide, as hop_request and reserve do.
  return out;
}

// Works like decode_hop but has its own type numbering: 1 is status here and connect in a hop
// message, so the two types must not be mixed.
Result<StopMessage> decode_stop(BytesView bytes) {
  pb::StopMessage m;
  if (!m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !m.IsInitialized())
    return fail(Errc::protocol_violation, "malformed stop message");
  StopMessage out;
  out.type = static_cast<StopMessage::Type>(m.type());
  if (m.has_peer()) {
    auto peer = read_peer(m.peer());
    if (!peer) return fail(std::move(peer).error());
    out.peer = std::move(*peer);
  }
  if (m.has_limit()) out.limit = read_limit(m.limit());
  if (m.has_status()) out.status = static_cast<Status>(m.status());
  return out;
}

Bytes encode(const HopMessage& in) {
  pb::HopMessage m;
  m.set_type(static_cast<pb::HopMessage::Type>(in.type));
  if (in.peer) write_peer(*in.peer, m.mutable_peer());
  if (in.reservation) {
    auto* r = m.mutable_reservation();
    r->set_expire(in.reservation->expire);
    for (const auto& a : in.reservation->addrs) r->add_addrs(std::string(as_string(a.to_bytes())));
    if (in.reservation->voucher) r->set_voucher(std::string(as_string(*in.reservation->voucher)));
  }
  // mutable_limit() creates the submessage even if neither field is set, so an empty Limit is read
  // back as present and not as missing.
  if (in.limit) write_limit(*in.limit, m.mutable_limit());
  if (in.status) m.set_status(static_cast<pb::Status>(*in.status));
  return serialize(m);
}

Bytes encode(const StopMessage& in) {
  pb::StopMessage m;
  m.set_type(static_cast<pb::StopMessage::Type>(in.type));
  if (in.peer) write_peer(*in.peer, m.mutable_peer());
  if (in.limit) write_limit(*in.limit, m.mutable_limit());
  if (in.status) m.set_status(static_cast<pb::Status>(*in.status));
  return serialize(m);
}

}  // namespace libp2p::relay
