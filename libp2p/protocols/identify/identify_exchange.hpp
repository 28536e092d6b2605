#pragma once
// One identify message over a stream: varint length, then the protobuf body.

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/identify/identify_info.hpp"

namespace libp2p::identify {

// Writes our message and half-closes the stream, which ends the exchange for the reader.
awaitable<Result<void>> send_identify(ByteStream& s, const IdentifyInfo& info);

// Reads one message; a length over `max_size` is refused before anything is allocated.
awaitable<Result<IdentifyMessage>> receive_identify(ByteStream& s, size_t max_size);

}  // namespace libp2p::identify
