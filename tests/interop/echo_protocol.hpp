#pragma once
// The echo protocol the interop peers share: whatever arrives on a stream goes back,
// until the opener half-closes. Its opener sends a seeded pattern and checks every byte
// that comes back, so loss, reordering and corruption all show.

#include <cstdint>
#include <string_view>

#include "libp2p/core/byte_stream.hpp"

namespace interop {

inline constexpr std::string_view kEchoProtocol = "/interop/echo/1.0.0";

// Writes the bytes [offset, offset + out.size()) of the pattern named by `seed`.
void fill_pattern(uint64_t seed, uint64_t offset, libp2p::MutableBytesView out);

// Answers one echo stream until the remote half-closes, then half-closes too.
libp2p::awaitable<libp2p::Result<void>> serve_echo(libp2p::ByteStream& s);

// Sends `bytes` of the pattern, half-closes, and reads the echo back; a difference is
// Errc::protocol_violation naming the first wrong offset.
libp2p::awaitable<libp2p::Result<void>> exchange_echo(libp2p::ByteStream& s, uint64_t bytes, uint64_t seed);

}  // namespace interop
