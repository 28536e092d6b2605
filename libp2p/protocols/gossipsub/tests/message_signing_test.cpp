/*
 * Checks signing and strict validation by running build_signed_message, signed_bytes and
 * validate_message with keys made from fixed seeds. One test encodes the signed bytes by hand, so
 * a wrong tag, order or prefix cannot hide behind an encoder that agrees with itself. The refusal
 * test starts from one valid message and spoils a copy in one way at a time. The others cover the
 * message id, an inlined key and a signer that fails.
 */
#include "libp2p/protocols/gossipsub/message_signing.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "libp2p/core/varint.hpp"
#include "libp2p/crypto/ed25519.hpp"

namespace libp2p::gossipsub {
namespace {

crypto::Ed25519Keypair signing_keypair(uint8_t n) {
  // An Ed25519 seed is 32 bytes, so the number fills them all: the same number gives the same peer
  // on each run, a different one another peer.
  Bytes seed(32, n);
  return crypto::Ed25519Keypair::from_seed(seed);
}

// Length-delimited protobuf field: tag, varint length, bytes. A one-byte tag is enough for field
// numbers up to 15; topic, field 4, gives 4 << 3 | 2 = 0x22.
void append_field(Bytes& out, uint8_t tag, BytesView value) {
  out.push_back(tag);
  varint::append(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

TEST(MessageSigning, SignsTheHandEncodedMessageWithPrefix) {
  auto kp = signing_keypair(1);
  auto author = MessageAuthor::from_ed25519(kp);
  auto m = build_signed_message(author, "news", to_bytes("hello"), 0x0102030405060708ull);
  ASSERT_TRUE(m);

  // from(1) data(2) seqno(3) topic(4), in field order, no signature or key.
  Bytes expected(kSignaturePrefix.begin(), kSignaturePrefix.end());
  append_field(expected, 0x0a, author.peer_id.bytes());
  append_field(expected, 0x12, as_bytes("hello"));
  // The sequence number is signed as eight bytes, highest first, so 0x0102030405060708 becomes 1
  // to 8.
  const uint8_t seq[] = {1, 2, 3, 4, 5, 6, 7, 8};
  append_field(expected, 0x1a, seq);
  append_field(expected, 0x22, as_bytes("news"));
  EXPECT_EQ(signed_bytes(*m), expected);
  EXPECT_TRUE(crypto::ed25519_verify(kp.public_bytes(), expected, as_bytes(m->signature())));
  // An Ed25519 peer id carries its key, so none is inlined.
  EXPECT_FALSE(m->has_key());

  auto v = validate_message(*m);
  ASSERT_TRUE(v) << v.error().full();
  EXPECT_EQ(v->source, author.peer_id);
  EXPECT_EQ(v->sequence_number, 0x0102030405060708ull);
  EXPECT_EQ(v->topic, "news");
  EXPECT_EQ(v->data, to_bytes("hello"));
}

TEST(MessageSigning, MessageIdIsBase58AuthorAndDecimalSeqno) {
  auto author = MessageAuthor::from_ed25519(signing_keypair(2));
  EXPECT_EQ(message_id(author.peer_id, 1234), author.peer_id.to_string() + "1234");
  // The largest 64-bit value; a conversion through a signed type would print -1 here.
  EXPECT_EQ(message_id(author.peer_id, 0xffffffffffffffffull), author.peer_id.to_string() + "18446744073709551615");
}

TEST(MessageSigning, StrictValidationRefusesEveryIncompleteOrForgedMessage) {
  auto author = MessageAuthor::from_ed25519(signing_keypair(3));
  auto other = MessageAuthor::from_ed25519(signing_keypair(4));
  auto good = build_signed_message(author, "t", to_bytes("payload"), 7);
  ASSERT_TRUE(good);

  struct Case {
    const char* name;
    std::function<void(pb::Message&)> tamper;
  } cases[] = {
      {"no signature", [](pb::Message& m) { m.clear_signature(); }},
      {"no author", [](pb::Message& m) { m.clear_from(); }},
      {"garbage author", [](pb::Message& m) { m.set_from("\x01\x02\x03"); }},
      {"no seqno", [](pb::Message& m) { m.clear_seqno(); }},
      {"short seqno", [](pb::Message& m) { m.set_seqno(std::string(7, '\0')); }},
      {"long seqno", [](pb::Message& m) { m.set_seqno(std::string(9, '\0')); }},
      {"no topic", [](pb::Message& m) { m.clear_topic(); }},
      {"data changed", [](pb::Message& m) { m.set_data("payloaD"); }},
      {"topic changed", [](pb::Message& m) { m.set_topic("u"); }},
      {"seqno changed", [](pb::Message& m) { m.set_seqno(std::string(8, '\x01')); }},
      {"author swapped", [&](pb::Message& m) {
         // A well-formed id of a real key, but the signature was made with author's key and does
         // not verify under this one.
         m.set_from(std::string(other.peer_id.bytes().begin(), other.peer_id.bytes().end()));
       }},
      {"key of another peer", [&](pb::Message& m) {
         // The key is outside the signed bytes, so author's signature still fits; the refusal has
         // to come from the key not matching the sender's id.
         auto k = other.public_key.encode();
         m.set_key(std::string(k.begin(), k.end()));
       }},
      {"undecodable key", [](pb::Message& m) { m.set_key("\xff\xff"); }},
      {"signature truncated", [](pb::Message& m) { m.set_signature(m.signature().substr(1)); }},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh copy, or the damage of an earlier one would make the later ones fail
    // by itself.
    pb::Message m = *good;
    c.tamper(m);
    EXPECT_FALSE(validate_message(m)) << c.name;
  }
}

TEST(MessageSigning, AcceptsAnInlinedKeyThatMatchesTheAuthor) {
  auto author = MessageAuthor::from_ed25519(signing_keypair(5));
  auto m = build_signed_message(author, "t", {}, 1);
  ASSERT_TRUE(m);
  auto k = author.public_key.encode();
  // Set after signing, which leaves the signature good because the signed bytes do not include the
  // key.
  m->set_key(std::string(k.begin(), k.end()));
  EXPECT_TRUE(validate_message(*m));
}

TEST(MessageSigning, SignerFailureIsReported) {
  auto author = MessageAuthor::from_ed25519(signing_keypair(6));
  author.sign = [](BytesView) -> Result<Bytes> { return fail(Errc::failed, "hsm offline"); };
  auto m = build_signed_message(author, "t", {}, 1);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "hsm offline");
}

}  // namespace
}  // namespace libp2p::gossipsub
