#pragma once
// The page's content security policy: compiled in verbatim, with the script digests added to
// script-src when an HTML asset is served (which also makes the web view ignore
// 'unsafe-inline' for scripts).

#include <span>
#include <string>
#include <string_view>

namespace vorsel::desktop::shell {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset://localhost data: blob:; media-src 'self' "
    "asset://localhost http://127.0.0.1:* http://localhost:*; connect-src 'self' asset://localhost "
    "http://127.0.0.1:* http://localhost:*; frame-src 'self' asset://localhost http://127.0.0.1:* "
    "http://localhost:*; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";

// The policy with `script_sources` appended to script-src, directives in their compiled order.
std::string policy_header(std::string_view policy, std::span<const std::string_view> script_sources);

}  // namespace vorsel::desktop::shell
