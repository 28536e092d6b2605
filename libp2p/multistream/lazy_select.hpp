#pragma once
// Dialer side of multistream-select for a stream opened for exactly one protocol, without the
// round trip: the header and the proposal go out at once and the caller may write its first
// message right behind them. The listener's header and echo are read, and checked, before the
// first byte that the caller reads.

#include <string>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::multistream {

// Sends the header and the proposal on `inner` and returns the stream to use from then on. If
// the listener refuses the protocol, the first read fails with Errc::unsupported ("protocol
// refused: ..."); any other answer fails it with Errc::protocol_violation.
awaitable<Result<ByteStreamPtr>> select_outbound_lazily(ByteStreamPtr inner, std::string protocol);

}  // namespace libp2p::multistream
