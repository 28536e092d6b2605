#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding). Decoding is strict:
// the length is a multiple of 4, padding only at the end, and the unused bits of the last
// character are zero, so every byte string has exactly one accepted text.

#include <string>
#include <string_view>

#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"

namespace vorsel::base64 {

std::string encode(libp2p::BytesView data);
Result<libp2p::Bytes> decode(std::string_view text);

}  // namespace vorsel::base64
