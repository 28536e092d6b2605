#pragma once
// Base58 with the Bitcoin alphabet (multibase "base58btc"), the text form of peer ids.

#include <string>
#include <string_view>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"

namespace libp2p::base58 {

// Each leading zero byte becomes a leading '1'.
std::string encode(BytesView data);

// Errc::invalid_input for an empty text or a character outside the alphabet.
// Quadratic in the length: callers bound untrusted texts first.
Result<Bytes> decode(std::string_view text);

}  // namespace libp2p::base58
