/*
 * Checks that hop and stop messages survive an encode and decode, that malformed bytes are
 * refused, and that circuit addresses split into relay and target. Everything runs in memory, with
 * no swarm and no network. The message tests fill a struct, encode it, decode the result and
 * compare field by field, or feed raw bytes straight to the decoders. Peer ids come from fresh
 * random keys, so no test relies on a fixed identity.
 */
#include <gtest/gtest.h>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/relay/circuit_address.hpp"
#include "libp2p/protocols/relay/relay_messages.hpp"

namespace libp2p::relay {
namespace {

PeerId some_peer() { return PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key()); }

// The parse result is dereferenced without a check, so callers must pass text that is a valid
// multiaddr.
Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

TEST(RelayMessages, HopStatusWithReservationRoundTrips) {
  HopMessage m;
  m.type = HopMessage::Type::status;
  m.status = Status::ok;
  m.reservation = Reservation{1'700'000'000, {ma("/ip4/127.0.0.1/tcp/4001")}, Bytes{1, 2, 3}};
  m.limit = Limit{120, 131072};
  auto back = decode_hop(encode(m));
  // Stops the test on a decode error, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->type, HopMessage::Type::status);
  EXPECT_EQ(back->status, Status::ok);
  ASSERT_TRUE(back->reservation);
  EXPECT_EQ(back->reservation->expire, 1'700'000'000u);
  EXPECT_EQ(back->reservation->addrs, m.reservation->addrs);
  EXPECT_EQ(back->reservation->voucher, m.reservation->voucher);
  EXPECT_EQ(back->limit, m.limit);
}

TEST(RelayMessages, StopConnectRoundTrips) {
  StopMessage m;
  m.type = StopMessage::Type::connect;
  m.peer = PeerInfo{some_peer(), {}};
  // One half of the limit is left unset, so the comparison below also covers an absent value on
  // the wire.
  m.limit = Limit{std::nullopt, 5};
  auto back = decode_stop(encode(m));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->type, StopMessage::Type::connect);
  ASSERT_TRUE(back->peer);
  EXPECT_EQ(back->peer->id, m.peer->id);
  EXPECT_EQ(back->limit, m.limit);
  EXPECT_FALSE(back->status);
}

TEST(RelayMessages, BadInputIsAnError) {
  // type is required; a peer id must be a valid multihash.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty (no type)", {}},
      {"truncated varint", {0x08}},
      {"truncated peer", {0x08, 0x01, 0x12, 0x05, 0x0a, 0x03}},
      {"garbage peer id", {0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0xff, 0xff}},
      {"wrong wire type", {0x0d, 0, 0, 0, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    // The same bytes go to both decoders, and the case name shows which input was wrongly
    // accepted.
    EXPECT_FALSE(decode_hop(bytes)) << name;
    EXPECT_FALSE(decode_stop(bytes)) << name;
  }
}

TEST(RelayMessages, UnreadableAddressesAreLeftOut) {
  HopMessage m;
  m.type = HopMessage::Type::status;
  m.status = Status::ok;
  m.reservation = Reservation{10, {ma("/ip4/127.0.0.1/tcp/1")}, std::nullopt};
  Bytes wire = encode(m);
  // Append a second reservation address made of an unknown protocol code: field 3
  // (reservation) is merged by protobuf, field 2 inside is an address.
  Bytes extra = {0x1a, 0x04, 0x12, 0x02, 0xff, 0x7f};
  wire.insert(wire.end(), extra.begin(), extra.end());
  auto back = decode_hop(wire);
  ASSERT_TRUE(back) << back.error().full();
  ASSERT_TRUE(back->reservation);
  // Two addresses were on the wire and one comes back: the unreadable one is dropped without
  // failing the message or losing its neighbour.
  EXPECT_EQ(back->reservation->addrs.size(), 1u);
}

TEST(CircuitAddress, Parses) {
  auto relay = some_peer(), target = some_peer();
  std::string r = "/p2p/" + relay.to_string(), t = "/p2p/" + target.to_string();
  auto dial = parse_circuit_address(ma("/ip4/127.0.0.1/tcp/5" + r + "/p2p-circuit" + t));
  ASSERT_TRUE(dial) << dial.error().full();
  EXPECT_EQ(dial->relay, relay);
  EXPECT_EQ(dial->target, target);
  // The relay address keeps the relay's own /p2p part and ends just before /p2p-circuit.
  EXPECT_EQ(dial->relay_addr, ma("/ip4/127.0.0.1/tcp/5" + r));
  auto listen = parse_circuit_address(ma("/ip4/127.0.0.1/tcp/5" + r + "/p2p-circuit"));
  ASSERT_TRUE(listen);
  // An address that ends at /p2p-circuit is the form for listening, so it has no target.
  EXPECT_FALSE(listen->target);

  const std::vector<std::string> bad = {
      "/ip4/127.0.0.1/tcp/5" + r,                                  // no circuit
      "/ip4/127.0.0.1/tcp/5/p2p-circuit" + t,                      // relay not named
      "/ip4/127.0.0.1/tcp/5" + r + "/p2p-circuit" + t + t,         // two targets
      "/ip4/127.0.0.1/tcp/5" + r + "/p2p-circuit" + r + "/p2p-circuit" + t,  // stacked
      "/ip4/127.0.0.1/tcp/5" + r + "/p2p-circuit/ip4/1.2.3.4",    // junk after
  };
  // Each string must still parse as a plain multiaddr, because ma() dereferences the result; the
  // refusal has to come from parse_circuit_address.
  for (const auto& b : bad) EXPECT_FALSE(parse_circuit_address(ma(b))) << b;
}

}  // namespace
}  // namespace libp2p::relay
