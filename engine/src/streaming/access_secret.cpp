#include "engine/src/streaming/access_secret.hpp"

#include <array>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace vorsel::streaming {

const std::string& process_access_secret() {
  static const std::string secret = [] {
    std::array<unsigned char, 16> bytes{};
    // Without randomness the server could not be told apart from any page's guess.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
      text += kHex[b >> 4];
      text += kHex[b & 0xf];
    }
    return text;
  }();
  return secret;
}

bool secret_matches(std::string_view given, std::string_view secret) {
  // The length is no secret; the bytes are compared in full either way.
  if (given.size() != secret.size()) return false;
  return CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string secret_prefix(std::string_view secret) { return "/s/" + std::string(secret); }

std::string stream_url(std::uint16_t port, std::string_view file_id) {
  return "http://127.0.0.1:" + std::to_string(port) + secret_prefix(process_access_secret()) + "/stream/" +
         std::string(file_id);
}

}  // namespace vorsel::streaming
