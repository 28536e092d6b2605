#pragma once
// The quoted forms that log lines use for paths and header values.

#include <string>
#include <string_view>

namespace vorsel::streaming {

// In double quotes; quotes, backslashes and control characters escaped by a backslash.
std::string quote_debug(std::string_view text);

// A header value in double quotes: visible ASCII as is, '"' as \", any other byte as \xNN.
std::string quoted_header_value(std::string_view value);

}  // namespace vorsel::streaming
