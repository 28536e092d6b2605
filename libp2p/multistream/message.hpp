#pragma once
// One multistream-select message: varint(len) || text || '\n', where len counts the newline.

#include <string>
#include <string_view>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::multistream {

// Longer messages are refused before anything is allocated.
inline constexpr size_t kMaxMessageSize = 1024;

// Appends the framed form of `text` to `out`.
void append_message(Bytes& out, std::string_view text);

// Reads exactly one message and nothing after it; returns the text without its newline.
awaitable<Result<std::string>> read_message(ByteStream& s);

}  // namespace libp2p::multistream
