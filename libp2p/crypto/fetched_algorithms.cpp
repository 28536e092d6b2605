#include "libp2p/crypto/fetched_algorithms.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace libp2p::crypto {
namespace {

// Never freed: the process's cipher helpers and connections on threads still running at exit
// may be using them (reachable through this pointer, so leak checkers do not report them).
struct Algorithms {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_CIPHER* chacha20_poly1305 = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);

  Algorithms() {
    // Without these the default provider is missing: nothing secure can be done.
    if (!sha256 || !chacha20_poly1305) throw std::runtime_error("OpenSSL lacks SHA-256 or ChaCha20-Poly1305");
  }
};

const Algorithms& algorithms() {
  static const Algorithms* a = new Algorithms;
  return *a;
}

}  // namespace

const EVP_MD* sha256_algorithm() { return algorithms().sha256; }
const EVP_CIPHER* chacha20_poly1305_algorithm() { return algorithms().chacha20_poly1305; }

}  // namespace libp2p::crypto
