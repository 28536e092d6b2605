#pragma once
// Static-key signatures this process has verified lately. A node signs its Noise static key
// once and keeps that key for all its connections, so every handshake with the same peer
// carries the same (identity key, signature, static key); checking an Ed25519 signature
// costs more than all the rest of a handshake's key agreement, so a verified triple is
// remembered. Only successes are remembered, and only for byte-for-byte the same triple:
// the answer is always the one verifying again would give.

#include <array>
#include <mutex>

#include "libp2p/core/bytes.hpp"
#include "libp2p/security/noise/noise_crypto.hpp"

namespace libp2p::noise {

class VerifiedSignatures {
 public:
  static constexpr size_t kCapacity = 64;
  // Longer identity keys (RSA) are verified every time.
  static constexpr size_t kMaxKeyAndSignature = 256;

  static VerifiedSignatures& shared();

  bool contains(BytesView identity_key, BytesView signature, const Key& static_key);
  void add(BytesView identity_key, BytesView signature, const Key& static_key);

 private:
  struct Entry {
    Bytes identity_key, signature;
    Key static_key{};
  };

  std::mutex mu_;
  std::array<Entry, kCapacity> entries_;
  size_t next_ = 0;  // the oldest entry, replaced next
};

}  // namespace libp2p::noise
