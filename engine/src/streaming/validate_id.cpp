/*
 * Forwards to check_id unchanged, so both accept and refuse alike.
 */
#include "engine/src/streaming/validate_id.hpp"

#include "engine/src/lib/content_store.hpp"

namespace vorsel::streaming {

Result<void> validate_id(std::string_view id) { return check_id(id); }

}  // namespace vorsel::streaming
