/*
 * Checks the protobuf form of public and private keys and the verification of signatures for each
 * supported key type. The first tests decode known encodings, compare the bytes after re-encoding,
 * and feed in broken variants. The rest create keys with OpenSSL, sign with them and pass the
 * results to verify_signature, so the verifier is tested against an independent signer. The keys
 * in the Signatures fixture are made once and shared by its tests, which must leave them
 * unchanged.
 */
#include "libp2p/core/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/core/varint.hpp"
#include "test_util.hpp"

namespace libp2p {
namespace {
using test::from_hex;

// Protobuf encodings published with the peer-id format, as produced by other implementations.
constexpr const char* kEd25519Public = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* kEd25519Private =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b8"
    "71c3cacf6010f0e42d474fce27e";
constexpr const char* kSecp256k1Public = "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";
constexpr const char* kSecp256k1Private = "0802122053dadf1d5a164d6b4acdb15e24aa4c5b1d3461bdbd42abedb0a4404d56ced8fb";
constexpr const char* kEcdsaPublic =
    "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4bc"
    "901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62";

// The data sizes show the form each type uses: 32 raw bytes for Ed25519, a 33-byte compressed
// point for Secp256k1 and a 91-byte DER structure for ECDSA.
TEST(Keys, DecodesAndReencodesPublishedVectorsExactly) {
  struct Case {
    const char* hex;
    KeyType type;
    size_t data_size;
  } publics[] = {{kEd25519Public, KeyType::Ed25519, 32},
                 {kSecp256k1Public, KeyType::Secp256k1, 33},
                 {kEcdsaPublic, KeyType::ECDSA, 91}};
  for (const auto& c : publics) {
    auto k = PublicKey::decode(from_hex(c.hex));
    ASSERT_TRUE(k) << c.hex << ": " << k.error().full();
    EXPECT_EQ(k->type, c.type);
    EXPECT_EQ(k->data.size(), c.data_size);
    // The bytes must match exactly, because peer ids are derived from this encoding; another valid
    // protobuf form would give another id.
    EXPECT_EQ(to_hex(k->encode()), c.hex);
  }
  for (const char* hex : {kEd25519Private, kSecp256k1Private}) {
    auto k = PrivateKey::decode(from_hex(hex));
    ASSERT_TRUE(k) << hex;
    EXPECT_EQ(to_hex(k->encode()), hex);
  }
}

TEST(Keys, RefusesMalformedEncodings) {
  const Bytes good = from_hex(kEd25519Public);
  // Copies the valid encoding and applies one edit, so each case built this way differs from good
  // input in a single place.
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // Key type 0 is RSA, which has no fixed data size. The length is true and the bytes are present,
  // so the size limit is what must refuse this key.
  Bytes huge{0x08, 0x00, 0x12};
  varint::append(huge, kMaxKeyDataSize + 1);
  huge.resize(huge.size() + kMaxKeyDataSize + 1);
  Bytes huge_len{0x08, 0x00, 0x12};
  varint::append(huge_len, uint64_t{1} << 40);  // claims far more than it has

  // In these bytes 08 opens the type field and 12 the data field, so "0801" is a type without
  // data. The non-minimal case writes length 0 as 80 00 where a single 00 would do.
  struct Case {
    const char* what;
    Bytes bytes;
    Errc code;
  } cases[] = {
      {"empty", {}, Errc::invalid_input},
      {"type only", from_hex("0801"), Errc::invalid_input},
      {"data only", Bytes(good.begin() + 2, good.end()), Errc::invalid_input},
      {"unknown key type", with([](Bytes& b) { b[1] = 0x04; }), Errc::unsupported},
      {"huge key type", from_hex("08ffffffff0f1201aa"), Errc::unsupported},
      {"trailing garbage", with([](Bytes& b) { b.push_back(0x00); }), Errc::invalid_input},
      {"unknown field", with([](Bytes& b) { b.insert(b.end(), {0x18, 0x01}); }), Errc::invalid_input},
      {"repeated type", with([](Bytes& b) { b.insert(b.end(), {0x08, 0x01}); }), Errc::invalid_input},
      {"repeated data", with([](Bytes& b) { b.insert(b.end(), {0x12, 0x00}); }), Errc::invalid_input},
      {"truncated data", with([](Bytes& b) { b.pop_back(); }), Errc::invalid_input},
      {"truncated type varint", from_hex("0880"), Errc::invalid_input},
      {"non-minimal length", from_hex("0801128000"), Errc::invalid_input},
      {"wrong Ed25519 size", from_hex("08011201aa"), Errc::invalid_input},
      {"wrong Secp256k1 size", from_hex("08021201aa"), Errc::invalid_input},
      {"empty RSA data", from_hex("08001200"), Errc::invalid_input},
      {"data above the limit", huge, Errc::invalid_input},
      {"length beyond the input", huge_len, Errc::invalid_input},
  };
  for (const auto& c : cases) {
    auto k = PublicKey::decode(c.bytes);
    ASSERT_FALSE(k) << c.what;
    // The code matters as well: a key type that is not known gives unsupported, while broken bytes
    // give invalid_input.
    EXPECT_EQ(k.error().code(), c.code) << c.what << ": " << k.error().message();
  }
  EXPECT_FALSE(PrivateKey::decode(from_hex(kEd25519Public)));  // 32 bytes is not a private key
  EXPECT_FALSE(PrivateKey::decode(with([](Bytes& b) { b.push_back(0x00); })));
}

TEST(Keys, FieldOrderDoesNotMatterOnInput) {
  // Data before type is valid protobuf; encoding puts it back in order.
  const Bytes good = from_hex(kEd25519Public);
  // The type field takes the first two bytes; this keeps what follows and puts the type at the
  // end.
  Bytes swapped(good.begin() + 2, good.end());
  swapped.insert(swapped.end(), {0x08, 0x01});
  auto k = PublicKey::decode(swapped);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->encode(), good);
}

// OpenSSL signers for the key types the stack only verifies.
struct PkeyFree {
  // OpenSSL releases keys through its own function, so unique_ptr needs this deleter. It makes a
  // Signer movable but not copyable.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Signs in two calls: the first, with no buffer, asks for the largest size, and the second writes
// the signature. A null digest is passed for Ed25519, which does its own hashing.
Bytes openssl_sign(EVP_PKEY* key, const EVP_MD* md, BytesView msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
  // The second call sets the real length. DER-coded ECDSA signatures vary by a few bytes, so the
  // buffer may be longer than needed.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Returns the key as DER SubjectPublicKeyInfo. With a null pointer going in, i2d_PUBKEY allocates
// the buffer itself, so it has to be released with OPENSSL_free after the copy.
Bytes pkix(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Keeps an OpenSSL key together with the same public key in this library's form, so a test can
// sign with one and verify with the other.
struct Signer {
  std::string name;
  Pkey key;
  PublicKey pub;
  Bytes sign(BytesView msg) const {
    return openssl_sign(key.get(), pub.type == KeyType::Ed25519 ? nullptr : EVP_sha256(), msg);
  }
};

Signer rsa_signer(unsigned bits) {
  // The function is variadic and reads the RSA size as a size_t; without the cast an unsigned int
  // would be passed.
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  // Taken before the key is moved into the Signer below.
  Bytes der = pkix(k.get());
  return Signer{"RSA-" + std::to_string(bits), std::move(k), PublicKey{KeyType::RSA, std::move(der)}};
}

// Makes a key on the named curve. Secp256k1 is a key type of its own that holds a bare point;
// other curves become ECDSA keys in DER form.
Signer ec_signer(const char* curve) {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (std::string_view(curve) != "secp256k1") {
    Bytes der = pkix(k.get());
    return Signer{curve, std::move(k), PublicKey{KeyType::ECDSA, std::move(der)}};
  }
  // Must be set before the point is read, or OpenSSL returns the 65-byte uncompressed form.
  EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
  // Large enough for either point form; the resize below cuts it to the length written, 33 bytes
  // when compressed.
  Bytes point(65);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len), 1);
  point.resize(len);
  return Signer{curve, std::move(k), PublicKey{KeyType::Secp256k1, std::move(point)}};
}

Signer ed25519_signer() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Bytes raw(32);
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(k.get(), raw.data(), &len);
  return Signer{"Ed25519", std::move(k), PublicKey{KeyType::Ed25519, std::move(raw)}};
}

// Making keys, RSA above all, is slow, so one set serves the whole suite. The order counts:
// RefusesUnusableKeys takes the secp256k1 key at index 1 and the P-256 key at index 2.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signers_ = new std::vector<Signer>();
    signers_->push_back(ed25519_signer());
    signers_->push_back(ec_signer("secp256k1"));
    signers_->push_back(ec_signer("P-256"));
    signers_->push_back(rsa_signer(2048));
  }
  static void TearDownTestSuite() {
    // Frees the keys while the tests are still running, ahead of OpenSSL's cleanup at exit.
    delete signers_;
    signers_ = nullptr;
  }
  static std::vector<Signer>* signers_;
};
std::vector<Signer>* Signatures::signers_ = nullptr;

