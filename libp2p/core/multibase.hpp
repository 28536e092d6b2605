#pragma once
// The multibase encodings the stack reads and writes: 'z' base58btc and 'b' base32
// (RFC 4648 lower case, no padding), which CIDs use by default.

#include <string>
#include <string_view>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"

namespace libp2p::multibase {

std::string base32_encode(BytesView data);  // no prefix
Result<Bytes> base32_decode(std::string_view text);  // no prefix; lower case only

// Prefixed forms: 'b' + base32 or 'z' + base58btc.
enum class Base : char { base32 = 'b', base58btc = 'z' };
std::string encode(Base base, BytesView data);
// Errc::unsupported for a prefix other than 'b' or 'z'.
Result<Bytes> decode(std::string_view text);

}  // namespace libp2p::multibase
