#pragma once
// Environment variables as the node reads them: absent, or not valid UTF-8, is nullopt.

#include <optional>
#include <string>

namespace vorsel {

std::optional<std::string> env_text(const char* name);

}  // namespace vorsel
