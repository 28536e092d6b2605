/*
 * Checks signed envelopes and the peer records carried in them. A record is encoded, signed
 * together with a domain and a payload type, and wrapped with the signer's public key; opening
 * takes the same path backwards and also requires the record to name the peer whose key signed it.
 * The tests cover round trips, a fixed envelope from another implementation, the three payload
 * forms, and a table of altered or malformed inputs with the error expected for each. The helpers
 * at the top supply signers and address lists.
 */
#include <gtest/gtest.h>

#include <functional>

#include "libp2p/core/peer_record.hpp"
#include "libp2p/crypto/ed25519.hpp"

namespace libp2p {
namespace {

using crypto::Ed25519Keypair;

// The returned signer holds a reference to `k`, so the key pair must outlive it. The tests keep
// the key in a local variable and use the signer within the same call.
EnvelopeSigner signer_of(const Ed25519Keypair& k) {
  return [&k](BytesView msg) {
    auto sig = k.sign(msg);
    return Bytes(sig.begin(), sig.end());
  };
}

std::vector<Multiaddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<Multiaddr> out;
  // The parse result is dereferenced unchecked, so callers must pass only valid multiaddr texts.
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
  // The domain is given by the caller of open and is part of what was signed, so an intact
  // envelope still fails under a different one.
  EXPECT_FALSE(decoded->open("other-domain"));
}

TEST(SignedEnvelope, SigningBufferIsLengthPrefixed) {
  // Each field follows its own length: 2 for "ab", 2 for the type, 3 for "xyz". Without the
  // lengths, moving a byte from one field to its neighbour would leave the signed bytes unchanged.
  Bytes buf = envelope_signing_buffer("ab", Bytes{0x81, 0x06}, to_bytes("xyz"));
  EXPECT_EQ(buf, (Bytes{2, 'a', 'b', 2, 0x81, 0x06, 3, 'x', 'y', 'z'}));
}

TEST(PeerRecord, SealOpenRoundTrip) {
  auto key = Ed25519Keypair::generate();
  // The last address ends in the id of a peer other than the signer; it must come back unaltered
  // like the rest.
  auto list = addrs({"/ip4/10.0.0.1/tcp/4001", "/ip6/::1/tcp/4002", "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"});
  auto sealed = PeerRecord::seal(key.public_key(), signer_of(key), 42, list);
  auto rec = PeerRecord::open(sealed);
  ASSERT_TRUE(rec) << rec.error().full();
  EXPECT_EQ(rec->peer_id, PeerId::from_public_key(key.public_key()));
  EXPECT_EQ(rec->seq, 42u);
  EXPECT_EQ(rec->addresses, list);

  // Sequence number 0 and an empty address list are valid values and must not be taken for missing
  // fields.
  auto empty = PeerRecord::open(PeerRecord::seal(key.public_key(), signer_of(key), 0, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->addresses.empty());
}

// Sealed by js-libp2p 2.x (@libp2p/peer-record RecordEnvelope.seal) for the Ed25519 key of
// seed 32 x 0x09: seq 7, one address /ip4/127.0.0.1/tcp/4001.
constexpr std::string_view kJsSealedRecordHex =
    "0a2408011220fd1724385aa0c75b64fb78cd602fa1d991fdebf76b13c58ed702eac835e9f618120203011a360a260024080112"
    "20fd1724385aa0c75b64fb78cd602fa1d991fdebf76b13c58ed702eac835e9f61810071a0a0a08047f000001060fa12a4086fe"
    "7db2762f8cadf59ea86fdaca496a0288c899276926ffb499c1e44970347f0f736193768ebfaf75340695c7d199feb546c47839"
    "a0c6a0f0d3200fdcf03d0d";

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Reads two digits at a time. std::stoi throws when a pair does not start with a hex digit, and
  // a lone last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(PeerRecord, JsSealedRecordOpensAndOurDefaultSealIsTheSameBytes) {
  auto key = Ed25519Keypair::from_seed(Bytes(32, 9));
  const Bytes js = from_hex(kJsSealedRecordHex);
  auto rec = PeerRecord::open(js);
  ASSERT_TRUE(rec) << rec.error().full();
  EXPECT_EQ(rec->peer_id.to_string(), "12D3KooWSrKnMZUcSxK8G7wmBbXdU8nFEfWGhLu6H8xjn8LmCSJb");
  EXPECT_EQ(rec->peer_id, PeerId::from_public_key(key.public_key()));
  EXPECT_EQ(rec->seq, 7u);
  EXPECT_EQ(rec->addresses, addrs({"/ip4/127.0.0.1/tcp/4001"}));
  // Ed25519 signatures are deterministic, so the same record sealed here matches byte for byte.
  EXPECT_EQ(to_hex(PeerRecord::seal(key.public_key(), signer_of(key), 7, addrs({"/ip4/127.0.0.1/tcp/4001"}))),
            kJsSealedRecordHex);
}

// Every form is written with its own payload type under its own domain, and read back.
TEST(PeerRecord, EachEnvelopeFormSealsUnderItsOwnDomainAndOpens) {
  struct Case {
    PeerRecordForm form;
    Bytes payload_type;
    std::string_view domain;
  };
  // The first two types spell the same number, 0x0301 = 769, as two big-endian bytes and as a
  // varint: 769 = 6 * 128 + 1, giving 0x81 0x06. They share a domain, so the payload type alone
  // tells them apart.
  const Case cases[] = {
      {PeerRecordForm::multicodec_bytes, Bytes{0x03, 0x01}, "libp2p-peer-record"},
      {PeerRecordForm::multicodec_varint, Bytes{0x81, 0x06}, "libp2p-peer-record"},
      {PeerRecordForm::routing_state, to_bytes("/libp2p/routing-state-record"), "libp2p-routing-state"},
  };
  auto key = Ed25519Keypair::generate();
  const auto list = addrs({"/ip4/10.0.0.1/tcp/4001"});
  for (const auto& c : cases) {
    SCOPED_TRACE(peer_record_form_name(c.form));
    const Bytes sealed = PeerRecord::seal(key.public_key(), signer_of(key), 9, list, c.form);
    auto env = SignedEnvelope::decode(sealed);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->payload_type, c.payload_type);
    EXPECT_TRUE(env->open(c.domain)) << "not signed under " << c.domain;
    // Unlike the check above, this call is not told the domain, so the reader has to settle on the
    // right one itself.
    auto rec = PeerRecord::open(sealed);
    ASSERT_TRUE(rec) << rec.error().full();
    EXPECT_EQ(rec->seq, 9u);
    EXPECT_EQ(rec->addresses, list);
  }
}

