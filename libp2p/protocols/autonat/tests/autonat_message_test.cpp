// Encoding and checked decoding of AutoNAT messages.
#include <gtest/gtest.h>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/autonat/autonat.pb.h"
#include "libp2p/protocols/autonat/autonat_config.hpp"
#include "libp2p/protocols/autonat/autonat_events.hpp"
#include "libp2p/protocols/autonat/autonat_message.hpp"

namespace libp2p::autonat {
namespace {

// Dereferences the parse result without a check, so each literal passed in must be a valid
// multiaddr.
Multiaddr multiaddr(std::string_view s) { return *Multiaddr::parse(s); }

// Goes through protobuf directly instead of encode_message(), so tests can produce bytes for
// incomplete or malformed messages. The buffer is sized by ByteSizeLong() first because
// SerializeToArray() writes into memory that must already exist.
Bytes serialize(const pb::Message& m) {
  Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// Compares whole messages after encoding and decoding. The last two responses differ in whether
// the status text is absent or empty, so presence has to survive the trip and not just content. A
// request with no addresses must also come back as a valid request.
TEST(AutonatMessage, RoundTrips) {
  auto peer = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  const std::vector<Message> messages = {
      DialRequest{peer, {multiaddr("/ip4/127.0.0.1/tcp/4001"), multiaddr("/ip6/::1/tcp/4002")}},
      DialRequest{peer, {}},
      DialResponse{ResponseStatus::ok, "OK", multiaddr("/ip4/127.0.0.1/tcp/4001")},
      DialResponse{ResponseStatus::dial_error, "dial failed", std::nullopt},
      DialResponse{ResponseStatus::dial_refused, std::nullopt, std::nullopt},
      DialResponse{ResponseStatus::internal_error, "", std::nullopt},
  };
  for (const auto& m : messages) {
    auto back = decode_message(encode_message(m), kMaxMessageSize);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, m);
  }
}

TEST(AutonatMessage, RefusesBadInput) {
  auto peer = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  // Runs fill on a fresh message and returns the bytes, so a case lists only the fields it sets
  // and everything else stays unset.
  auto with = [](auto fill) {
    pb::Message m;
    fill(m);
    return serialize(m);
  };
  struct Case {
    const char* name;
    Bytes body;
    Errc code;
  };
  const std::vector<Case> cases = {
      {"not protobuf", {0xff, 0xff, 0xff}, Errc::protocol_violation},
      {"no type", with([](pb::Message&) {}), Errc::protocol_violation},
      {"dial without body", with([](pb::Message& m) { m.set_type(pb::Message::DIAL); }), Errc::protocol_violation},
      {"dial without peer id", with([](pb::Message& m) {
         m.set_type(pb::Message::DIAL);
         // The peer entry exists but has no id, which separates this case from the one above where
         // the whole dial body is absent.
         m.mutable_dial()->mutable_peer()->add_addrs("x");
       }),
       Errc::protocol_violation},
      {"dial with a bad peer id", with([](pb::Message& m) {
         m.set_type(pb::Message::DIAL);
         // Here the id is present but its content is unusable, so the error comes out as
         // invalid_input and not as the protocol_violation given for a field that is absent.
         m.mutable_dial()->mutable_peer()->set_id("not a multihash");
       }),
       Errc::invalid_input},
      {"response without body", with([](pb::Message& m) { m.set_type(pb::Message::DIAL_RESPONSE); }),
       Errc::protocol_violation},
      {"response without status", with([](pb::Message& m) {
         m.set_type(pb::Message::DIAL_RESPONSE);
         // Only the text is set, so a missing status has to be noticed as missing and not read as
         // some default value.
         m.mutable_dialresponse()->set_statustext("hi");
       }),
       Errc::protocol_violation},
      {"ok without address", with([](pb::Message& m) {
         m.set_type(pb::Message::DIAL_RESPONSE);
         // OK is the one status tested here that needs an address. The round trip above shows that
         // dial_error decodes without one.
         m.mutable_dialresponse()->set_status(pb::Message::OK);
       }),
       Errc::protocol_violation},
      {"ok with a broken address", with([](pb::Message& m) {
         m.set_type(pb::Message::DIAL_RESPONSE);
         m.mutable_dialresponse()->set_status(pb::Message::OK);
         // A broken address fails the whole response, unlike the unparsable entries of a dial
         // request further down, which are dropped one by one.
         m.mutable_dialresponse()->set_addr("\x04\x7f");
       }),
       Errc::protocol_violation},
      {"too large", Bytes(kMaxMessageSize + 1, 0), Errc::frame_too_large},
  };
  for (const auto& c : cases) {
    // The oversized body is kMaxMessageSize + 1 zero bytes, which is not valid protobuf either.
    // Expecting frame_too_large means the size limit has to win over the parse error.
    auto r = decode_message(c.body, kMaxMessageSize);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().full();
  }

  // An unknown status number must not read as OK.
  Bytes unknown_status = {0x08, 0x01, 0x1a, 0x02, 0x08, 0x07};  // type 1, dialResponse{status 7}
  EXPECT_FALSE(decode_message(unknown_status, kMaxMessageSize));

  // Addresses that do not parse are skipped, the rest kept.
  auto skipped = with([&](pb::Message& m) {
    m.set_type(pb::Message::DIAL);
    auto* p = m.mutable_dial()->mutable_peer();
    // The id must be genuine here, because a bad one fails the message and the address handling
    // would never be seen.
    p->set_id(peer.bytes().data(), peer.bytes().size());
    p->add_addrs("garbage");
    auto good = multiaddr("/ip4/127.0.0.1/tcp/1").to_bytes();
    p->add_addrs(good.data(), good.size());
  });
  auto r = decode_message(skipped, kMaxMessageSize);
  ASSERT_TRUE(r) << r.error().full();
  // Comparing the full list shows that the garbage entry leaves no placeholder behind and that the
  // good address after it is still read.
  EXPECT_EQ(std::get<DialRequest>(*r).addresses, std::vector<Multiaddr>{multiaddr("/ip4/127.0.0.1/tcp/1")});
}

TEST(AutonatEvents, DebugForms) {
  // The key is random, so the expected strings are put together from the peer's own text form.
  auto peer = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  auto p = peer.to_string();
  EXPECT_EQ(debug(OutboundProbeEvent(outbound::Request{{1}, peer})), "Request { probe_id: ProbeId(1), peer: " + p + " }");
  // An error without a peer prints None, and one without a status prints just its kind. The
  // DialRefused case below adds the status in brackets.
  EXPECT_EQ(debug(OutboundProbeEvent(outbound::Error{{2}, std::nullopt, {ProbeError::Kind::no_server, {}, {}}})),
            "Error { probe_id: ProbeId(2), peer: None, error: NoServer }");
  EXPECT_EQ(debug(InboundProbeEvent(inbound::Response{{3}, peer, multiaddr("/ip4/127.0.0.1/tcp/5")})),
            "Response { probe_id: ProbeId(3), peer: " + p + ", address: /ip4/127.0.0.1/tcp/5 }");
  EXPECT_EQ(debug(InboundProbeEvent(
                inbound::Error{{4}, peer, {ProbeError::Kind::dial_refused, ResponseStatus::dial_refused, {}}})),
            "Error { probe_id: ProbeId(4), peer: " + p + ", error: DialRefused(E_DIAL_REFUSED) }");
  EXPECT_EQ(NatStatus::unknown().debug(), "Unknown");
}

}  // namespace
}  // namespace libp2p::autonat
