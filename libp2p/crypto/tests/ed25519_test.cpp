/*
 * Checks Ed25519 signing against fixed vectors, then what verification and key loading refuse:
 * altered messages and signatures, foreign keys, wrong sizes, and private keys whose halves
 * disagree. The vector and round-trip tests use fixed seeds and so repeat exactly, while the
 * others draw fresh keys. hex and bytes_of turn literals and arrays into Bytes, so that whole
 * values can be compared.
 */
#include "libp2p/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace libp2p::crypto {
namespace {

// Takes two digits at a time, so "72" becomes the single byte 0x72; an odd last digit is dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

template <size_t N>
Bytes bytes_of(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto kp = Ed25519Keypair::from_seed(hex(c.seed));
    EXPECT_EQ(bytes_of(kp.public_bytes()), hex(c.pub));
    EXPECT_EQ(bytes_of(kp.seed()), hex(c.seed));
    const Bytes msg = hex(c.msg);
    EXPECT_EQ(bytes_of(kp.sign(msg)), hex(c.sig));  // Ed25519 signatures are deterministic
    // Verified from the vector's own bytes rather than the computed ones, so signing and verifying
    // are tested independently.
    EXPECT_TRUE(ed25519_verify(hex(c.pub), msg, hex(c.sig)));
  }
}

TEST(Ed25519, VerifyRefusesTamperingAndBadSizes) {
  auto kp = Ed25519Keypair::generate();
  const Bytes msg = to_bytes("message");
  const Bytes pub = bytes_of(kp.public_bytes());
  const Bytes sig = bytes_of(kp.sign(msg));
  EXPECT_TRUE(ed25519_verify(pub, msg, sig));

  Bytes m2 = msg;
  m2[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, m2, sig));
  // A signature is two 32-byte halves, R and then S; these indexes hit the first and last byte of
  // each.
  for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    Bytes s2 = sig;
    s2[i] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(pub, msg, s2)) << i;
  }
  // A genuine signature must not pass under somebody else's key.
  EXPECT_FALSE(ed25519_verify(bytes_of(Ed25519Keypair::generate().public_bytes()), msg, sig));
  EXPECT_FALSE(ed25519_verify(BytesView(pub).first(31), msg, sig));
  EXPECT_FALSE(ed25519_verify(pub, msg, BytesView(sig).first(63)));
  // The first 64 bytes are still a valid signature, so this shows that trailing data is refused
  // and not ignored.
  Bytes long_sig = sig;
  long_sig.push_back(0);
  EXPECT_FALSE(ed25519_verify(pub, msg, long_sig));
}

TEST(Ed25519, PrivateKeyRoundTripAndRefusals) {
  auto kp = Ed25519Keypair::from_seed(Bytes(32, 0x11));
  const PrivateKey sk = kp.private_key();
  ASSERT_EQ(sk.data.size(), 64u);
  EXPECT_EQ(Bytes(sk.data.begin() + 32, sk.data.end()), bytes_of(kp.public_bytes()));

  // Goes through the encoded form as well, so the round trip covers what would be stored and read
  // back.
  auto decoded = PrivateKey::decode(sk.encode());
  ASSERT_TRUE(decoded);
  auto back = Ed25519Keypair::from_private_key(*decoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), kp.public_key());
  EXPECT_EQ(back->seed(), kp.seed());

  PrivateKey mismatched = sk;
  // Index 40 is byte 8 of the public half, which starts at 32; the seed is untouched and still
  // derives the old public key.
  mismatched.data[40] ^= 1;  // public half no longer matches the seed
  EXPECT_EQ(Ed25519Keypair::from_private_key(mismatched).error().code(), Errc::invalid_input);
  // The type is checked before the size, so a 32-byte key of another type gives unsupported and
  // not invalid_input.
  EXPECT_EQ(Ed25519Keypair::from_private_key(PrivateKey{KeyType::Secp256k1, Bytes(32, 1)}).error().code(),
            Errc::unsupported);
  // A bare 32-byte seed is not accepted as a private key: the public half must be there too.
  EXPECT_FALSE(Ed25519Keypair::from_private_key(PrivateKey{KeyType::Ed25519, Bytes(32, 1)}));
  EXPECT_THROW(Ed25519Keypair::from_seed(Bytes(31, 0)), std::invalid_argument);
}

TEST(Ed25519, GenerateAndRandomBytesDiffer) {
  // Two equal 32-byte draws have a chance of about 1 in 2^256, so a failure means the source
  // repeats itself.
  EXPECT_NE(Ed25519Keypair::generate().seed(), Ed25519Keypair::generate().seed());
  Bytes a(32), b(32);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  random_bytes({});  // nothing to fill is fine
}

}  // namespace
}  // namespace libp2p::crypto
