#pragma once
// The script injected into the top frame of the window before any page script runs: it
// defines window.__VORSEL__ and carries the per-process token inside a closure, out of the
// page's reach.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorsel::desktop::shell {

inline constexpr std::string_view kMessageHandlerName = "vorsel";

// 64 hexadecimal characters from the system's random source.
std::string make_bridge_token();

std::string bridge_script(std::string_view token, const nlohmann::json& os_facts);

}  // namespace vorsel::desktop::shell