// Each case builds an envelope that a careless reader might accept.
TEST(PeerRecord, ForgeriesAndMalformedInputAreRefused) {
  auto alice = Ed25519Keypair::from_seed(Bytes(32, 1));
  auto mallory = Ed25519Keypair::from_seed(Bytes(32, 2));
  auto list = addrs({"/ip4/127.0.0.1/tcp/9"});
  // Names alice as its subject whoever signs it, which lets the cases below pair it with the wrong
  // key.
  PeerRecord alice_rec{PeerId::from_public_key(alice.public_key()), 1, list};

  // Builds the envelope directly rather than through PeerRecord::seal, so that signer, record,
  // domain and payload type can be combined in ways that do not belong together.
  auto sealed_by = [&](const Ed25519Keypair& k, const PeerRecord& r, std::string_view domain, Bytes type) {
    return SignedEnvelope::seal(k.public_key(), signer_of(k), domain, std::move(type), r.encode());
  };

  struct Case {
    const char* name;
    std::function<Bytes()> make;
    Errc code;
  };
  // One case expects peer_id_mismatch: there the signature itself is valid and only the named peer
  // is wrong. The others fail as invalid_input.
  const Case cases[] = {
      {"flipped signature bit",
       [&] {
         auto e = sealed_by(alice, alice_rec, kPeerRecordDomain, record_type());
         // Flipping one bit keeps the signature's length, so the envelope still decodes and the
         // failure has to come from verification.
         e.signature[5] ^= 0x01;
         return e.encode();
       },
       Errc::invalid_input},
      {"payload changed after signing",
       [&] {
         auto e = sealed_by(alice, alice_rec, kPeerRecordDomain, record_type());
         PeerRecord other = alice_rec;
         other.addresses = addrs({"/ip4/6.6.6.6/tcp/666"});
         // The new payload is a well-formed record for the same peer, so only the signature, made
         // over the old payload, can give it away.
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
      {"rust payload type signed under the peer-record domain",
       [&] {
         // Type and domain are each valid alone, but not as a pair. The signature matches the
         // domain used here, so the reader must tie the domain to the payload type to refuse it.
         return sealed_by(alice, alice_rec, kPeerRecordDomain, to_bytes(kRoutingStatePayloadType)).encode();
       },
       Errc::invalid_input},
      {"varint payload type signed under the routing-state domain",
       [&] { return sealed_by(alice, alice_rec, kRoutingStateDomain, Bytes{0x81, 0x06}).encode(); },
       Errc::invalid_input},
      {"foreign payload type", [&] { return sealed_by(alice, alice_rec, kPeerRecordDomain, Bytes{0x01}).encode(); },
       Errc::invalid_input},
      {"not protobuf", [] { return Bytes{0xff, 0xff, 0xff}; }, Errc::invalid_input},
      {"empty input", [] { return Bytes{}; }, Errc::invalid_input},
      {"truncated envelope",
       [&] {
         auto b = sealed_by(alice, alice_rec, kPeerRecordDomain, record_type()).encode();
         // An Ed25519 signature alone takes 64 bytes, so the subtraction cannot wrap around.
         b.resize(b.size() - 10);
         return b;
       },
       Errc::invalid_input},
      {"oversized input", [] { return Bytes(kMaxEnvelopeSize + 1, 0); }, Errc::invalid_input},
      {"record with a bad address",
       [&] {
         Bytes rec = alice_rec.encode();
         // Protobuf lets a repeated field be appended at the end: 0x1a is field 3 with a length, 4
         // bytes long, holding field 1 with 2 bytes. The record is signed after the change, so the
         // signature holds and the address itself must be refused.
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
  // One address over the limit. The copies are identical, so the limit counts entries, not
  // distinct addresses.
  std::vector<Multiaddr> many(kMaxPeerRecordAddresses + 1, *Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
  auto r = PeerRecord::open(PeerRecord::seal(key.public_key(), signer_of(key), 1, many));
  ASSERT_FALSE(r);
  // Checks the message as well, so that an envelope refused for some other reason does not pass
  // for this one.
  EXPECT_NE(r.error().full().find("too many addresses"), std::string::npos);
}

}  // namespace
}  // namespace libp2p
