#pragma once
// The Kademlia key space: every key (record key, provider key, peer id) is placed at the
// sha256 of its bytes, and closeness is the XOR of two such points read as a 256-bit number.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"

namespace libp2p::kad {

inline constexpr size_t kKeyBits = 256;
inline constexpr size_t kNumBuckets = kKeyBits;

using KeyHash = std::array<uint8_t, 32>;

class Distance {
 public:
  Distance() = default;
  explicit Distance(const KeyHash& bytes) : bytes_(bytes) {}

  const KeyHash& bytes() const noexcept { return bytes_; }
  bool is_zero() const noexcept;
  // floor(log2(distance)): the bucket a key at this distance belongs to; none for zero.
  std::optional<size_t> bucket_index() const noexcept;

  // Big-endian bytes compare as the numbers they encode.
  auto operator<=>(const Distance&) const = default;

 private:
  KeyHash bytes_{};
};

class KadKey {
 public:
  // Hashes arbitrary key bytes into the key space.
  static KadKey from_bytes(BytesView key);
  static KadKey from_peer(const PeerId& peer) { return from_bytes(peer.bytes()); }
  // A point given directly (tests, bucket refresh targets).
  static KadKey from_hash(const KeyHash& hash) { return KadKey(hash); }

  const KeyHash& hash() const noexcept { return hash_; }
  Distance distance(const KadKey& other) const noexcept;

  auto operator<=>(const KadKey&) const = default;

 private:
  explicit KadKey(const KeyHash& h) : hash_(h) {}
  KeyHash hash_{};
};

}  // namespace libp2p::kad