// For each key type a true signature must pass, and a changed message, a changed, shortened or
// empty signature, or a different key must fail.
TEST_F(Signatures, GoodTamperedAndWrongKeyForEveryType) {
  const Bytes msg = to_bytes("noise-libp2p-static-key:payload");
  for (size_t i = 0; i < signers_->size(); ++i) {
    const Signer& s = (*signers_)[i];
    SCOPED_TRACE(s.name);
    ASSERT_EQ(PublicKey::decode(s.pub.encode()).value(), s.pub);  // survives the wire form
    const Bytes sig = s.sign(msg);
    EXPECT_TRUE(verify_signature(s.pub, msg, sig));

    Bytes other_msg = msg;
    // A single changed bit in the message is enough to void the signature.
    other_msg.back() ^= 1;
    EXPECT_FALSE(verify_signature(s.pub, other_msg, sig));
    Bytes bad_sig = sig;
    bad_sig[bad_sig.size() / 2] ^= 0x40;
    EXPECT_FALSE(verify_signature(s.pub, msg, bad_sig));
    EXPECT_FALSE(verify_signature(s.pub, msg, BytesView(sig).first(sig.size() - 1)));
    EXPECT_FALSE(verify_signature(s.pub, msg, {}));

    // Takes the next signer and wraps at the end, so RSA is paired with the Ed25519 key. Each
    // pairing puts bytes under a type they do not fit.
    const Signer& other = (*signers_)[(i + 1) % signers_->size()];
    PublicKey wrong = other.pub;
    wrong.type = s.pub.type;  // another key's bytes under this type
    EXPECT_FALSE(verify_signature(wrong, msg, sig));
  }
}

