#pragma once
// Percent-decoding of URL paths. A malformed escape is an error rather than passed through,
// so that an encoded ".." can't slip past a check on the decoded text.

#include <optional>
#include <string>
#include <string_view>

namespace vorsel::desktop::shell {

std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vorsel::desktop::shell
