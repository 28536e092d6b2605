// verify_signature (declared in keys.hpp): one OpenSSL EVP path for every key type.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "libp2p/core/keys.hpp"

namespace libp2p {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

// md is null for Ed25519, which hashes internally.
bool verify_with(EVP_PKEY* key, const EVP_MD* md, BytesView msg, BytesView sig) {
  // A fresh context per call, freed on every return path.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  // One-shot call, which Ed25519 requires because it has no incremental update. The result is 1
  // for a match, 0 for a mismatch and may be negative on error, so it is compared with 1 rather
  // than tested for truth.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// A PKIX SubjectPublicKeyInfo that must fill `der` exactly.
Pkey parse_pkix(BytesView der, const char* algorithm) {
  // d2i_PUBKEY moves p past what it consumed; comparing it with the end refuses trailing bytes.
  const unsigned char* p = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != der.data() + der.size()) return nullptr;
  if (!EVP_PKEY_is_a(key.get(), algorithm)) return nullptr;
  return key;
}

// The key data is a bare compressed point, not a PKIX structure, so the key is assembled from a
// curve name and the point.
Pkey secp256k1_key(BytesView compressed) {
  if (compressed.size() != kSecp256k1PublicSize) return nullptr;
  Pkey result;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  OSSL_PARAM* params = nullptr;
  // Each step runs only if the ones before it succeeded; params is set midway and stays null on an
  // earlier failure.
  if (bld && ctx &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, compressed.data(), compressed.size()) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY* raw = nullptr;
    // Ownership passes to result on success; otherwise result stays null, which callers read as
    // failure.
    if (EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1) result.reset(raw);
  }
  // These free functions accept null, so one cleanup serves every outcome.
  OSSL_PARAM_free(params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_BLD_free(bld);
  return result;
}

// parse_pkix() with "EC" accepts other curves too, so the curve is checked here. OpenSSL's name
// for P-256 is prime256v1.
bool is_p256(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

// Bad keys, bad signatures and OpenSSL errors all give false; the caller cannot tell them apart.
bool verify_signature(const PublicKey& key, BytesView msg, BytesView sig) {
  switch (key.type) {
    case KeyType::Ed25519: {
      if (key.data.size() != kEd25519PublicSize) return false;
      Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data.data(), key.data.size()));
      return pk && verify_with(pk.get(), nullptr, msg, sig);
    }
    case KeyType::Secp256k1: {
      Pkey pk = secp256k1_key(key.data);
      return pk && verify_with(pk.get(), EVP_sha256(), msg, sig);
    }
    case KeyType::ECDSA: {
      Pkey pk = parse_pkix(key.data, "EC");
      return pk && is_p256(pk.get()) && verify_with(pk.get(), EVP_sha256(), msg, sig);
    }
    case KeyType::RSA: {
      Pkey pk = parse_pkix(key.data, "RSA");
      if (!pk) return false;
      const int bits = EVP_PKEY_get_bits(pk.get());
      // Limits the modulus before verification, since weak keys prove little and huge ones make
      // the check slow.
      if (bits < static_cast<int>(kMinRsaBits) || bits > static_cast<int>(kMaxRsaBits)) return false;
      return verify_with(pk.get(), EVP_sha256(), msg, sig);
    }
  }
  // Reached when the type holds a value outside the cases above.
  return false;
}

}  // namespace libp2p