// The signatures come from the matching private keys, so the refusals must stem from the public
// key given to the verifier.
TEST_F(Signatures, RefusesUnusableKeys) {
  const Bytes msg = to_bytes("m");
  const Signer& secp = (*signers_)[1];
  const Signer& p256 = (*signers_)[2];

  // An RSA key below 2048 bits is refused even with a valid signature.
  Signer weak = rsa_signer(1024);
  EXPECT_FALSE(verify_signature(weak.pub, msg, weak.sign(msg)));

  // ECDSA on another curve than P-256.
  Signer p384 = ec_signer("P-384");
  EXPECT_FALSE(verify_signature(p384.pub, msg, p384.sign(msg)));

  // A PKIX key with trailing bytes, or of the wrong algorithm for its type.
  PublicKey trailing = p256.pub;
  trailing.data.push_back(0);
  EXPECT_FALSE(verify_signature(trailing, msg, p256.sign(msg)));
  // The key bytes are a sound P-256 structure; just the label says RSA, and the two must agree.
  EXPECT_FALSE(verify_signature(PublicKey{KeyType::RSA, p256.pub.data}, msg, p256.sign(msg)));

  // A secp256k1 point that is not on the curve, and the uncompressed form.
  PublicKey off_curve = secp.pub;
  off_curve.data.back() ^= 1;
  off_curve.data[5] ^= 0x55;
  EXPECT_FALSE(verify_signature(off_curve, msg, secp.sign(msg)));
  EXPECT_FALSE(verify_signature(PublicKey{KeyType::Secp256k1, {}}, msg, secp.sign(msg)));

  // Garbage key bytes of every type.
  for (KeyType t : {KeyType::RSA, KeyType::Ed25519, KeyType::Secp256k1, KeyType::ECDSA})
    EXPECT_FALSE(verify_signature(PublicKey{t, Bytes(33, 0xab)}, msg, Bytes(64, 0)));
}

TEST_F(Signatures, AgreesWithOurEd25519Signer) {
  // A fixed seed gives the same key on each run. Signing here uses the library's own code instead
  // of OpenSSL.
  auto kp = crypto::Ed25519Keypair::from_seed(Bytes(32, 0x33));
  const Bytes msg = to_bytes("hello");
  auto sig = kp.sign(msg);
  EXPECT_TRUE(verify_signature(kp.public_key(), msg, sig));
}

}  // namespace
}  // namespace libp2p
