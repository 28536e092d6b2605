/*
 * Carries out single request and answer exchanges on a stream that the caller has already opened.
 * The hop requests share hop_request, which turns every answer except an OK status into an error,
 * so reserve and connect only pick out the fields they need. The stop side is split into reading
 * and answering, because the caller must find a listener before it can accept. Nothing here sets a
 * deadline or resets the stream; both are left to the caller.
 */
#include "libp2p/protocols/relay/relay_exchange.hpp"

#include <string>

namespace libp2p::relay {

namespace {

awaitable<Result<HopMessage>> read_hop(ByteStream& s, const Config& config) {
  LIBP2P_CO_TRY(auto bytes, co_await read_length_prefixed(s, config.max_message_size));
  co_return decode_hop(bytes);
}

// The STATUS answer to one of our hop requests.
awaitable<Result<HopMessage>> hop_request(ByteStream& s, const HopMessage& request, const Config& config,
                                          std::string_view what) {
  auto bytes = encode(request);
  LIBP2P_CO_CHECK(co_await write_length_prefixed(s, bytes));
  // The checks run from transport to meaning: a readable message, of type status, carrying a
  // status, which is OK. The first one to fail decides the error.
  auto reply = co_await read_hop(s, config);
  if (!reply) co_return fail(std::move(reply).error().context(std::string(what)));
  if (reply->type != HopMessage::Type::status)
    co_return fail(Errc::protocol_violation, std::string(what) + ": relay answered with a non-status message");
  if (!reply->status) co_return fail(Errc::protocol_violation, std::string(what) + ": relay answered without a status");
  if (*reply->status != Status::ok) co_return fail(refusal(what, *reply->status));
  co_return reply;
}

}  // namespace

Error refusal(std::string_view what, Status status) {
  // For example, status 201 gives limit_reached and status 200 gives failed, so callers can tell a
  // full relay from other refusals without reading the text.
  Errc code = status == Status::resource_limit_exceeded ? Errc::limit_reached : Errc::failed;
  return Error(code, std::string(what) + " refused by relay: " + std::string(status_name(status)));
}

awaitable<Result<ReservationGrant>> reserve(ByteStream& hop, const Config& config) {
  HopMessage req;
  req.type = HopMessage::Type::reserve;
  LIBP2P_CO_TRY(auto reply, co_await hop_request(hop, req, config, "reservation"));
  // An OK status alone is not enough, since without the reservation there is no expiry to plan a
  // renewal from.
  if (!reply.reservation) co_return fail(Errc::protocol_violation, "reservation: relay granted none");
  (void)co_await hop.close_write();
  co_return ReservationGrant{std::move(*reply.reservation), std::move(reply.limit)};
}

awaitable<Result<std::optional<Limit>>> connect(ByteStream& hop, const PeerId& target, const Config& config) {
  HopMessage req;
  req.type = HopMessage::Type::connect;
  // Only the target's id is sent; its address list stays empty.
  req.peer = PeerInfo{target, {}};
  LIBP2P_CO_TRY(auto reply, co_await hop_request(hop, req, config, "circuit"));
  // Unlike reserve, this leaves the write side open, because the same stream now carries the
  // circuit.
  co_return std::move(reply.limit);
}

awaitable<Result<StopRequest>> read_stop_connect(ByteStream& stop, const Config& config) {
  LIBP2P_CO_TRY(auto bytes, co_await read_length_prefixed(stop, config.max_message_size));
  auto msg = decode_stop(bytes);
  if (!msg) {
    (void)co_await write_stop_status(stop, Status::malformed_message);
    co_return fail(std::move(msg).error());
  }
  if (msg->type != StopMessage::Type::connect) {
    (void)co_await write_stop_status(stop, Status::unexpected_message);
    co_return fail(Errc::protocol_violation, "stop message is not a CONNECT");
  }
  if (!msg->peer) {
    (void)co_await write_stop_status(stop, Status::malformed_message);
    co_return fail(Errc::protocol_violation, "stop CONNECT without a peer");
  }
  // No status has been sent at this point. The caller still owes the relay an answer, OK or a
  // refusal.
  co_return StopRequest{std::move(*msg->peer), std::move(msg->limit)};
}

awaitable<Result<void>> write_stop_status(ByteStream& stop, Status status) {
  StopMessage m;
  m.type = StopMessage::Type::status;
  m.status = status;
  auto bytes = encode(m);
  co_return co_await write_length_prefixed(stop, bytes);
}

}  // namespace libp2p::relay
