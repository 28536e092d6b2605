#pragma once
// Text in double quotes as Rust's debug form writes it, which is what other libp2p
// implementations and their users see in error texts and log lines: quotes and backslashes
// escaped, \0 \t \r \n by name, other control characters as \u{hex}.

#include <string>
#include <string_view>

namespace libp2p {

std::string debug_quoted(std::string_view text);

}  // namespace libp2p
