/*
 * Checks the hole-punch message codec and the address list that Behaviour offers. The helpers
 * build protobuf bodies byte by byte, so the wire tests don't depend on the encoder to confirm
 * itself, and the decoder can be fed bodies the encoder would not produce. The last test drives a
 * Behaviour through swarm events alone and reads back offered_addresses().
 */
#include <gtest/gtest.h>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/varint.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/dcutr/dcutr_behaviour.hpp"
#include "libp2p/protocols/dcutr/dcutr_config.hpp"
#include "libp2p/protocols/dcutr/hole_punch_message.hpp"

namespace libp2p::dcutr {
namespace {

// Dereferences the parse result unchecked, so pass only literals that parse.
Multiaddr ma(std::string_view s) { return *Multiaddr::parse(s); }

// Hand-made protobuf: field 1 varint, field 2 bytes.
Bytes field_type(uint64_t v) {
  // A tag is field number << 3 | wire type: 1 << 3 | 0 = 0x08 here, and 2 << 3 | 2 = 0x12 for the
  // length-prefixed addresses. field_type(300) yields 08 AC 02.
  Bytes b{0x08};
  varint::append(b, v);
  return b;
}
Bytes field_addr(BytesView a) {
  Bytes b{0x12};
  varint::append(b, a.size());
  b.insert(b.end(), a.begin(), a.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HolePunchMessage, RoundTripsBothTypes) {
  HolePunchMessage connect{MessageType::connect, {ma("/ip4/10.0.0.1/tcp/4001"), ma("/ip6/::1/tcp/9")}};
  auto back = decode_hole_punch(encode_hole_punch(connect));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->type, MessageType::connect);
  EXPECT_EQ(back->addrs, connect.addrs);

  auto sync = decode_hole_punch(encode_hole_punch({MessageType::sync, {}}));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->type, MessageType::sync);
  EXPECT_TRUE(sync->addrs.empty());
}

// Comparing whole bodies also pins that an empty address list adds no bytes after the type.
TEST(HolePunchMessage, WireValuesAreTheProtocols) {
  EXPECT_EQ(encode_hole_punch({MessageType::connect, {}}), field_type(100));
  EXPECT_EQ(encode_hole_punch({MessageType::sync, {}}), field_type(300));
}

TEST(HolePunchMessage, DropsRelayedAndUnparsableAddresses) {
  auto direct = ma("/ip4/192.168.1.2/tcp/1");
  auto relayed = ma("/ip4/1.2.3.4/tcp/1/p2p-circuit");
  // field_addr gives this a correct length, so the protobuf stays well formed and only the address
  // inside is bad; that must cost one entry, not the message.
  Bytes junk{0xff, 0xff, 0x01};
  auto body = cat({field_type(100), field_addr(relayed.to_bytes()), field_addr(junk), field_addr(direct.to_bytes())});
  auto m = decode_hole_punch(body);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->addrs, std::vector<Multiaddr>{direct});
}

TEST(HolePunchMessage, RefusesBadBodies) {
  struct Case {
    const char* name;
    Bytes body;
    Errc expected;
  };
  // The address payload alone fills kMaxMessageSize, so the tags, length and type field push the
  // body over it.
  Bytes big = cat({field_type(100), field_addr(Bytes(kMaxMessageSize, 0x04))});
  // The truncated case announces five bytes (0x05) but carries one.
  const Case cases[] = {
      {"empty (type absent)", {}, Errc::protocol_violation},
      {"addresses without type", field_addr(ma("/ip4/1.1.1.1/tcp/1").to_bytes()), Errc::protocol_violation},
      {"unknown type", field_type(200), Errc::protocol_violation},
      {"truncated field", Bytes{0x12, 0x05, 0x01}, Errc::protocol_violation},
      {"over the size limit", big, Errc::frame_too_large},
  };
  for (const auto& c : cases) {
    auto m = decode_hole_punch(c.body);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code(), c.expected) << c.name << ": " << m.error().full();
  }
}

TEST(DcutrBehaviour, OffersConfirmedThenNewestCandidatesButNoRelayedAddress) {
  auto key = crypto::Ed25519Keypair::generate();
  Behaviour b(PeerId::from_public_key(key.public_key()), Config{.max_candidate_addrs = 2});
  auto confirmed = ma("/ip4/203.0.113.5/tcp/4001");
  b.on_swarm_event(swarm::ExternalAddrConfirmed{confirmed});
  b.on_swarm_event(swarm::ExternalAddrConfirmed{ma("/ip4/203.0.113.9/tcp/1/p2p-circuit")});
  for (auto s : {"/ip4/198.51.100.1/tcp/1", "/ip4/198.51.100.2/tcp/2", "/ip4/198.51.100.3/tcp/3"})
    b.on_swarm_event(swarm::NewExternalAddrCandidate{ma(s)});
  b.on_swarm_event(swarm::NewExternalAddrCandidate{confirmed});  // seen again: not twice
  // This is the newest candidate, so if relayed addresses took a slot it would push out
  // 198.51.100.3.
  b.on_swarm_event(swarm::NewExternalAddrCandidate{ma("/ip4/198.51.100.4/tcp/4/p2p-circuit")});
  std::vector<Multiaddr> want{confirmed, ma("/ip4/198.51.100.3/tcp/3")};
  EXPECT_EQ(b.offered_addresses(), want);

  // With the limit at 2, the newest direct candidates are the repeated confirmed address and then
  // .3, so expiry leaves list and order unchanged.
  b.on_swarm_event(swarm::ExternalAddrExpired{confirmed});
  want = {confirmed, ma("/ip4/198.51.100.3/tcp/3")};  // still a recent candidate
  EXPECT_EQ(b.offered_addresses(), want);
}

}  // namespace
}  // namespace libp2p::dcutr
