#pragma once
// What every engine's receive loop requires of a file announcement's entry before it indexes
// the entry or passes the announcement on. Sharing applies the same rule to its own title, so
// a share is refused here rather than announced to peers that would all reject it.

#include <cstddef>
#include <string_view>

#include "engine/src/lib/error.hpp"

namespace vorsel {

// Longest title, in bytes, that an announcement may carry.
inline constexpr std::size_t kMaxAnnouncedTitleBytes = 1024;

// "title of {n} bytes exceeds {max}" past `max_bytes`.
Result<void> check_announced_title(std::string_view title, std::size_t max_bytes = kMaxAnnouncedTitleBytes);

}  // namespace vorsel
