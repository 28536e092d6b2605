#pragma once
// BLAKE3 digests as this system names content: 32 bytes, written as 64 lower-case hex characters.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace vorsel::blake3 {

using Digest = std::array<uint8_t, BLAKE3_OUT_LEN>;

Digest digest(std::span<const uint8_t> data) noexcept;
std::string hex(const Digest& d);
inline std::string digest_hex(std::span<const uint8_t> data) { return hex(digest(data)); }
inline std::string digest_hex(std::string_view data) {
  return digest_hex(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Incremental hashing for data that arrives in pieces (a file read chunk by chunk).
class Hasher {
 public:
  Hasher() noexcept { blake3_hasher_init(&state_); }
  void update(std::span<const uint8_t> data) noexcept {
    blake3_hasher_update(&state_, data.data(), data.size());
  }
  Digest finalize() const noexcept;  // may be called more than once
  std::string finalize_hex() const { return hex(finalize()); }

 private:
  blake3_hasher state_;
};

}  // namespace vorsel::blake3
