#include <gtest/gtest.h>

#include <functional>

#include "libp2p/core/peer_record.hpp"
#include "libp2p/crypto/ed25519.hpp"

namespace libp2p {
namespace {

using crypto::Ed25519Keypair;

EnvelopeSigner signer_of(const Ed25519Keypair& k) {
  return [&k](BytesView msg) {
    auto sig = k.sign(msg);
    return Bytes(sig.begin(), sig.end());
  };
}

std::vector<Multiaddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<Multiaddr> out;
  for (auto* t : texts) out.push_back(*Multiaddr::parse(t));
  return out;
}

Bytes record_type() { return Bytes(std::begin(kPeerRecordPayloadType), std::end(kPeerRecordPayloadType)); }

TEST(SignedEnvelope, SealEncodeDecodeOpenRoundTrip) {
  auto key = Ed25519Keypair::from_seed(Bytes(32, 7));
  auto env = SignedEnvelope::seal(key.public_key(), signer_of(key), "test-domain", to_bytes("\x01\x02"),
                                  to_bytes("hello"));
  auto decoded = SignedEnvelope::decode(env.encode());
  ASSERT_TRUE(decoded) << decoded.error().full();
  EXPECT_EQ(decoded->public_key, key.public_key());
  EXPECT_EQ(decoded->signature, env.signature);
  auto payload = decoded->open("test-domain");
  ASSERT_TRUE(payload) << payload.error().full();
  EXPECT_EQ(as_string(*payload), "hello");
  EXPECT_FALSE(decoded->open("other-domain"));
}

TEST(SignedEnvelope, SigningBufferIsLengthPrefixed) {
  Bytes buf = envelope_signing_buffer("ab", Bytes{0x81, 0x06}, to_bytes("xyz"));
  EXPECT_EQ(buf, (Bytes{2, 'a', 'b', 2, 0x81, 0x06, 3, 'x', 'y', 'z'}));
}

TEST(PeerRecord, SealOpenRoundTrip) {
  auto key = Ed25519Keypair::generate();
  auto list = addrs({"/ip4/10.0.0.1/tcp/4001", "/ip6/::1/tcp/4002", "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"});
  auto sealed = PeerRecord::seal(key.public_key(), signer_of(key), 42, list);
  auto rec = PeerRecord::open(sealed);
  ASSERT_TRUE(rec) << rec.error().full();
  EXPECT_EQ(rec->peer_id, PeerId::from_public_key(key.public_key()));
  EXPECT_EQ(rec->seq, 42u);
  EXPECT_EQ(rec->addresses, list);

  auto empty = PeerRecord::open(PeerRecord::seal(key.public_key(), signer_of(key), 0, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->addresses.empty());
}

// Each case builds an envelope that a careless reader might accept.
TEST(PeerRecord, ForgeriesAndMalformedInputAreRefused) {
  auto alice = Ed25519Keypair::from_seed(Bytes(32, 1));
  auto mallory = Ed25519Keypair::from_seed(Bytes(32, 2));
  auto list = addrs({"/ip4/127.0.0.1/tcp/9"});
  PeerRecord alice_rec{PeerId::from_public_key(alice.public_key()), 1, list};

  auto sealed_by = [&](const Ed25519Keypair& k, const PeerRecord& r, std::string_view domain, Bytes type) {
    return SignedEnvelope::seal(k.public_key(), signer_of(k), domain, std::move(type), r.encode());
  };

  struct Case {
    const char* name;
    std::function<Bytes()> make;
    Errc code;
  };
  const Case cases[] = {
      {"flipped signature bit",
       [&] {
         auto e = sealed_by(alice, alice_rec, kPeerRecordDomain, record_type());
         e.signature[5] ^= 0x01;
         return e.encode();
       },
       Errc::invalid_input},
      {"payload changed after signing",
       [&] {
         auto e = sealed_by(alice, alice_rec, kPeerRecordDomain, record_type());
         PeerRecord other = alice_rec;
         other.addresses = addrs({"/ip4/6.6.6.6/tcp/666"});
         e.payload = other.encode();
         return e.encode();
       },
       Errc::invalid_input},
      {"key swapped for another peer's",
       [&] {
         auto e = sealed_by(alice, alice_rec, kPeerRecordDomain, record_type());
         e.public_key = mallory.public_key();
         return e.encode();
       },
       Errc::invalid_input},
      {"validly signed record naming another peer",
       [&] { return sealed_by(mallory, alice_rec, kPeerRecordDomain, record_type()).encode(); },
       Errc::peer_id_mismatch},
      {"signed for another domain",
       [&] { return sealed_by(alice, alice_rec, "libp2p-routing-state", record_type()).encode(); },
       Errc::invalid_input},
      {"foreign payload type", [&] { return sealed_by(alice, alice_rec, kPeerRecordDomain, Bytes{0x01}).encode(); },
       Errc::invalid_input},
      {"not protobuf", [] { return Bytes{0xff, 0xff, 0xff}; }, Errc::invalid_input},
      {"empty input", [] { return Bytes{}; }, Errc::invalid_input},
      {"truncated envelope",
       [&] {
         auto b = sealed_by(alice, alice_rec, kPeerRecordDomain, record_type()).encode();
         b.resize(b.size() - 10);
         return b;
       },
       Errc::invalid_input},
      {"oversized input", [] { return Bytes(kMaxEnvelopeSize + 1, 0); }, Errc::invalid_input},
      {"record with a bad address",
       [&] {
         Bytes rec = alice_rec.encode();
         rec.insert(rec.end(), {0x1a, 0x04, 0x0a, 0x02, 0xff, 0xff});  // AddressInfo{ multiaddr: ff ff }
         return SignedEnvelope::seal(alice.public_key(), signer_of(alice), kPeerRecordDomain, record_type(), rec)
             .encode();
       },
       Errc::invalid_input},
  };
  for (const auto& c : cases) {
    auto r = PeerRecord::open(c.make());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().full();
  }
}

TEST(PeerRecord, TooManyAddressesRefused) {
  auto key = Ed25519Keypair::generate();
  std::vector<Multiaddr> many(kMaxPeerRecordAddresses + 1, *Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
  auto r = PeerRecord::open(PeerRecord::seal(key.public_key(), signer_of(key), 1, many));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("too many addresses"), std::string::npos);
}

}  // namespace
}  // namespace libp2p
