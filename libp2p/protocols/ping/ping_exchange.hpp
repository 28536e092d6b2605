#pragma once
// The ping exchange on an open stream: 32 random bytes out, the same 32 back.

#include <chrono>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::ping {

// One round on a stream that may be reused for the next; returns the round-trip time.
// Wrong bytes back are Errc::protocol_violation.
awaitable<Result<std::chrono::nanoseconds>> ping_round(ByteStream& s);

// Echoes payloads until the remote half-closes, then half-closes too.
awaitable<Result<void>> answer_pings(ByteStream& s);

}  // namespace libp2p::ping
