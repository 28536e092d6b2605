/*
 * Judges a title by its byte count alone: one of exactly max_bytes passes, as does an empty one.
 */
#include "engine/src/lib/gossip/announcement_rules.hpp"

#include <string>

namespace vorsel {

Result<void> check_announced_title(std::string_view title, std::size_t max_bytes) {
  if (title.size() > max_bytes)
    return fail("title of " + std::to_string(title.size()) + " bytes exceeds " + std::to_string(max_bytes));
  return {};
}

}  // namespace vorsel
