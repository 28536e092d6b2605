#pragma once
// The frame many request-response codecs use: a 4-byte big-endian body length, then the
// body. The reader checks the announced length against its limit before it allocates or
// reads any byte of the body.

#include <string_view>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/request_response/io_error.hpp"

namespace libp2p::request_response {

// Fails with Custom { kind: InvalidData, error: "<what> too large: <len> > <limit>" } for a
// long frame and Kind(UnexpectedEof) when the stream ends inside the frame.
awaitable<IoResult<Bytes>> read_frame(ByteStream& s, size_t limit, std::string_view what);

// Writes the length, then the body.
awaitable<IoResult<void>> write_frame(ByteStream& s, BytesView body);

// Writes one frame whose body is `parts` one after the other, each large part straight from
// its own buffer: a body around a large payload is framed without copying the payload. Small
// parts are gathered with the length into one write.
awaitable<IoResult<void>> write_frame(ByteStream& s, std::span<const BytesView> parts);

}  // namespace libp2p::request_response
