#pragma once
// The 12-byte yamux frame header: version, type, flags, stream id, length (big-endian).

#include <cstdint>

#include "libp2p/core/bytes.hpp"

namespace libp2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class FrameType : uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flags {
inline constexpr uint16_t syn = 1;
inline constexpr uint16_t ack = 2;
inline constexpr uint16_t fin = 4;
inline constexpr uint16_t rst = 8;
}  // namespace flags

// The length field of a GoAway frame.
enum class GoAwayCode : uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

struct FrameHeader {
  uint8_t version = kVersion;
  uint8_t type = 0;  // raw: unknown types must reach the checks, not be cast away
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool has(uint16_t f) const noexcept { return (flags & f) != 0; }
};

inline FrameHeader make_header(FrameType type, uint16_t fl, uint32_t stream_id, uint32_t length) {
  return {kVersion, static_cast<uint8_t>(type), fl, stream_id, length};
}

void encode_header(const FrameHeader& h, uint8_t* out) noexcept;
FrameHeader decode_header(const uint8_t* in) noexcept;

}  // namespace libp2p::yamux
