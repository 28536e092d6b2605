#pragma once
// The id check every endpoint and fetch of the server applies before an id reaches a path,
// a record key or a request: the content store's own rule and texts.

#include <string_view>

#include "engine/src/lib/error.hpp"

namespace vorsel::streaming {

Result<void> validate_id(std::string_view id);

}  // namespace vorsel::streaming
