/*
 * Translates between the Message variant and its protobuf form. Encoding picks the protobuf body
 * by the variant's alternative; decoding checks the size, parses, then lets the type field choose
 * which from_pb overload validates the body. Both directions leave the length prefix to the
 * caller. No state is kept between calls.
 */
#include "libp2p/protocols/autonat/autonat_message.hpp"

#include "libp2p/protocols/autonat/autonat.pb.h"

namespace libp2p::autonat {

namespace {

// Only listed numbers become a ResponseStatus: 101 gives dial_refused, while 102 gives nothing and
// from_pb then refuses the response.
std::optional<ResponseStatus> status_from_wire(int v) {
  switch (v) {
    case 0: return ResponseStatus::ok;
    case 100: return ResponseStatus::dial_error;
    case 101: return ResponseStatus::dial_refused;
    case 200: return ResponseStatus::bad_request;
    case 300: return ResponseStatus::internal_error;
    default: return std::nullopt;
  }
}

Result<DialRequest> from_pb(const pb::Message::Dial& dial) {
  if (!dial.has_peer() || !dial.peer().has_id()) return fail(Errc::protocol_violation, "autonat dial without peer id");
  auto peer = PeerId::from_bytes(as_bytes(dial.peer().id()));
  if (!peer) return fail(std::move(peer).error().context("autonat dial with invalid peer id"));
  DialRequest out{std::move(*peer), {}};
  out.addresses.reserve(dial.peer().addrs_size());
  // Unlike a bad peer id, a bad address does not fail the request. Three addresses with one
  // unreadable leave two, and if none can be read the request is still valid with an empty list.
  for (const auto& raw : dial.peer().addrs())
    if (auto a = Multiaddr::from_bytes(as_bytes(raw))) out.addresses.push_back(std::move(*a));
  return out;
}

Result<DialResponse> from_pb(const pb::Message::DialResponse& r) {
  // Absent and unknown values look alike after parsing; neither may pass for OK.
  if (!r.has_status()) return fail(Errc::protocol_violation, "autonat response without a known status");
  auto status = status_from_wire(r.status());
  if (!status) return fail(Errc::protocol_violation, "autonat response with unknown status " + std::to_string(r.status()));
  DialResponse out{*status, std::nullopt, std::nullopt};
  if (r.has_statustext()) out.status_text = r.statustext();
  if (r.has_addr()) {
    // An unreadable address is dropped here and matters only for OK, which the next check refuses
    // without one. A dial_error response with the same bytes still decodes.
    auto a = Multiaddr::from_bytes(as_bytes(r.addr()));
    if (a) out.address = std::move(*a);
  }
  if (out.status == ResponseStatus::ok && !out.address)
    return fail(Errc::protocol_violation, "autonat ok response without a valid address");
  return out;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole program.
std::string_view status_name(ResponseStatus s) noexcept {
  switch (s) {
    case ResponseStatus::ok: return "OK";
    case ResponseStatus::dial_error: return "E_DIAL_ERROR";
    case ResponseStatus::dial_refused: return "E_DIAL_REFUSED";
    case ResponseStatus::bad_request: return "E_BAD_REQUEST";
    case ResponseStatus::internal_error: return "E_INTERNAL_ERROR";
  }
  return "UNKNOWN";
}

Bytes encode_message(const Message& message) {
  pb::Message msg;
  if (auto* req = std::get_if<DialRequest>(&message)) {
    msg.set_type(pb::Message::DIAL);
    auto* peer = msg.mutable_dial()->mutable_peer();
    peer->set_id(req->peer.bytes().data(), req->peer.bytes().size());
    for (const auto& a : req->addresses) {
      auto b = a.to_bytes();
      peer->add_addrs(b.data(), b.size());
    }
  } else {
    const auto& res = std::get<DialResponse>(message);
    msg.set_type(pb::Message::DIAL_RESPONSE);
    auto* r = msg.mutable_dialresponse();
    // The cast relies on each enumerator holding its wire number, the same numbers
    // status_from_wire accepts.
    r->set_status(static_cast<pb::Message::ResponseStatus>(res.status));
    if (res.status_text) r->set_statustext(*res.status_text);
    if (res.address) {
      auto b = res.address->to_bytes();
      r->set_addr(b.data(), b.size());
    }
  }
  // The buffer is sized to the exact encoded length before serialising, so no trailing bytes need
  // trimming.
  Bytes out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

Result<Message> decode_message(BytesView body, size_t max_size) {
  // The limit is inclusive: with 4096, a body of 4096 bytes is parsed and one of 4097 fails with
  // frame_too_large. Checking before the parse also keeps the int cast below in range for such
  // limits.
  if (body.size() > max_size)
    return fail(Errc::frame_too_large, "autonat message too large (" + std::to_string(body.size()) + " bytes, limit " +
                                           std::to_string(max_size) + ")");
  pb::Message msg;
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(Errc::protocol_violation, "invalid autonat message");
  if (!msg.has_type()) return fail(Errc::protocol_violation, "autonat message without type");
  switch (msg.type()) {
    case pb::Message::DIAL: {
      // The type alone decides which body is read, so a DIAL carrying only a response is refused.
      if (!msg.has_dial()) return fail(Errc::protocol_violation, "autonat DIAL without dial");
      auto r = from_pb(msg.dial());
      if (!r) return fail(std::move(r).error());
      return Message(std::move(*r));
    }
    case pb::Message::DIAL_RESPONSE: {
      if (!msg.has_dialresponse()) return fail(Errc::protocol_violation, "autonat DIAL_RESPONSE without response");
      auto r = from_pb(msg.dialresponse());
      if (!r) return fail(std::move(r).error());
      return Message(std::move(*r));
    }
  }
  return fail(Errc::protocol_violation, "autonat message of unknown type");
}

}  // namespace libp2p::autonat
