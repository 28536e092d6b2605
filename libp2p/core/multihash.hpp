#pragma once
// Multihashes: varint code, varint digest length, digest. Only the two functions peer ids use
// are known here.

#include <cstdint>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"

namespace libp2p::multihash {

inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kSha2_256 = 0x12;
inline constexpr size_t kSha2_256Size = 32;

struct View {
  uint64_t code;
  BytesView digest;  // points into the parsed bytes
};

// Parses a complete multihash: a known code, a digest of the declared length (32 for
// sha2-256) and nothing after it.
Result<View> parse(BytesView bytes);

Bytes encode(uint64_t code, BytesView digest);
Bytes identity(BytesView data);
Bytes sha2_256(BytesView data);  // hashes `data`

}  // namespace libp2p::multihash
