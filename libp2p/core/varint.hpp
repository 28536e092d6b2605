#pragma once
// Unsigned LEB128 varints as multiformats uses them: at most 9 bytes (63 bits),
// minimal encoding required on read.

#include <cstdint>
#include <optional>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"

namespace libp2p::varint {

inline constexpr size_t kMaxBytes = 9;

void append(Bytes& out, uint64_t value);
Bytes encode(uint64_t value);
size_t encoded_size(uint64_t value) noexcept;

struct Decoded {
  uint64_t value;
  size_t size;  // bytes consumed
};

// Decodes one varint from the front of `in`. `max_bytes` bounds the encoding length
// (callers reading lengths of small frames pass a smaller bound).
// Errc::eof when `in` ends inside the varint (more bytes may complete it).
Result<Decoded> decode(BytesView in, size_t max_bytes = kMaxBytes);

}  // namespace libp2p::varint
