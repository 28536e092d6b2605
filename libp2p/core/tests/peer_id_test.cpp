/*
 * Checks how peer ids are built from public keys, read back from text or raw multihash bytes, and
 * compared. Some tests go from key to id to text and back, then recover or match the key; others
 * start from fixed strings, so a change of encoding fails even if reading and writing still agree
 * with each other. A key whose encoding takes at most 42 bytes sits whole inside the id and can be
 * extracted, while a longer one leaves a SHA-256 digest that can be matched against a key but not
 * turned back into one.
 */
#include "libp2p/core/peer_id.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "libp2p/crypto/ed25519.hpp"
#include "test_util.hpp"

namespace libp2p {
namespace {
using test::from_hex;

TEST(PeerId, Ed25519SeedsGiveKnownIds) {
  struct Case {
    uint8_t seed_byte;
    const char* id;
  } cases[] = {{0x11, "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz"},
               {0x22, "12D3KooWLdJAwPtyQ5RFnr9wGXsQzpf3P2SeqFbYkqbfVehLu4Ns"}};
  for (const auto& c : cases) {
    // The seed is one byte repeated 32 times, so the key pair, and with it the id text, is the
    // same on every run.
    auto kp = crypto::Ed25519Keypair::from_seed(Bytes(32, c.seed_byte));
    const PeerId id = PeerId::from_public_key(kp.public_key());
    EXPECT_EQ(id.to_string(), c.id);
    // Two header bytes, 0x00 for identity and 0x24 for the length 36, come before the key: 2 + 36
    // = 38.
    EXPECT_EQ(id.bytes().size(), 38u);  // identity multihash of the 36-byte key
    auto parsed = PeerId::from_string(c.id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, id);
    EXPECT_EQ(parsed->extract_public_key(), kp.public_key());
    EXPECT_TRUE(parsed->matches(kp.public_key()));
    EXPECT_FALSE(parsed->matches(crypto::Ed25519Keypair::from_seed(Bytes(32, 0x99)).public_key()));
  }
}

TEST(PeerId, ParsesIdsOfOtherKeyTypesAndForms) {
  // RSA ids hash the key; the CID names the same multihash.
  auto rsa = PeerId::from_string("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(rsa);
  // 0x12 names sha2-256 and 0x20 is the digest length, 32. The rest is the digest, so there is no
  // key to extract.
  EXPECT_EQ(to_hex(rsa->bytes()), "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9");
  EXPECT_FALSE(rsa->extract_public_key());
  auto cid = PeerId::from_string("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error().full();
  // Both spellings must compare equal, or one peer would look like two depending on the text it
  // was given in.
  EXPECT_EQ(*cid, *rsa);
  EXPECT_EQ(rsa->to_cid_string(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");

  // Ed25519 id as a CID round trips to the base58 form.
  auto ed = PeerId::from_string("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  auto ed_cid = PeerId::from_string(ed->to_cid_string());
  ASSERT_TRUE(ed_cid);
  EXPECT_EQ(ed_cid->to_string(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");

  // Secp256k1: the compressed generator point inlines as "16Uiu2...".
  const PublicKey secp{KeyType::Secp256k1,
                       from_hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
  // The 33 key bytes encode to 37 with their headers, below the limit of 42, so the key is inlined
  // and can be extracted again.
  const PeerId sid = PeerId::from_public_key(secp);
  EXPECT_TRUE(sid.to_string().starts_with("16Uiu2")) << sid.to_string();
  auto sparsed = PeerId::from_string(sid.to_string());
  ASSERT_TRUE(sparsed);
  EXPECT_EQ(sparsed->extract_public_key(), secp);
}

TEST(PeerId, LargeKeysAreHashed) {
  const PublicKey big{KeyType::RSA, Bytes(300, 0x5a)};
  const PeerId id = PeerId::from_public_key(big);
  EXPECT_EQ(id.bytes().size(), 34u);
  EXPECT_EQ(id.bytes()[0], 0x12);
  EXPECT_TRUE(id.to_string().starts_with("Qm"));
  EXPECT_TRUE(id.matches(big));
  EXPECT_FALSE(id.extract_public_key());

  // 42 encoded bytes is the last size that is inlined.
  const PublicKey edge{KeyType::ECDSA, Bytes(38, 1)};
  // Guards the premise of the next checks: 38 key bytes plus 4 header bytes make 42. If the
  // encoding changed size, the two keys would no longer sit on either side of the limit.
  ASSERT_EQ(edge.encode().size(), 42u);
  EXPECT_EQ(PeerId::from_public_key(edge).bytes()[0], 0x00);
  const PublicKey over{KeyType::ECDSA, Bytes(39, 1)};
  EXPECT_EQ(PeerId::from_public_key(over).bytes()[0], 0x12);
}

TEST(PeerId, RefusesInvalidInput) {
  const char* texts[] = {
      "",
      "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jx",   // one character short
      "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxzz", // one too many
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",         // sha2-256 digest too short
      "Qm0yQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",        // '0' is not base58
      "zQmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",       // multibase base58 is not a peer id form
      "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // dag-pb codec, not libp2p-key
      "bAFZBEIE5745RPV2M6TJYUUGYWY4D5EWRQGQQHFNF445HE3OMZPJBX5XQXE",  // upper case
      "b",
  };
  for (const char* t : texts) {
    auto r = PeerId::from_string(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().code(), Errc::invalid_input) << t;
  }
  // '1' is the base58 digit for a zero byte, so the alphabet is no reason to refuse this text; its
  // length or content has to be.
  EXPECT_FALSE(PeerId::from_string(std::string(200, '1')));

  const char* multihashes[] = {
      "",
      "00",                    // identity without a length
      "0000",                  // empty identity
      "1220aa",                // short sha2-256
      "1221" "0000000000000000000000000000000000000000000000000000000000000000" "00",
      "1320" "0000000000000000000000000000000000000000000000000000000000000000",  // sha2-512 code
      "0001aaff",              // trailing byte
      "002b" "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000",  // 43
  };
  // The declared length must match both the bytes present and the hash. 0001aaff declares one byte
  // and carries two; the 1221 row does carry its 33 bytes, but a sha2-256 digest has 32.
  for (const char* h : multihashes) EXPECT_FALSE(PeerId::from_bytes(from_hex(h))) << h;
}

TEST(PeerId, HashesAndOrdersByBytes) {
  auto a = PeerId::from_public_key(crypto::Ed25519Keypair::from_seed(Bytes(32, 1)).public_key());
  auto b = PeerId::from_public_key(crypto::Ed25519Keypair::from_seed(Bytes(32, 2)).public_key());
  std::unordered_set<PeerId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  // Compares the two orderings instead of expecting a to be smaller, since which of the keys sorts
  // first is incidental.
  EXPECT_EQ(a < b, a.bytes() < b.bytes());
}

}  // namespace
}  // namespace libp2p
