#pragma once
// Search results ordered by title: byte order of the full Unicode lower case, stable.

#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lib/manifest.hpp"

namespace vorsel {

// The full lower-case mapping (one character may become several; a final capital sigma
// becomes the final small sigma).
std::string unicode_lower(std::string_view text);
void sort_by_title(std::vector<SearchEntry>& entries);

}  // namespace vorsel
