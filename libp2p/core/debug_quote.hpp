#pragma once
// Text in double quotes as Rust's debug form writes it, which is what other libp2p
// implementations and their users see in error texts and log lines: quotes and backslashes
// escaped, \0 \t \r \n by name, other control characters (C0, DEL and the C1 controls
// U+0080..U+009F) as \u{hex}; everything else, UTF-8 included, as it is.

#include <string>
#include <string_view>

namespace libp2p {

std::string debug_quoted(std::string_view text);

}  // namespace libp2p
