#pragma once
// The quoted form that log lines use for header values (paths use libp2p::debug_quoted).

#include <string>
#include <string_view>

namespace vorsel::streaming {

// A header value in double quotes: visible ASCII as is, '"' as \", any other byte as \xNN.
std::string quoted_header_value(std::string_view value);

}  // namespace vorsel::streaming
