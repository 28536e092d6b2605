#pragma once
// Texts shown inside messages and log lines: a value between double quotes with its quote,
// backslash and control characters escaped, as in "data_dir=Some(\"...\")".

#include <string>
#include <string_view>

namespace vorsel::desktop {

// `text` between double quotes; '"' and '\' escaped, \t \r \n \0 short, other control
// characters (C0, DEL, C1) as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace vorsel::desktop
