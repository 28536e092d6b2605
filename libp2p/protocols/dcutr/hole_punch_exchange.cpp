/*
 * Speaks both sides of the CONNECT, CONNECT, SYNC sequence over a byte stream, leaving deadlines
 * and stream resets to the caller. Each step stops at its first error and adds which message was
 * being sent or read. Both sides hand back the addresses from the remote's CONNECT, and the
 * initiator adds the measured round trip.
 */
#include "libp2p/protocols/dcutr/hole_punch_exchange.hpp"

#include "libp2p/protocols/dcutr/dcutr_config.hpp"
#include "libp2p/protocols/dcutr/hole_punch_message.hpp"

namespace libp2p::dcutr {

namespace {

awaitable<Result<void>> send(ByteStream& s, MessageType type, const std::vector<Multiaddr>& addrs) {
  HolePunchMessage m{type, addrs};
  auto body = encode_hole_punch(m);
  co_return co_await write_length_prefixed(s, body);
}

awaitable<Result<HolePunchMessage>> receive(ByteStream& s, MessageType expected) {
  auto body = co_await read_length_prefixed(s, kMaxMessageSize);
  if (!body) co_return fail(std::move(body).error());
  auto m = decode_hole_punch(*body);
  if (!m) co_return m;
  // A well-formed message of the other type also ends the exchange, since the order is fixed.
  if (m->type != expected)
    co_return fail(Errc::protocol_violation,
                   expected == MessageType::sync ? "expected SYNC, got CONNECT" : "expected CONNECT, got SYNC");
  co_return m;
}

// Decoding has already dropped relayed and unparsable addresses, so a list holding nothing else
// counts as empty here.
Result<void> check_addrs(const std::vector<Multiaddr>& addrs) {
  if (addrs.empty()) return fail(Errc::invalid_input, "remote offered no direct address");
  return {};
}

}  // namespace

awaitable<Result<InitiatorOutcome>> initiate_hole_punch(ByteStream& s, const std::vector<Multiaddr>& our_addrs) {
  if (auto w = co_await send(s, MessageType::connect, our_addrs); !w)
    co_return fail(std::move(w).error().context("sending CONNECT"));
  // Started once CONNECT is written, so the time includes the remote's own delay: an answer held
  // back 200 ms gives an rtt of at least 200 ms.
  auto start = std::chrono::steady_clock::now();
  auto reply = co_await receive(s, MessageType::connect);
  if (!reply) co_return fail(std::move(reply).error().context("reading CONNECT"));
  auto rtt = std::chrono::steady_clock::now() - start;
  // Checked before SYNC goes out, so the remote is not told to dial when we have nothing to dial
  // ourselves.
  LIBP2P_CO_CHECK(check_addrs(reply->addrs));
  const std::vector<Multiaddr> none;
  if (auto w = co_await send(s, MessageType::sync, none); !w)
    co_return fail(std::move(w).error().context("sending SYNC"));
  (void)co_await s.close_write();
  co_return InitiatorOutcome{std::move(reply->addrs), rtt};
}

awaitable<Result<std::vector<Multiaddr>>> answer_hole_punch(ByteStream& s, const std::vector<Multiaddr>& our_addrs) {
  auto connect = co_await receive(s, MessageType::connect);
  if (!connect) co_return fail(std::move(connect).error().context("reading CONNECT"));
  LIBP2P_CO_CHECK(check_addrs(connect->addrs));
  if (auto w = co_await send(s, MessageType::connect, our_addrs); !w)
    co_return fail(std::move(w).error().context("sending CONNECT"));
  auto sync = co_await receive(s, MessageType::sync);
  if (!sync) co_return fail(std::move(sync).error().context("reading SYNC"));
  (void)co_await s.close_write();
  // SYNC serves only as the signal; any addresses in it are ignored.
  co_return std::move(connect->addrs);
}

}  // namespace libp2p::dcutr
